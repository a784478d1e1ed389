// cuLog: the rotating plain-text log writer.
//
// A TLog appends one line per call to its file and moves on to a new file once the
// current one has passed FMaxSize bytes; when it opens a file it deletes the oldest files
// of its folder beyond FMaxFileCount. One instance per process may be the major log,
// owned by this unit; WriteLog, WriteLogWarning, WriteLogError and WriteLogException write
// to it and do nothing while there is none. All logging methods may be called from any
// thread at once; the major log is created and destroyed while no other thread logs
// (start-up, teardown, tests).
//
// File format: the UTF-8 preamble EF BB BF, then one line per entry:
// "yyyy.mm.dd;hh:nn:ss.zzz;<level>;<text>\r\n" with level I, W or E. The text is written
// as given, ";" included, except that control characters are escaped (EscapeLogText), so
// that no text, a client's included, can start a line of its own. Files are made 0640.
#ifndef GW_COMMON_CULOG_H_
#define GW_COMMON_CULOG_H_

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/cuDateTime.h"
#include "common/cuUtils.h"

namespace gw::common {

class TLog {
 public:
  // Opens AFileName (emptied when it exists) and, with AMaxFileCount > 0, deletes the
  // oldest files of its folder beyond that count. AMaxSize <= 0 never rotates.
  // REQUIRES: AFileName not empty; its name part (after the last "/") holds no "-", which
  // separates the stem from the stamp in rotated names (EAssertionFailed otherwise).
  // Raises EFileCreateError "Cannot create file \"<name>\". <reason>".
  TLog(std::string_view AFileName, std::int64_t AMaxSize, int AMaxFileCount);
  TLog(const TLog&) = delete;
  TLog& operator=(const TLog&) = delete;
  ~TLog();  // closes the file and, for the major log, clears the registration; never throws

  // Creates the process's major log, which this unit owns from then on.
  // REQUIRES: no major log exists (EAssertionFailed otherwise). Raises as the constructor;
  // on failure no major log exists.
  static TLog& CreateMajor(std::string_view AFileName, std::int64_t AMaxSize, int AMaxFileCount);
  // The major log, or nullptr.
  [[nodiscard]] static TLog* MajorLog() noexcept;
  // Destroys the major log, if any (process end; tests that replace it).
  static void DestroyMajor() noexcept;

  // Entries of level I, W and E. Each raises what the write raises (disk full) after the
  // entry's line, and EFileCreateError when the entry filled the file and the next one
  // cannot be created. While no file is open after such a failure, each entry tries to
  // open one again and, failing that, goes to standard error; nothing is raised then.
  void Log(std::string_view AText);
  void LogFormat(const char* AFormat, ...) __attribute__((format(printf, 2, 3)));
  void LogWarning(std::string_view AText);
  void LogError(std::string_view AText);
  // "AText, <class name>: <message>" ("<class name>: <message>" for an empty AText), the
  // message without its trailing blanks and control characters.
  void LogError(std::string_view AText, const std::exception& AException);
  void LogError(const std::exception& AException);

  // Full name of the file currently written (after a failed re-open: the name tried).
  [[nodiscard]] std::string FileName() const;

  // Clock of the entries and rotated names; the local clock unless a test sets another.
  using TClock = std::function<TDateTime()>;
  void TEST_SetClock(TClock AClock);

 private:
  void WriteEntry(char ALevel, std::string_view AText);
  // REQUIRES: FLock held (or the instance not yet shared), for all ...Locked members.
  void OpenLogFileLocked(const std::string& AFileName, bool ATruncate);
  void CloseLogFileLocked() noexcept;
  void RotateLocked();
  bool ReopenLocked() noexcept;
  void DeleteOldFilesLocked();
  [[nodiscard]] std::string NextFileNameLocked() const;

  // Re-entrant: opening a file writes entries while the lock is held.
  mutable std::recursive_mutex FLock;
  std::string FInitialFileName;  // stem of the first file: no folder, no extension
  std::string FFileName;         // guarded by FLock
  TFileStream FStream;           // guarded by FLock; not Valid() after a failed re-open
  const std::int64_t FMaxSize;
  const int FMaxFileCount;
  std::int64_t FTotalSize = 0;  // guarded by FLock; entry bytes since the file was opened
  bool FOpening = false;        // guarded by FLock; true while a file is being opened
  TClock FClock;                // guarded by FLock
};

// Information, warning, error and exception entries on the major log; nothing without one.
void WriteLog(std::string_view AText);
void WriteLogWarning(std::string_view AText);
void WriteLogError(std::string_view AText);
void WriteLogException(const std::exception& AException);

// Longest text of one entry, in bytes before escaping; the rest is left out.
inline constexpr std::size_t kMaxLogTextBytes = 8192;

// AText as one log line holds it: CR and LF as "\\r" and "\\n", every other control
// character (below 0x20, and 0x7F) as "\\xNN"; a text longer than kMaxLogTextBytes is cut
// there (never inside a UTF-8 sequence) and followed by " ... (<n> bytes left out)".
[[nodiscard]] std::string EscapeLogText(std::string_view AText);

// The name of the file that follows a full one: AFolder + AInitialFileName + "-" +
// ASwitchTime as yyyymmdd_hhnnss + AExtension (with its dot, or empty).
[[nodiscard]] std::string RotatedFileName(std::string_view AFolder,
                                          std::string_view AInitialFileName, TDateTime ASwitchTime,
                                          std::string_view AExtension);

}  // namespace gw::common

#endif  // GW_COMMON_CULOG_H_
