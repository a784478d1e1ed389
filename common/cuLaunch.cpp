#include "common/cuLaunch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "common/cuCommandLine.h"
#include "common/cuExceptions.h"
#include "common/cuLocalization.h"
#include "common/cuStdRES.h"
#include "common/cuText.h"

namespace gw::common {

namespace {

// ---- busy cursor ----

struct TScreenCursorState {
  // The count is atomic so that it can be read without the lock; changes of the count,
  // the remembering and the showing happen together under the lock, so that two launches
  // at once cannot remember each other's hourglass and leave it showing.
  std::mutex Lock;
  std::atomic<int> Count{0};
  std::int16_t Remembered = crDefault;  // guarded by Lock
  TScreenCursorHandlers Handlers;       // guarded by Lock
};

TScreenCursorState& CursorState() {
  static TScreenCursorState state;
  return state;
}

// Pops the busy cursor when the launch ends, on every path.
class TBusyCursor {
 public:
  TBusyCursor() { PushScreenCursor(crHourGlass); }
  ~TBusyCursor() {
    try {
      PopScreenCursor();
    } catch (...) {
      // Cannot happen: the push above raised the count.
    }
  }
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;
};

// ---- launching ----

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

void SetScreenCursorHandlers(TScreenCursorHandlers AHandlers) {
  TScreenCursorState& state = CursorState();
  const std::lock_guard lock(state.Lock);
  state.Handlers = std::move(AHandlers);
}

int PushScreenCursor(std::int16_t ACursor) {
  TScreenCursorState& state = CursorState();
  const std::lock_guard lock(state.Lock);
  if (state.Count.load() == 0) {
    state.Remembered = state.Handlers.Get ? state.Handlers.Get() : crDefault;
    if (state.Handlers.Set) state.Handlers.Set(ACursor);
  } else if (ACursor != crHourGlass && state.Handlers.Set) {
    state.Handlers.Set(ACursor);
  }
  return ++state.Count;
}

void PopScreenCursor() {
  TScreenCursorState& state = CursorState();
  const std::lock_guard lock(state.Lock);
  GW_ASSERT(state.Count.load() > 0);
  if (--state.Count == 0 && state.Handlers.Set) state.Handlers.Set(state.Remembered);
}

int ScreenCursorCount() noexcept { return CursorState().Count.load(); }

}  // namespace gw::common
