#include "common/cuProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/cuExceptions.h"
#include "common/cuHandles.h"

extern char** environ;

namespace gw::common {

namespace {

// One of posix_spawn's records (attributes, file actions), made by AInit and destroyed by
// ADestroy on every path.
template <typename TRecord, auto AInit, auto ADestroy>
class TSpawnRecord {
 public:
  TSpawnRecord() {
    if (const int e = AInit(&FRecord); e != 0) RaiseLastOSError(e);
  }
  ~TSpawnRecord() { ADestroy(&FRecord); }
  TSpawnRecord(const TSpawnRecord&) = delete;
  TSpawnRecord& operator=(const TSpawnRecord&) = delete;
  TRecord* Get() { return &FRecord; }

 private:
  TRecord FRecord;
};

using TSpawnAttributes =
    TSpawnRecord<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;
using TSpawnFileActions = TSpawnRecord<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                       ::posix_spawn_file_actions_destroy>;

int WaitForPid(pid_t APid, int& AStatus, int AOptions) {
  for (;;) {
    const pid_t r = ::waitpid(APid, &AStatus, AOptions);
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

// ---- TChildProcess ----

TChildProcess::TChildProcess(TChildProcess&& AOther) noexcept
    : FPid(std::exchange(AOther.FPid, 0)) {}

TChildProcess& TChildProcess::operator=(TChildProcess&& AOther) noexcept {
  if (this != &AOther) {
    if (FPid > 0) TChildReaper::Instance().Watch(FPid, {});
    FPid = std::exchange(AOther.FPid, 0);
  }
  return *this;
}

TChildProcess::~TChildProcess() {
  // A child nobody waited for is reaped in the background rather than here: the
  // destructor runs on error paths too, where blocking on a child that may never end
  // would hold the caller's thread.
  if (FPid > 0) TChildReaper::Instance().Watch(FPid, {});
}

int TChildProcess::Wait() {
  GW_ASSERT(FPid > 0);
  int status = 0;
  const pid_t pid = std::exchange(FPid, 0);
  if (WaitForPid(pid, status, 0) < 0) RaiseLastOSError();
  return status;
}

void TChildProcess::Detach(TProcessEndCallback AOnEnd) {
  GW_ASSERT(FPid > 0);
  TChildReaper::Instance().Watch(std::exchange(FPid, 0), std::move(AOnEnd));
}

// ---- spawning ----

namespace {

// Connects the child's standard streams as AOptions asks and closes every other descriptor
// in it. ACopies receives the copies of sources among 0..2, which must stay open until the
// spawn. Returns 0 or the errno value of the failure.
int AddStreamActions(TSpawnFileActions& AActions, const TSpawnOptions& AOptions,
                     TUniqueFd (&ACopies)[3]) {
  // A source descriptor among 0..2 could be overwritten by the dup2 of another stream
  // before it is used; such sources are first copied above 2 (close-on-exec, so the
  // copies vanish at the exec).
  const TChildStream* streams[3] = {&AOptions.StdIn, &AOptions.StdOut, &AOptions.StdErr};
  for (int target = 0; target < 3; ++target) {
    int source = streams[target]->Fd;
    if (source < 0) {
      const int flags = target == 0 ? O_RDONLY : O_WRONLY;
      if (const int e =
              ::posix_spawn_file_actions_addopen(AActions.Get(), target, "/dev/null", flags, 0);
          e != 0)
        return e;
      continue;
    }
    if (source < 3) {
      ACopies[target].Reset(::fcntl(source, F_DUPFD_CLOEXEC, 3));
      if (!ACopies[target].Valid()) return errno;
      source = ACopies[target].Get();
    }
    // dup2 leaves the copy at `target` without close-on-exec.
    if (const int e = ::posix_spawn_file_actions_adddup2(AActions.Get(), source, target); e != 0)
      return e;
  }
  // Whatever a library or a careless caller left open without close-on-exec, the child
  // keeps only its standard streams.
  return ::posix_spawn_file_actions_addclosefrom_np(AActions.Get(), 3);
}

// Clean signals and the child's own process group or session. Returns 0 or an errno value.
int SetAttributes(TSpawnAttributes& AAttributes, const TSpawnOptions& AOptions) {
  sigset_t signals;
  sigemptyset(&signals);
  ::posix_spawnattr_setsigmask(AAttributes.Get(), &signals);
  // Handlers the gateway installed or ignored (SIGPIPE, SIGINT, ...) must not reach the
  // child; an ignored signal would otherwise stay ignored across the exec.
  sigfillset(&signals);
  ::posix_spawnattr_setsigdefault(AAttributes.Get(), &signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (AOptions.NewSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    // Its own process group, so a Ctrl-C on the gateway's terminal does not reach it.
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(AAttributes.Get(), 0);
  }
  return ::posix_spawnattr_setflags(AAttributes.Get(), flags);
}

}  // namespace

int TrySpawnProcess(const std::string& APath, const TStringList& AArguments,
                    const TSpawnOptions& AOptions, TChildProcess& AChild) {
  std::vector<char*> argv;
  argv.reserve(AArguments.size() + 2);
  argv.push_back(const_cast<char*>(APath.c_str()));
  for (const auto& a : AArguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  TSpawnFileActions actions;
  TUniqueFd copies[3];
  if (const int e = AddStreamActions(actions, AOptions, copies); e != 0) return e;
  TSpawnAttributes attributes;
  if (const int e = SetAttributes(attributes, AOptions); e != 0) return e;

  pid_t pid = 0;
  // glibc runs the exec in a vfork-like child and returns the exec's own error here (the
  // failed child is reaped by glibc), so a missing or unusable program is reported now.
  const int e =
      ::posix_spawn(&pid, APath.c_str(), actions.Get(), attributes.Get(), argv.data(), environ);
  if (e != 0) return e;
  AChild = TChildProcess(pid);
  return 0;
}

TChildProcess SpawnProcess(const std::string& APath, const TStringList& AArguments,
                           const TSpawnOptions& AOptions) {
  TChildProcess child;
  if (const int e = TrySpawnProcess(APath, AArguments, AOptions, child); e != 0)
    RaiseLastOSError(e);
  return child;
}

std::string DescribeWaitStatus(int AWaitStatus) {
  if (AWaitStatus == -1) return "unknown status";
  if (WIFEXITED(AWaitStatus)) return "exit code " + std::to_string(WEXITSTATUS(AWaitStatus));
  if (WIFSIGNALED(AWaitStatus)) return "signal " + std::to_string(WTERMSIG(AWaitStatus));
  return "status " + std::to_string(AWaitStatus);
}

// ---- TChildReaper ----

struct TChildReaper::TImpl {
  struct TEntry {
    pid_t Pid = 0;
    TUniqueFd PidFd;  // invalid: watched by polling
    TProcessEndCallback OnEnd;
  };

  TUniqueFd WakeFd;
  std::thread Thread;
  mutable std::mutex Lock;
  std::vector<TEntry> Pending;  // guarded by Lock; handed over to the thread
  bool Stop = false;            // guarded by Lock
  std::atomic<int> Count{0};
  std::vector<TEntry> Watched;  // the reaper thread's own

  void Wake() noexcept {
    const std::uint64_t one = 1;
    // A full counter still wakes the thread; nothing else can fail here.
    [[maybe_unused]] const ssize_t n = ::write(WakeFd.Get(), &one, sizeof one);
  }

  static TUniqueFd OpenPidFd(pid_t APid) noexcept {
#ifdef SYS_pidfd_open
    // A pidfd always has close-on-exec.
    return TUniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, APid, 0)));
#else
    (void)APid;
    return TUniqueFd();
#endif
  }

  // Runs AOnEnd without letting anything escape into the thread.
  static void Report(TEntry& AEntry, int AStatus) noexcept {
    if (!AEntry.OnEnd) return;
    try {
      AEntry.OnEnd(AStatus);
    } catch (...) {
      // A callback must not throw; one that does cannot stop the reaping of others.
    }
  }

  // True when the entry's child has been reaped (or is gone) and the entry can go.
  static bool TryReap(TEntry& AEntry) noexcept {
    int status = 0;
    const pid_t r = WaitForPid(AEntry.Pid, status, WNOHANG);
    if (r == 0) return false;
    // ECHILD: reaped elsewhere (or SIGCHLD ignored); its status is lost.
    Report(AEntry, r > 0 ? status : -1);
    return true;
  }

  void Run() noexcept {
    std::vector<pollfd> fds;
    for (;;) {
      {
        const std::lock_guard lock(Lock);
        if (Stop) return;
        for (auto& entry : Pending) {
          entry.PidFd = OpenPidFd(entry.Pid);
          Watched.push_back(std::move(entry));
        }
        Pending.clear();
      }
      // A child may have ended before its pidfd was opened, or be watched by polling:
      // look at every entry once per round; cheap for the few standing programs.
      bool polling = false;
      for (auto it = Watched.begin(); it != Watched.end();) {
        if (TryReap(*it)) {
          it = Watched.erase(it);
          --Count;
        } else {
          polling = polling || !it->PidFd.Valid();
          ++it;
        }
      }
      fds.clear();
      fds.push_back({WakeFd.Get(), POLLIN, 0});
      for (const auto& entry : Watched)
        if (entry.PidFd.Valid()) fds.push_back({entry.PidFd.Get(), POLLIN, 0});
      const int r = ::poll(fds.data(), fds.size(), polling ? 100 : -1);
      if (r < 0 && errno != EINTR) {
        // Should not happen; avoid a busy loop while staying alive.
        ::poll(nullptr, 0, 100);
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t value = 0;
        [[maybe_unused]] const ssize_t n = ::read(WakeFd.Get(), &value, sizeof value);
      }
    }
  }
};

TChildReaper::TChildReaper() : FImpl(std::make_unique<TImpl>()) {
  FImpl->WakeFd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!FImpl->WakeFd.Valid()) RaiseLastOSError();
  FImpl->Thread = std::thread([impl = FImpl.get()] { impl->Run(); });
}

TChildReaper::~TChildReaper() {
  {
    const std::lock_guard lock(FImpl->Lock);
    FImpl->Stop = true;
  }
  FImpl->Wake();
  FImpl->Thread.join();
}

TChildReaper& TChildReaper::Instance() {
  static TChildReaper reaper;
  return reaper;
}

void TChildReaper::Watch(pid_t APid, TProcessEndCallback AOnEnd) noexcept {
  try {
    const std::lock_guard lock(FImpl->Lock);
    FImpl->Pending.push_back({APid, TUniqueFd(), std::move(AOnEnd)});
    ++FImpl->Count;
  } catch (...) {
    // Out of memory: the child is left unreaped rather than the caller failing in a
    // destructor.
    return;
  }
  FImpl->Wake();
}

int TChildReaper::WatchedCount() const { return FImpl->Count.load(); }

}  // namespace gw::common
