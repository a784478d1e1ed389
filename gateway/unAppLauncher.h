// unAppLauncher: how the process objects start application programs.
//
// A TAppLauncher stands between the process objects and the operating system: it launches
// a standing program detached and runs a single-shot program to its end, collecting its
// output. TSystemAppLauncher does both for real (LaunchDetached, CaptureConsoleOutput);
// tests put a fake in its place. The process list hands its launcher to every object it
// makes, and each object keeps it (shared) for its lifetime. Implementations must allow
// calls from any number of threads at once.
#ifndef GW_GATEWAY_UNAPPLAUNCHER_H_
#define GW_GATEWAY_UNAPPLAUNCHER_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "common/cuProcess.h"
#include "common/cuText.h"

namespace gw::gateway {

class TAppLauncher {
 public:
  virtual ~TAppLauncher() = default;

  // Starts the standing program APath with the arguments AArguments (argv[1..]) detached
  // and returns its pid; AOnEnd is called, on another thread, once the program has ended,
  // with its wait status. Raises when the program cannot be started.
  virtual pid_t LaunchStanding(const std::string& APath, const gw::common::TStringList& AArguments,
                               gw::common::TProcessEndCallback AOnEnd) = 0;

  // Runs the single-shot program APath with the arguments AArguments to its end and
  // appends its console output to AOutput. Returns false, AOutput unchanged, when the
  // program could not be started.
  virtual bool Capture(const std::string& APath, const gw::common::TStringList& AArguments,
                       std::string& AOutput) = 0;
};

// The launcher over the operating system. LaunchStanding is gw::common::LaunchDetached
// (its errors, its busy cursor); Capture is CaptureConsoleOutput (its log lines). Keeps no
// state.
class TSystemAppLauncher final : public TAppLauncher {
 public:
  pid_t LaunchStanding(const std::string& APath, const gw::common::TStringList& AArguments,
                       gw::common::TProcessEndCallback AOnEnd) override;
  bool Capture(const std::string& APath, const gw::common::TStringList& AArguments,
               std::string& AOutput) override;
};

// The process-wide TSystemAppLauncher.
[[nodiscard]] std::shared_ptr<TAppLauncher> SystemAppLauncher();

}  // namespace gw::gateway

#endif  // GW_GATEWAY_UNAPPLAUNCHER_H_
