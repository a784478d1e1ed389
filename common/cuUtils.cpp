#include "common/cuUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/cuGuid.h"

namespace gw::common {
namespace {

// Paths of PATH_MAX bytes or more are refused by the system anyway; saying so before the
// call gives the caller a message instead of a silent failure.
constexpr std::size_t kMaxPathBytes = 4096;

std::string ReadExecutablePath() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    const ssize_t got = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (got < 0) RaiseLastOSError();
    if (static_cast<std::size_t>(got) < buffer.size())
      return std::string(buffer.data(), static_cast<std::size_t>(got));
    buffer.resize(buffer.size() * 2);  // the path may have been cut: try a larger buffer
  }
}

// The executable's path, read once: the request path asks for the program folder on every
// request, and the answer cannot change while the program runs (a file moved or deleted
// under a running program would only make the link's text wrong).
const std::string& ExecutablePath() {
  static const std::string path = ReadExecutablePath();
  return path;
}

// Position just after the last "/", 0 when there is none: the start of the name part.
std::size_t NameStart(std::string_view APath) {
  const std::size_t slash = APath.find_last_of('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

// Position of the extension's "." within APath, npos when the name part holds none.
std::size_t ExtensionDot(std::string_view APath) {
  const std::size_t dot = APath.find_last_of('.');
  if (dot == std::string_view::npos || dot < NameStart(APath)) return std::string_view::npos;
  return dot;
}

char16_t FoldAscii(char16_t AUnit) {
  return AUnit >= u'A' && AUnit <= u'Z' ? static_cast<char16_t>(AUnit - u'A' + u'a') : AUnit;
}

// Wildcard match over UTF-16 units, so that "?" stands for one character as the system's
// own matching counts them. Greedy with backtracking to the last "*": linear in practice
// and never exponential.
bool MatchUnits(std::u16string_view AName, std::u16string_view AMask) {
  std::size_t n = 0, m = 0;
  std::size_t starMask = std::u16string_view::npos, starName = 0;
  while (n < AName.size()) {
    if (m < AMask.size() && AMask[m] == u'*') {
      starMask = m++;
      starName = n;
    } else if (m < AMask.size() &&
               (AMask[m] == u'?' || FoldAscii(AMask[m]) == FoldAscii(AName[n]))) {
      ++m;
      ++n;
    } else if (starMask != std::u16string_view::npos) {
      m = starMask + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (m < AMask.size() && AMask[m] == u'*') ++m;
  return m == AMask.size();
}

struct TDirCloser {
  void operator()(DIR* ADir) const noexcept { ::closedir(ADir); }
};

// True when the entry is a folder or a dangling link, either of which FindFiles skips.
bool SkipEntry(DIR* ADir, const dirent& AEntry) {
  if (AEntry.d_type == DT_DIR) return true;
  if (AEntry.d_type != DT_LNK && AEntry.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  if (::fstatat(::dirfd(ADir), AEntry.d_name, &st, 0) != 0) return true;
  return S_ISDIR(st.st_mode);
}

}  // namespace

void TFileStream::Write(std::string_view ABytes) {
  GW_ASSERT(Valid());
  // A regular file takes everything in one call; the loop covers signals and the rare
  // short write of a full disk, which then reports ENOSPC on the next round.
  while (!ABytes.empty()) {
    const ssize_t written = ::write(FFd.Get(), ABytes.data(), ABytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError();
    }
    ABytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void TFileStream::Close() {
  if (!FFd.Close()) RaiseLastOSError();
}

std::string GetAppFolder() {
  const std::string path = ExecutablePath();
  return path.substr(0, NameStart(path));
}

std::string GetAppIniFileName() {
  std::string path = ExecutablePath();
  const std::size_t dot = ExtensionDot(path);
  if (dot != std::string::npos) path.erase(dot);
  return path + ".ini";
}

std::string NormalizePath(std::string_view APath) {
  std::string result;
  result.reserve(APath.size());
  // One pass over pairs: "///" keeps two delimiters, as a pair once taken is not looked
  // at again.
  for (std::size_t i = 0; i < APath.size(); ++i) {
    const char c = APath[i] == '\\' ? '/' : APath[i];
    result += c;
    if (c == '/' && i + 1 < APath.size() && (APath[i + 1] == '/' || APath[i + 1] == '\\')) ++i;
  }
  if (!result.empty() && result[0] == '.') return result;
  while (CollapseParentStep(result)) {
  }
  return result;
}

bool CollapseParentStep(std::string& AText) {
  const std::size_t step = AText.find("/../");
  if (step == std::string::npos) return false;
  if (step == 0) {
    // The root's parent is the root, as the system resolves it; dropping all four
    // characters would turn "/../x" into the relative "x", a path under whatever the
    // current folder happens to be.
    AText.erase(0, 3);
    return true;
  }
  AText.erase(step, 4);
  const int p = static_cast<int>(step) + 1;
  const int a = LastCharPos('/', AText, p - 1);
  if (a > 0) AText.erase(static_cast<std::size_t>(a), static_cast<std::size_t>(p - a - 1));
  return true;
}

int LastCharPos(char AChar, std::string_view AText, int ACount) {
  GW_ASSERT(ACount >= 0);
  GW_ASSERT(static_cast<std::size_t>(ACount) <= AText.size());
  for (int i = ACount; i >= 1; --i)
    if (AText[static_cast<std::size_t>(i - 1)] == AChar) return i;
  return 0;
}

std::string GetTempFolder() {
  const char* env = std::getenv("TMPDIR");
  std::string folder = env != nullptr && *env != '\0' ? env : "/tmp";
  if (folder.back() != '/') folder += '/';
  return folder;
}

TFileStream CreateTemporaryFile(std::string_view ATemplate, std::string_view AExtension,
                                std::string& AFileName, std::string_view AFolder,
                                const TTagSource& ANextTag) {
  AFileName.clear();
  std::size_t k = ATemplate.find("%s");
  if (k == std::string_view::npos) k = ATemplate.find("%d");
  GW_ASSERT(k != std::string_view::npos);
  const std::string folder = AFolder.empty() ? GetTempFolder() : std::string(AFolder);
  for (;;) {
    const std::string tag = ANextTag ? ANextTag() : CreateGuidTag();
    AFileName = folder;
    AFileName += ATemplate.substr(0, k);
    AFileName += tag;
    AFileName += ATemplate.substr(k + 2);
    if (!AExtension.empty()) {
      AFileName += '.';
      AFileName += AExtension;
    }
    // O_EXCL makes the test for an existing name and the creation one step: no other
    // thread or process can slip a file (or a link to elsewhere) in between.
    TUniqueFd fd(::open(AFileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.Valid()) return TFileStream(std::move(fd));
    const int error = errno;
    if (error == EEXIST || error == EINTR) continue;
    throw EFileCreateError(error, Format("Cannot create file \"%s\". %s", AFileName.c_str(),
                                         SysErrorMessage(error).c_str()));
  }
}

std::string ExtractFileName(std::string_view APath) {
  return std::string(APath.substr(NameStart(APath)));
}

std::string ExtractFileExtNoDot(std::string_view AFileName) {
  const std::size_t dot = ExtensionDot(AFileName);
  if (dot == std::string_view::npos) return {};
  return std::string(AFileName.substr(dot + 1));
}

bool MatchesMask(std::string_view AName, std::string_view AMask) {
  return MatchUnits(Utf8ToUtf16(AName), Utf8ToUtf16(AMask));
}

int FindFiles(std::string_view AFolder, std::string_view AMask, TStringList* AList, bool AWithPath,
              bool AWithExtension) {
  GW_ASSERT(!AFolder.empty());
  GW_ASSERT(AFolder.back() == '/');
  GW_ASSERT(!AMask.empty());
  // "*.txt" also demands that the last extension be ".txt": a wildcard match alone has
  // let "a.txtx" through on other systems, and the log writer must not count such files.
  std::string_view filter;
  if (AMask.size() >= 2 && AMask.substr(0, 2) == "*." &&
      AMask.substr(2).find_first_of("*?") == std::string_view::npos)
    filter = AMask.substr(1);

  const std::string folder(AFolder);
  const std::unique_ptr<DIR, TDirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return 0;
  const std::u16string mask = Utf8ToUtf16(AMask);
  int count = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (!MatchUnits(Utf8ToUtf16(name), mask)) continue;
    const std::size_t dot = name.find_last_of('.');
    if (!filter.empty() &&
        (dot == std::string_view::npos || !SameTextAscii(name.substr(dot), filter)))
      continue;
    if (SkipEntry(dir.get(), *entry)) continue;
    ++count;
    if (AList == nullptr) continue;
    std::string item = AWithPath ? folder : std::string();
    item += AWithExtension || dot == std::string_view::npos ? name : name.substr(0, dot);
    AList->push_back(std::move(item));
  }
  return count;
}

bool HasInvalidPathChars(std::string_view APath) {
  for (const char c : APath) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '"' || c == '<' || c == '>' || c == '|') return true;
  }
  return false;
}

void ValidatePathChars(std::string_view APath) {
  if (HasInvalidPathChars(APath)) throw EInvalidPath("Invalid characters in path");
}

void ForceDirectories(std::string_view APath) {
  if (APath.size() >= kMaxPathBytes) throw EInvalidPath("The specified path is too long");
  ValidatePathChars(APath);
  // Each prefix up to a "/" is made in turn; existing folders and refusals are both
  // passed over, since the first file created there reports a real failure with its name.
  std::string path(APath);
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (path[slash - 1] == '/') continue;
    ::mkdir(path.substr(0, slash).c_str(), 0777);
  }
  if (!path.empty() && path.back() != '/') ::mkdir(path.c_str(), 0777);
}

void DeleteFile(std::string_view AFileName) {
  const std::string name(AFileName);
  if (::unlink(name.c_str()) == 0) return;
  const int error = errno;
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case EISDIR:
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
      throw EInOutError(error, Format("Cannot delete file \"%s\". %s", name.c_str(),
                                      SysErrorMessage(error).c_str()));
    default:
      return;  // other refusals (read-only file system, I/O error) are not reported
  }
}

bool FileExists(std::string_view AFileName) {
  struct stat st {};
  return ::stat(std::string(AFileName).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace gw::common
