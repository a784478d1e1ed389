// cuUtils: paths, folders and files of the gateway.
//
// Where the executable lives, how a configured path becomes a full path, how a uniquely
// named scratch file is made, how a folder is listed, and the few file operations the
// gateway relies on (folder creation, deletion, existence). Paths are UTF-8 with "/" as
// the only delimiter; NormalizePath also reads a backslash as "/". Every function here is
// free of shared state and may be called from any thread; TFileStream is owned by one
// caller at a time.
#ifndef GW_COMMON_CUUTILS_H_
#define GW_COMMON_CUUTILS_H_

#include <functional>
#include <string>
#include <string_view>

#include "common/cuExceptions.h"
#include "common/cuHandles.h"
#include "common/cuText.h"

namespace gw::common {

// A file could not be created: "Cannot create file \"<name>\". <English errno text>".
class EFileCreateError : public EOSError {
 public:
  using EOSError::EOSError;
  [[nodiscard]] const char* ClassName() const noexcept override { return "EFileCreateError"; }
};

// A file operation the caller relies on failed:
// "Cannot delete file \"<name>\". <English errno text>".
class EInOutError : public EOSError {
 public:
  using EOSError::EOSError;
  [[nodiscard]] const char* ClassName() const noexcept override { return "EInOutError"; }
};

// A path refused before it reaches the system: "The specified path is too long" or
// "Invalid characters in path".
class EInvalidPath : public Exception {
 public:
  using Exception::Exception;
  [[nodiscard]] const char* ClassName() const noexcept override { return "EInvalidPath"; }
};

// An open file, written through its descriptor without buffering of its own: a Write has
// reached the system when it returns. Move-only; the destructor closes quietly.
class TFileStream {
 public:
  TFileStream() = default;
  explicit TFileStream(TUniqueFd AFd) noexcept : FFd(std::move(AFd)) {}
  TFileStream(TFileStream&&) noexcept = default;
  TFileStream& operator=(TFileStream&&) noexcept = default;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  ~TFileStream() = default;

  [[nodiscard]] bool Valid() const noexcept { return FFd.Valid(); }
  [[nodiscard]] int Handle() const noexcept { return FFd.Get(); }

  // Writes all of ABytes, normally in one system call. Raises EOSError on failure.
  // REQUIRES: Valid().
  void Write(std::string_view ABytes);
  // Closes the file; raises EOSError when the system reports a failed close (the data may
  // not have reached the disk). Does nothing when no file is open.
  void Close();

 private:
  TUniqueFd FFd;
};

// Folder of the running executable (/proc/self/exe) with its trailing "/".
// Raises EOSError when the system cannot tell the executable's path.
[[nodiscard]] std::string GetAppFolder();

// The executable's full path with the extension of its name part replaced by ".ini"
// (".ini" appended when the name has none): /opt/porvane-2.1/porvane gives
// /opt/porvane-2.1/porvane.ini.
[[nodiscard]] std::string GetAppIniFileName();

// APath with every backslash read as "/", then doubled delimiters collapsed in one
// left-to-right pass ("///" gives "//"), then, unless the text starts with ".", every
// "/../" removed together with the segment before it (see CollapseParentStep).
// Absolute and relative paths are not told apart: "/gw/" + "../logs/" gives "/logs/".
[[nodiscard]] std::string NormalizePath(std::string_view APath);

// Removes the first "/../" of AText together with the segment between it and the "/"
// before it (only the four characters when no "/" precedes: "C:/../x" gives "C:x"); a
// "/../" at the very start becomes "/". Returns false, leaving AText unchanged, when
// AText holds no "/../".
bool CollapseParentStep(std::string& AText);

// 1-based position of the last AChar among the first ACount bytes of AText, 0 if none.
// REQUIRES: 0 <= ACount <= AText.size() (EAssertionFailed otherwise).
[[nodiscard]] int LastCharPos(char AChar, std::string_view AText, int ACount);

// $TMPDIR when set and not empty, else /tmp; always with a trailing "/".
[[nodiscard]] std::string GetTempFolder();

// Source of the tags that make scratch-file names unique; CreateGuidTag by default.
using TTagSource = std::function<std::string()>;

// Creates a new file and returns it open for writing; the caller owns it from then on.
// AFileName := folder + ATemplate with its first "%s" (or, without one, its first "%d")
// replaced by a fresh six-digit hexadecimal tag, + "." + AExtension when that is not
// empty. The folder is AFolder as given (no "/" is added) or GetTempFolder when AFolder
// is empty. The file is created exclusively with mode 0600: a name that exists already,
// whatever it is (file, folder, dangling link), is never reused and a new tag is drawn.
// REQUIRES: ATemplate holds "%s" or "%d" (EAssertionFailed otherwise).
// Raises EFileCreateError "Cannot create file \"<name>\". <reason>" when the file cannot
// be created; AFileName then holds that name. ANextTag replaces the GUID tags (tests).
[[nodiscard]] TFileStream CreateTemporaryFile(std::string_view ATemplate,
                                              std::string_view AExtension, std::string& AFileName,
                                              std::string_view AFolder = {},
                                              const TTagSource& ANextTag = {});

// The file-name part of APath: the text after its last "/" (all of APath without one;
// empty when APath ends with "/").
[[nodiscard]] std::string ExtractFileName(std::string_view APath);

// Extension of the name part of AFileName without its dot ("txt" for "/a/b.txt"); empty
// when the name part holds no ".".
[[nodiscard]] std::string ExtractFileExtNoDot(std::string_view AFileName);

// Counts the entries of AFolder that match AMask and are not folders (symbolic links are
// followed; dangling ones are skipped; names starting with "." are included), and appends
// their names to AList when it is given: without extension unless AWithExtension, with
// AFolder in front when AWithPath. The mask's "*" and "?" match any run and any one
// character; letters match without regard to ASCII case. A mask "*.ext" (no wildcard
// after "*.") also requires the name's last extension to be ".ext", so "a.txtx" never
// passes "*.txt". Entries come in the folder's own order. A missing folder gives 0.
// REQUIRES: AFolder not empty and ending with "/", AMask not empty.
int FindFiles(std::string_view AFolder, std::string_view AMask, TStringList* AList, bool AWithPath,
              bool AWithExtension);

// True when AMask matches AName as FindFiles matches names (no extension filter).
[[nodiscard]] bool MatchesMask(std::string_view AName, std::string_view AMask);

// True when APath holds a character the gateway refuses in paths: a control character
// (below U+0020), '"', '<', '>' or '|'.
[[nodiscard]] bool HasInvalidPathChars(std::string_view APath);

// Raises EInvalidPath "Invalid characters in path" when HasInvalidPathChars(APath).
void ValidatePathChars(std::string_view APath);

// Creates the folder APath and every missing folder before it (relative paths count from
// the current folder). Raises EInvalidPath "The specified path is too long" for a path of
// 4096 bytes or more and "Invalid characters in path"; a folder that cannot be created
// for any other reason raises nothing: the failure shows when a file is made there. An
// empty path creates nothing.
void ForceDirectories(std::string_view APath);

// Deletes the file AFileName. Raises EInOutError "Cannot delete file \"<name>\". <English
// errno text>" when the file or its folder does not exist, the name is too long, the
// name is a folder, permission is refused, or the file is busy; any other refusal of the
// system passes silently.
void DeleteFile(std::string_view AFileName);

// True when AFileName names an existing entry that is not a folder, following symbolic
// links (a dangling link gives false).
[[nodiscard]] bool FileExists(std::string_view AFileName);

}  // namespace gw::common

#endif  // GW_COMMON_CUUTILS_H_
