#include "gateway/unAppLauncher.h"

#include <utility>

#include "common/cuLaunch.h"
#include "gateway/unCapture.h"

namespace gw::gateway {

pid_t TSystemAppLauncher::LaunchStanding(const std::string& APath,
                                         const gw::common::TStringList& AArguments,
                                         gw::common::TProcessEndCallback AOnEnd) {
  return gw::common::LaunchDetached(APath, AArguments, std::move(AOnEnd));
}

bool TSystemAppLauncher::Capture(const std::string& APath,
                                 const gw::common::TStringList& AArguments, std::string& AOutput) {
  return CaptureConsoleOutput(APath, AArguments, AOutput);
}

std::shared_ptr<TAppLauncher> SystemAppLauncher() {
  static const std::shared_ptr<TAppLauncher> launcher = std::make_shared<TSystemAppLauncher>();
  return launcher;
}

}  // namespace gw::gateway
