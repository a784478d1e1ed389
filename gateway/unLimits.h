// unLimits: how far the gateway lets an application program go, and the answers at the
// limits.
//
// The limits come from the configuration file, read once at start-up: [Settings] holds
// the gateway's own, the engine's (client side) and the defaults of the per-application
// ones; an [app_<name>] section may set its application's own. A value of 0 or less
// switches a limit off, except StopTimeout, where it means "end at once".
//
// EGatewayStatusError is an error that the request handler answers with its own HTTP
// status (and Retry-After) instead of the 500 of any other error. Thread-safe: nothing
// here keeps state.
#ifndef GW_GATEWAY_UNLIMITS_H_
#define GW_GATEWAY_UNLIMITS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/cuExceptions.h"
#include "gateway/unIniFile.h"

namespace gw::gateway {

// Key names, in [Settings] and [app_<name>].
inline constexpr std::string_view kTimeoutKey = "Timeout";
inline constexpr std::string_view kMaxOutputSizeKey = "MaxOutputSize";
inline constexpr std::string_view kMaxProcessesKey = "MaxProcesses";
inline constexpr std::string_view kStopTimeoutKey = "StopTimeout";

inline constexpr std::int32_t kDefaultTimeout = 0;               // seconds; none
inline constexpr std::int64_t kDefaultMaxOutputSize = 16777216;  // bytes: 16 MiB
inline constexpr std::int32_t kDefaultAppMaxProcesses = 0;       // no cap of its own
inline constexpr std::int32_t kDefaultTotalMaxProcesses = 256;   // standing processes
inline constexpr std::int32_t kDefaultStopTimeout = 10;          // seconds
// Between SIGTERM and SIGKILL to a program's process group.
inline constexpr std::int32_t kKillDelaySeconds = 2;

// The limits of one application's requests.
struct TAppLimits {
  std::int32_t Timeout = kDefaultTimeout;  // seconds an execution may take; 0: none
  // Bytes of a single-shot program's answer (as the gateway holds it, UTF-8); 0: none.
  std::int64_t MaxOutputSize = kDefaultMaxOutputSize;
  // Standing processes of this application (its executable); 0: only the total applies.
  std::int32_t MaxProcesses = kDefaultAppMaxProcesses;
};

// The engine's limits on clients, handed to the server (seconds and bytes; 0: none).
struct TServerLimits {
  std::int32_t ReadTimeout = 0;
  std::int32_t SendTimeout = 0;
  std::int32_t MaxConnections = 0;
  std::int32_t ListenQueue = 0;
  std::int32_t MaxBodySize = 0;
  std::int32_t MaxHeaderSize = 0;
  std::int32_t DeferAccept = 0;  // seconds a silent connection waits before a thread takes it
};

// The gateway's limits, as read at start-up.
struct TGatewayLimits {
  TAppLimits App;  // Timeout and MaxOutputSize for every application without its own
  std::int32_t MaxProcesses = kDefaultTotalMaxProcesses;  // standing processes in all; 0: none
  std::int32_t StopTimeout = kDefaultStopTimeout;         // seconds a close waits for programs
  TServerLimits Server;
  // The limits of each [app_<name>] section, by the section's name in lower case.
  std::map<std::string, TAppLimits> Apps;

  // The limits of the application of ASection: its section's, or App for a section that
  // was not there at start-up.
  [[nodiscard]] TAppLimits ForApp(std::string_view ASection) const;
};

// The standing-process caps that one choice of a process object works within.
struct TProcessLimits {
  std::int32_t PerApp = 0;  // 0: none
  std::int32_t Total = 0;   // 0: none
};

// [Settings] as given (0 and less stay as they are: the user switched the limit off), each
// of its values logged as "<Key> <value>", and every [app_<name>] section: its values, else
// [Settings]' Timeout and MaxOutputSize; its MaxProcesses only from its section.
[[nodiscard]] TGatewayLimits ReadGatewayLimits(const TIniFile& AIniFile);

// The one log line of a limit hit or a refusal: "Limit <key> <value>[ <unit>]: <what>",
// e.g. "Limit Timeout 30 s: report pid 1234 ended".
[[nodiscard]] std::string LimitLine(std::string_view AKey, std::int64_t AValue,
                                    std::string_view AUnit, std::string_view AWhat);

// A [Settings] value the gateway cannot start with; the message names the key.
class ESettingError : public common::Exception {
 public:
  using Exception::Exception;
  [[nodiscard]] const char* ClassName() const noexcept override { return "ESettingError"; }
};

// An error answered with its own HTTP status: 504 for an application that did not answer
// in time, 502 for one whose answer was unusable, 503 (with Retry-After) when the gateway
// has no room for the request.
class EGatewayStatusError : public common::Exception {
 public:
  EGatewayStatusError(int AStatus, std::string AMessage, int ARetryAfter = 0)
      : Exception(std::move(AMessage)), FStatus(AStatus), FRetryAfter(ARetryAfter) {}
  [[nodiscard]] const char* ClassName() const noexcept override { return "EGatewayStatusError"; }
  [[nodiscard]] int Status() const noexcept { return FStatus; }
  // Seconds for the Retry-After header; 0: no header.
  [[nodiscard]] int RetryAfter() const noexcept { return FRetryAfter; }

 private:
  int FStatus;
  int FRetryAfter;
};

}  // namespace gw::gateway

#endif  // GW_GATEWAY_UNLIMITS_H_
