#include "common/cuLaunch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/cuCommandLine.h"
#include "common/cuExceptions.h"
#include "common/cuText.h"
#include "common/desktop/cuLocalization.h"
#include "common/desktop/cuScreenCursor.h"
#include "common/desktop/cuStdRES.h"

namespace gw::common {

namespace {

// The folder part of a program's name: up to its last "/"; "." without one.
std::string FolderOf(const std::string& AFile) {
  const auto slash = AFile.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return AFile.substr(0, slash);
}

// The launch code found by looking at AFile before it is started; 0 when it looks
// startable. The exec would report most of these too, but with errno values that do not
// tell a missing folder from a missing file.
int LookAtFile(const std::string& AFile) {
  struct stat info {};
  if (::stat(FolderOf(AFile).c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return kLaunchPathNotFound;
  if (AFile.empty()) return kLaunchFileNotFound;
  if (::stat(AFile.c_str(), &info) != 0) {
    switch (errno) {
      case ENOENT:
        return kLaunchFileNotFound;
      case ENOTDIR:
        return kLaunchPathNotFound;
      case EACCES:
        return kLaunchAccessDenied;
      default:
        return kLaunchOtherFailure;
    }
  }
  if (S_ISDIR(info.st_mode) || ::access(AFile.c_str(), X_OK) != 0) return kLaunchAccessDenied;
  return 0;
}

int CodeOfSpawnError(int AErrno) {
  switch (AErrno) {
    case ENOEXEC:
      return kLaunchBadFormat;
    case EACCES:
    case EPERM:
      return kLaunchAccessDenied;
    default:
      return kLaunchOtherFailure;
  }
}

[[noreturn]] void RaiseLaunchError(int ACode, const std::string& AFile) {
  if (ACode == kLaunchPathNotFound ||
      ((ACode == kLaunchFileNotFound || ACode == kLaunchAccessDenied) &&
       EndsWithPathDelimiter(AFile)))
    RaisePathNotFound(AFile);
  if (ACode == kLaunchFileNotFound || ACode == kLaunchAccessDenied) RaiseFileNotFound(AFile);
  throw Exception(Format("ShellExecute error (%d) to launch \"%s\"", ACode, AFile.c_str()));
}

// Starts AFile with AArguments under the busy cursor and returns the launch code; APid
// receives the pid of a started program, whose end goes to AOnEnd.
int Launch(const std::string& AFile, const TStringList& AArguments, std::string_view AVerb,
           TProcessEndCallback AOnEnd, pid_t& APid) {
  const TBusyCursor busy;
  if (!AVerb.empty() && !SameTextAscii(AVerb, "open")) return kLaunchNoAssociation;
  if (const int code = LookAtFile(AFile); code != 0) return code;
  TSpawnOptions options;
  options.NewSession = true;  // not ended with the gateway's terminal or process group
  TChildProcess child;
  if (const int e = TrySpawnProcess(AFile, AArguments, options, child); e != 0)
    return CodeOfSpawnError(e);
  APid = child.Pid();
  child.Detach(std::move(AOnEnd));
  return kLaunchStarted;
}

}  // namespace

pid_t LaunchDetached(const std::string& AFile, const TStringList& AArguments,
                     TProcessEndCallback AOnEnd) {
  pid_t pid = 0;
  const int code = Launch(AFile, AArguments, {}, std::move(AOnEnd), pid);
  if (code != kLaunchStarted) RaiseLaunchError(code, AFile);
  return pid;
}

pid_t LaunchFileDetached(const std::string& AFile, const std::string& AParameters,
                         std::string_view AVerb, std::uint16_t AShowCmd, bool ARaiseOnError,
                         int* AResultCode, TProcessEndCallback AOnEnd) {
  // No window: the show command makes no difference to how the program starts.
  (void)AShowCmd;
  pid_t pid = 0;
  const int code = Launch(AFile, SplitCommandLine(AParameters), AVerb, std::move(AOnEnd), pid);
  if (AResultCode != nullptr) *AResultCode = code;
  if (code > 32 || !ARaiseOnError) return pid;
  RaiseLaunchError(code, AFile);
}

bool LaunchFile(const std::string& AFile, const std::string& AParameters, std::string_view AVerb,
                std::uint16_t AShowCmd, bool ARaiseOnError, int* AResultCode) {
  return LaunchFileDetached(AFile, AParameters, AVerb, AShowCmd, ARaiseOnError, AResultCode) > 0;
}

void RaiseFileNotFound(const std::string& AFile) {
  throw Exception(FormatLanguageString(kStdFileNotFound, {AFile}));
}

void RaisePathNotFound(const std::string& AFile) {
  throw Exception(FormatLanguageString(kStdPathNotFound, {AFile}));
}

bool EndsWithPathDelimiter(std::string_view AText) { return !AText.empty() && AText.back() == '/'; }

}  // namespace gw::common
