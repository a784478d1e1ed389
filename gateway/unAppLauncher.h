// unAppLauncher: how the process objects start application programs.
//
// A TAppLauncher stands between the process objects and the operating system: it launches
// a standing program detached, ends one that went past a limit, and runs a single-shot
// program to its end (or its limits), collecting its output. TSystemAppLauncher does all
// of it for real (LaunchDetached, TProgramEnder, CaptureConsoleOutput); tests put a fake in
// its place. The process list hands its launcher to every object it
// makes, and each object keeps it (shared) for its lifetime. Implementations must allow
// calls from any number of threads at once.
#ifndef GW_GATEWAY_UNAPPLAUNCHER_H_
#define GW_GATEWAY_UNAPPLAUNCHER_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "common/cuProcess.h"
#include "common/cuText.h"
#include "gateway/unCapture.h"

namespace gw::gateway {

class TAppLauncher {
 public:
  virtual ~TAppLauncher() = default;

  // Starts the standing program APath with the arguments AArguments (argv[1..]) detached
  // and returns its pid; AOnEnd is called, on another thread, once the program has ended,
  // with its wait status. Raises when the program cannot be started.
  virtual pid_t LaunchStanding(const std::string& APath, const gw::common::TStringList& AArguments,
                               gw::common::TProcessEndCallback AOnEnd) = 0;

  // Ends the standing program APid that went past a limit: SIGTERM to its process group
  // now, SIGKILL two seconds later unless it has ended. Returns at once; its end is
  // reported through its AOnEnd as any end is.
  virtual void EndStanding(pid_t APid) = 0;

  // Runs the single-shot program APath with the arguments AArguments to its end, or until
  // a limit of ALimits cuts it short (the program is then ended), and appends its console
  // output to AOutput (nothing of a cut answer). ceNotStarted, AOutput unchanged and the
  // errno in Error, when the program could not be started.
  virtual TCaptureResult Capture(const std::string& APath,
                                 const gw::common::TStringList& AArguments,
                                 const TCaptureLimits& ALimits, std::string& AOutput) = 0;
};

// The launcher over the operating system. LaunchStanding is gw::common::LaunchDetached
// (its errors, its busy cursor); EndStanding is TProgramEnder::EndDetached; Capture is
// CaptureConsoleOutput (its log lines). Keeps no state.
class TSystemAppLauncher final : public TAppLauncher {
 public:
  pid_t LaunchStanding(const std::string& APath, const gw::common::TStringList& AArguments,
                       gw::common::TProcessEndCallback AOnEnd) override;
  void EndStanding(pid_t APid) override;
  TCaptureResult Capture(const std::string& APath, const gw::common::TStringList& AArguments,
                         const TCaptureLimits& ALimits, std::string& AOutput) override;
};

// The process-wide TSystemAppLauncher.
[[nodiscard]] std::shared_ptr<TAppLauncher> SystemAppLauncher();

}  // namespace gw::gateway

#endif  // GW_GATEWAY_UNAPPLAUNCHER_H_
