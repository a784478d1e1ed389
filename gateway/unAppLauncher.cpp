/*
 * Forwards each launcher call unchanged to the routine that does the work, and hands out one
 * shared instance of this stateless launcher.
 */
#include "gateway/unAppLauncher.h"

#include <utility>

#include "common/cuLaunch.h"
#include "gateway/unCapture.h"
#include "gateway/unProgramEnder.h"

namespace gw::gateway {

pid_t TSystemAppLauncher::LaunchStanding(const std::string& APath,
                                         const gw::common::TStringList& AArguments,
                                         gw::common::TProcessEndCallback AOnEnd) {
  return gw::common::LaunchDetached(APath, AArguments, std::move(AOnEnd));
}

void TSystemAppLauncher::EndStanding(pid_t APid) { TProgramEnder::Instance().EndDetached(APid); }

TCaptureResult TSystemAppLauncher::Capture(const std::string& APath,
                                           const gw::common::TStringList& AArguments,
                                           const TCaptureLimits& ALimits, std::string& AOutput) {
  return CaptureConsoleOutput(APath, AArguments, ALimits, AOutput);
}

std::shared_ptr<TAppLauncher> SystemAppLauncher() {
  // The function-local static is built once, on the first call, and C++ makes that thread-safe.
  // The launcher keeps no state, so every caller can share it without a lock.
  static const std::shared_ptr<TAppLauncher> launcher = std::make_shared<TSystemAppLauncher>();
  return launcher;
}

}  // namespace gw::gateway
