#include "gateway/unLimits.h"

namespace gw::gateway {

namespace {

constexpr std::string_view kSettings = "Settings";

}  // namespace

TGatewayLimits ReadGatewayLimits(const TIniFile& AIniFile) {
  TGatewayLimits limits;
  limits.App.Timeout = AIniFile.ReadInteger(kSettings, kTimeoutKey, kDefaultTimeout);
  limits.App.MaxOutputSize = AIniFile.ReadInteger(kSettings, kMaxOutputSizeKey,
                                                  static_cast<std::int32_t>(kDefaultMaxOutputSize));
  limits.App.MaxProcesses = kDefaultAppMaxProcesses;
  limits.MaxProcesses =
      AIniFile.ReadInteger(kSettings, kMaxProcessesKey, kDefaultTotalMaxProcesses);
  limits.StopTimeout = AIniFile.ReadInteger(kSettings, kStopTimeoutKey, kDefaultStopTimeout);
  return limits;
}

TAppLimits ReadAppLimits(const TIniFile& AIniFile, std::string_view ASection,
                         const TGatewayLimits& ADefaults) {
  TAppLimits limits;
  limits.Timeout = AIniFile.ReadInteger(ASection, kTimeoutKey, ADefaults.App.Timeout);
  // The integer rule reads 32 bits; a default beyond them cannot come from the file anyway.
  limits.MaxOutputSize = AIniFile.ReadInteger(
      ASection, kMaxOutputSizeKey, static_cast<std::int32_t>(ADefaults.App.MaxOutputSize));
  limits.MaxProcesses = AIniFile.ReadInteger(ASection, kMaxProcessesKey, kDefaultAppMaxProcesses);
  return limits;
}

std::string LimitLine(std::string_view AKey, std::int64_t AValue, std::string_view AUnit,
                      std::string_view AWhat) {
  std::string line = "Limit ";
  line += AKey;
  line += ' ';
  line += std::to_string(AValue);
  if (!AUnit.empty()) {
    line += ' ';
    line += AUnit;
  }
  line += ": ";
  line += AWhat;
  return line;
}

}  // namespace gw::gateway
