/*
 * Turns the configuration file's [Settings] and [app_<name>] sections into the gateway's limits.
 * ReadGatewayLimits fills the gateway-wide values through ReadSetting, which logs each one. It
 * then builds one TAppLimits per app_ section with ReadAppLimits, using the [Settings] values it
 * has already read as that section's defaults. ForApp later looks a section up by its lower-cased
 * name, and LimitLine formats the log line of a limit that was hit.
 */
#include "gateway/unLimits.h"

#include <chrono>

#include "common/cuLog.h"
#include "common/cuText.h"
#include "http/IdCustomHTTPServer.h"
#include "http/IdTCPServer.h"

namespace gw::gateway {

namespace {

constexpr std::string_view kSettings = "Settings";

// A [Settings] value, logged as "<Key> <value>".
std::int32_t ReadSetting(const TIniFile& AIniFile, std::string_view AKey, std::int64_t ADefault) {
  // The integer rule reads 32 bits; a default beyond them cannot come from the file anyway.
  const std::int32_t value =
      AIniFile.ReadInteger(kSettings, AKey, static_cast<std::int32_t>(ADefault));
  common::WriteLog(std::string(AKey) + " " + std::to_string(value));
  return value;
}

// The cast truncates toward zero, so 1500 ms gives 1 second.
std::int32_t SecondsOf(std::chrono::milliseconds AValue) {
  return static_cast<std::int32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(AValue).count());
}

TAppLimits ReadAppLimits(const TIniFile& AIniFile, std::string_view ASection,
                         const TAppLimits& ADefaults) {
  TAppLimits limits;
  limits.Timeout = AIniFile.ReadInteger(ASection, kTimeoutKey, ADefaults.Timeout);
  limits.MaxOutputSize = AIniFile.ReadInteger(ASection, kMaxOutputSizeKey,
                                              static_cast<std::int32_t>(ADefaults.MaxOutputSize));
  // The default is kDefaultAppMaxProcesses rather than [Settings]' MaxProcesses, so an
  // application's own cap comes only from its section; none of these values are logged.
  limits.MaxProcesses = AIniFile.ReadInteger(ASection, kMaxProcessesKey, kDefaultAppMaxProcesses);
  return limits;
}

}  // namespace

TAppLimits TGatewayLimits::ForApp(std::string_view ASection) const {
  // Keys are stored lower-cased, so "App_Report" finds the entry of [app_report].
  const auto it = Apps.find(common::LowerCaseAscii(ASection));
  return it != Apps.end() ? it->second : App;
}

TGatewayLimits ReadGatewayLimits(const TIniFile& AIniFile) {
  TGatewayLimits limits;
  // App is filled before the loop below, which passes it as the defaults of every application
  // section.
  limits.App.Timeout = ReadSetting(AIniFile, kTimeoutKey, kDefaultTimeout);
  limits.App.MaxOutputSize = ReadSetting(AIniFile, kMaxOutputSizeKey, kDefaultMaxOutputSize);
  limits.MaxProcesses = ReadSetting(AIniFile, kMaxProcessesKey, kDefaultTotalMaxProcesses);
  limits.StopTimeout = ReadSetting(AIniFile, kStopTimeoutKey, kDefaultStopTimeout);
  TServerLimits& server = limits.Server;
  server.ReadTimeout = ReadSetting(AIniFile, "ReadTimeout", SecondsOf(http::kIdDefaultReadTimeout));
  server.SendTimeout = ReadSetting(AIniFile, "SendTimeout", SecondsOf(http::kIdDefaultSendTimeout));
  server.MaxConnections = ReadSetting(AIniFile, "MaxConnections", http::kIdGatewayMaxConnections);
  server.ListenQueue = ReadSetting(AIniFile, "ListenQueue", http::kIdGatewayListenQueue);
  server.MaxBodySize = ReadSetting(AIniFile, "MaxBodySize", http::kIdDefaultMaxBodySize);
  server.MaxHeaderSize = ReadSetting(AIniFile, "MaxHeaderSize", http::kIdDefaultMaxHeaderSize);
  server.DeferAccept = ReadSetting(AIniFile, "DeferAccept", http::kIdGatewayDeferAccept.count());
  for (const std::string& section : AIniFile.ReadSections()) {
    // The length test skips a section named just "app_"; emplace keeps the first entry when two
    // names lower-case alike.
    if (section.size() > 4 && common::SameTextAscii(section.substr(0, 4), "app_"))
      limits.Apps.emplace(common::LowerCaseAscii(section),
                          ReadAppLimits(AIniFile, section, limits.App));
  }
  return limits;
}

std::string LimitLine(std::string_view AKey, std::int64_t AValue, std::string_view AUnit,
                      std::string_view AWhat) {
  std::string line = "Limit ";
  line += AKey;
  line += ' ';
  line += std::to_string(AValue);
  // An empty unit leaves no space: ("Port", 0, "", "x") gives "Limit Port 0: x".
  if (!AUnit.empty()) {
    line += ' ';
    line += AUnit;
  }
  line += ": ";
  line += AWhat;
  return line;
}

}  // namespace gw::gateway
