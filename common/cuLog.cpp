#include "common/cuLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/cuExceptions.h"
#include "common/cuText.h"
#include "common/cuWordSort.h"

namespace gw::common {
namespace {

constexpr std::string_view kPreamble = "\xEF\xBB\xBF";

// The major log. The owner is destroyed at process end with the other statics; the raw
// pointer is what the global procedures read, without a lock, since it only changes while
// no other thread logs.
std::mutex GMajorLock;                 // serializes CreateMajor and DestroyMajor
std::unique_ptr<TLog> GMajorLogOwner;  // guarded by GMajorLock
std::atomic<TLog*> GMajorLog{nullptr};

void WriteToStandardError(std::string_view ALine) {
  while (!ALine.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, ALine.data(), ALine.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere left to report to
    ALine.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

std::string EscapeLogText(std::string_view AText) {
  std::size_t kept = std::min(AText.size(), kMaxLogTextBytes);
  // Back to the start of a UTF-8 sequence, so that the cut leaves whole characters.
  if (kept < AText.size())
    while (kept > 0 && (static_cast<unsigned char>(AText[kept]) & 0xC0) == 0x80) --kept;
  std::string result;
  result.reserve(kept + 16);
  for (const char c : AText.substr(0, kept)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      result += c;
    } else if (c == '\r') {
      result += "\\r";
    } else if (c == '\n') {
      result += "\\n";
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      result += "\\x";
      result += kHex[byte >> 4];
      result += kHex[byte & 0x0F];
    }
  }
  if (kept < AText.size())
    result += " ... (" + std::to_string(AText.size() - kept) + " bytes left out)";
  return result;
}

std::string RotatedFileName(std::string_view AFolder, std::string_view AInitialFileName,
                            TDateTime ASwitchTime, std::string_view AExtension) {
  // Plain concatenation, not a change of extension: a stem with a "." of its own
  // ("app.log") would otherwise lose its tail and every rotation would reuse one name.
  std::string name(AFolder);
  name += AInitialFileName;
  name += '-';
  name += FormatDateTime("yyyymmdd_hhnnss", ASwitchTime);
  name += AExtension;
  return name;
}

TLog::TLog(std::string_view AFileName, std::int64_t AMaxSize, int AMaxFileCount)
    : FMaxSize(AMaxSize), FMaxFileCount(AMaxFileCount), FClock(&Now) {
  GW_ASSERT(!AFileName.empty());
  const std::string name = ExtractFileName(AFileName);
  GW_ASSERT(name.find('-') == std::string::npos);
  FInitialFileName = name.substr(0, std::min(name.find_last_of('.'), name.size()));
  // Not shared yet, but the helpers expect the lock and it is re-entrant anyway.
  const std::scoped_lock lock(FLock);
  OpenLogFileLocked(std::string(AFileName), true);
}

TLog::~TLog() {
  TLog* self = this;
  GMajorLog.compare_exchange_strong(self, nullptr);
  const std::scoped_lock lock(FLock);
  CloseLogFileLocked();
}

TLog& TLog::CreateMajor(std::string_view AFileName, std::int64_t AMaxSize, int AMaxFileCount) {
  const std::scoped_lock lock(GMajorLock);
  GW_ASSERT(!GMajorLogOwner);
  GMajorLogOwner = std::make_unique<TLog>(AFileName, AMaxSize, AMaxFileCount);
  GMajorLog.store(GMajorLogOwner.get());
  return *GMajorLogOwner;
}

TLog* TLog::MajorLog() noexcept { return GMajorLog.load(); }

void TLog::DestroyMajor() noexcept {
  const std::scoped_lock lock(GMajorLock);
  GMajorLogOwner.reset();
}

void TLog::Log(std::string_view AText) { WriteEntry('I', AText); }

void TLog::LogFormat(const char* AFormat, ...) {
  va_list args;
  va_start(args, AFormat);
  std::string text;
  try {
    text = VFormat(AFormat, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  WriteEntry('I', text);
}

void TLog::LogWarning(std::string_view AText) { WriteEntry('W', AText); }

void TLog::LogError(std::string_view AText) { WriteEntry('E', AText); }

void TLog::LogError(std::string_view AText, const std::exception& AException) {
  std::string text;
  if (!AText.empty()) {
    text = AText;
    text += ", ";
  }
  text += ExceptionClassName(AException);
  text += ": ";
  text += TrimMessageEnd(AException.what());
  WriteEntry('E', text);
}

void TLog::LogError(const std::exception& AException) { LogError({}, AException); }

std::string TLog::FileName() const {
  const std::scoped_lock lock(FLock);
  return FFileName;
}

void TLog::TEST_SetClock(TClock AClock) {
  const std::scoped_lock lock(FLock);
  FClock = std::move(AClock);
}

void TLog::WriteEntry(char ALevel, std::string_view AText) {
  const std::scoped_lock lock(FLock);
  // The clock is read after a re-open, so that the entries written while opening come
  // first in time as well as in place.
  const bool open = FStream.Valid() || ReopenLocked();
  std::string line = FormatDateTime("yyyy.mm.dd;hh:nn:ss.zzz", FClock());
  line += ';';
  line += ALevel;
  line += ';';
  line += EscapeLogText(AText);
  line += "\r\n";
  if (!open) {
    WriteToStandardError(line);
    return;
  }
  FTotalSize += static_cast<std::int64_t>(line.size());
  FStream.Write(line);
  // Entries written while a file is being opened never rotate: with a limit smaller than
  // one such entry each new file would open the next, without end.
  if (FMaxSize > 0 && FTotalSize > FMaxSize && !FOpening) RotateLocked();
}

void TLog::OpenLogFileLocked(const std::string& AFileName, bool ATruncate) {
  FFileName = AFileName;
  // O_APPEND without O_TRUNC for rotated names: a second rotation within the same second
  // meets the file of the first one, and appending to it loses nothing and keeps the
  // names in time order.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (ATruncate ? O_TRUNC : 0);
  // Not readable by every user: the log holds what clients send.
  TUniqueFd fd(::open(AFileName.c_str(), flags, 0640));
  if (!fd.Valid()) {
    const int error = errno;
    throw EFileCreateError(error, Format("Cannot create file \"%s\". %s", AFileName.c_str(),
                                         SysErrorMessage(error).c_str()));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) RaiseLastOSError();
  TFileStream stream(std::move(fd));
  if (st.st_size == 0) stream.Write(kPreamble);
  FStream = std::move(stream);
  FTotalSize = 0;
  if (FMaxFileCount <= 0) return;
  FOpening = true;
  try {
    DeleteOldFilesLocked();
  } catch (...) {
    FOpening = false;
    throw;
  }
  FOpening = false;
}

void TLog::CloseLogFileLocked() noexcept {
  // Closing an O_APPEND file that was written with write() loses nothing that a report
  // could save: the bytes are in the system already.
  FStream = TFileStream();
}

std::string TLog::NextFileNameLocked() const {
  const std::string name = ExtractFileName(FFileName);
  const std::size_t dot = name.find_last_of('.');
  const std::string_view extension =
      dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
  return RotatedFileName(std::string_view(FFileName).substr(0, FFileName.size() - name.size()),
                         FInitialFileName, FClock(), extension);
}

void TLog::RotateLocked() {
  const std::string next = NextFileNameLocked();
  CloseLogFileLocked();
  OpenLogFileLocked(next, false);
}

bool TLog::ReopenLocked() noexcept {
  try {
    OpenLogFileLocked(NextFileNameLocked(), false);
    return true;
  } catch (...) {
    CloseLogFileLocked();
    return false;
  }
}

void TLog::DeleteOldFilesLocked() {
  const std::size_t nameStart = FFileName.size() - ExtractFileName(FFileName).size();
  const std::string folder = nameStart == 0 ? "./" : FFileName.substr(0, nameStart);
  TStringList files;
  const int count = FindFiles(folder, "*." + ExtractFileExtNoDot(FFileName), &files, true, true);
  if (count <= FMaxFileCount) return;
  Log(Format("Log.DeleteOldFiles %d %d", count, FMaxFileCount));
  std::stable_sort(files.begin(), files.end(),
                   [](const std::string& ALeft, const std::string& ARight) {
                     return CompareWordSort(ALeft, ARight) < 0;
                   });
  struct stat current {};
  const bool knowCurrent = ::fstat(FStream.Handle(), &current) == 0;
  const std::size_t excess = static_cast<std::size_t>(count - FMaxFileCount);
  for (std::size_t i = 0; i < excess && i < files.size(); ++i) {
    try {
      // The open file would vanish under its writer here, taking every later entry with
      // it; it is refused as the busy file it is.
      struct stat st {};
      if (knowCurrent && ::stat(files[i].c_str(), &st) == 0 && st.st_dev == current.st_dev &&
          st.st_ino == current.st_ino)
        throw EInOutError(EBUSY, Format("Cannot delete file \"%s\". %s", files[i].c_str(),
                                        SysErrorMessage(EBUSY).c_str()));
      DeleteFile(files[i]);
    } catch (const std::exception& e) {
      LogError(e);
    }
  }
  Log("Log.DeleteOldFiles.OK");
}

void WriteLog(std::string_view AText) {
  if (TLog* log = TLog::MajorLog()) log->Log(AText);
}

void WriteLogWarning(std::string_view AText) {
  if (TLog* log = TLog::MajorLog()) log->LogWarning(AText);
}

void WriteLogError(std::string_view AText) {
  if (TLog* log = TLog::MajorLog()) log->LogError(AText);
}

void WriteLogException(const std::exception& AException) {
  if (TLog* log = TLog::MajorLog()) log->LogError(AException);
}

}  // namespace gw::common
