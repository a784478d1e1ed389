// cuProcess: starting programs without a shell, and reaping them.
//
// SpawnProcess starts a program with posix_spawn and an argument vector (argv[0] is the
// executable's path). Every program gets the gateway's environment and current folder,
// an empty signal mask, default signal handlers, its own process group (or its own
// session when detached), and only its three standard streams: every other descriptor
// is closed in the child, whatever its close-on-exec flag says.
//
// TChildProcess owns one started child: it is move-only, and whoever holds it last either
// waits for the child or, on destruction, hands it to the background reaper, so a child
// never stays a zombie. TChildReaper is the process-wide background reaper: one thread
// that waits for watched children (pidfd + poll) and calls back when one has ended.
// All functions may be called from any thread.
#ifndef GW_COMMON_CUPROCESS_H_
#define GW_COMMON_CUPROCESS_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "common/cuText.h"

namespace gw::common {

// How one standard stream of a child is connected.
struct TChildStream {
  // A descriptor of the caller to be the child's stream; -1 gives /dev/null.
  int Fd = -1;
};

struct TSpawnOptions {
  TChildStream StdIn, StdOut, StdErr;
  // Own session (setsid) instead of an own process group: for programs that must live on
  // detached from the gateway's terminal and process group.
  bool NewSession = false;
};

// Called on the reaper's thread with the child's wait status (as waitpid gives it) once
// the child has ended and has been reaped. Must not block for long and must not throw.
using TProcessEndCallback = std::function<void(int AWaitStatus)>;

class TChildProcess {
 public:
  TChildProcess() noexcept = default;
  explicit TChildProcess(pid_t APid) noexcept : FPid(APid) {}
  TChildProcess(TChildProcess&& AOther) noexcept;
  TChildProcess& operator=(TChildProcess&& AOther) noexcept;
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  // A child not waited for yet goes to the background reaper; never blocks, never throws.
  ~TChildProcess();

  // The child's pid; 0 when there is none (empty, moved from, or already waited for).
  [[nodiscard]] pid_t Pid() const noexcept { return FPid; }
  [[nodiscard]] bool Valid() const noexcept { return FPid > 0; }

  // Waits without a time limit until the child ends and reaps it; returns the wait status.
  // REQUIRES: Valid(). Raises EOSError when waitpid fails.
  int Wait();

  // Gives the child to the background reaper, which calls AOnEnd (if set) when the child
  // has ended. Leaves this handle empty. REQUIRES: Valid().
  void Detach(TProcessEndCallback AOnEnd = {});

 private:
  pid_t FPid = 0;
};

// Starts APath with the arguments AArguments (argv[1..]; argv[0] is APath), no shell and
// no search of PATH. Returns the started child; raises EOSError with posix_spawn's error
// when the program cannot be started (a missing file gives ENOENT, a file that is not an
// executable format ENOEXEC, and so on; glibc reports the exec's own failure).
[[nodiscard]] TChildProcess SpawnProcess(const std::string& APath, const TStringList& AArguments,
                                         const TSpawnOptions& AOptions);

// As SpawnProcess, but returns the errno value of a failed start (0 on success) instead of
// raising; AChild receives the started child.
[[nodiscard]] int TrySpawnProcess(const std::string& APath, const TStringList& AArguments,
                                  const TSpawnOptions& AOptions, TChildProcess& AChild);

// The process-wide background reaper. Started on first use, stopped and joined when the
// program ends (static destruction); children still running then are left to the system.
class TChildReaper {
 public:
  static TChildReaper& Instance();

  // Takes over the reaping of child APid; AOnEnd (may be empty) runs on the reaper's
  // thread after the child has been reaped. Never throws: when the reaper cannot watch
  // the child by a pidfd it falls back to polling every 100 ms.
  void Watch(pid_t APid, TProcessEndCallback AOnEnd) noexcept;

  // Children handed over and not yet reaped (for tests and diagnostics).
  [[nodiscard]] int WatchedCount() const;

  TChildReaper(const TChildReaper&) = delete;
  TChildReaper& operator=(const TChildReaper&) = delete;
  ~TChildReaper();

 private:
  TChildReaper();
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// Text of a wait status for log lines: "exit code 3", "signal 9".
[[nodiscard]] std::string DescribeWaitStatus(int AWaitStatus);

}  // namespace gw::common

#endif  // GW_COMMON_CUPROCESS_H_
