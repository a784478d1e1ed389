// unMetrics: the gateway's counters and gauges, their text for a scraper, and the listener
// that serves it.
//
// TMetrics is the registry. The request path counts into it (an outcome and a duration per
// request, under one short lock; the rest with atomics); a scrape reads it and the values
// that only the running gateway knows (TLiveValues) and writes the text exposition format
// 0.0.4. The process has one registry, GatewayMetrics(): the units that hit a limit or run
// a program count into it where they log. Applications are the [app_<name>] sections with a
// Path when the gateway started (Reset); every other name a request gives (an empty one, one
// the file does not list) is counted under the application "" (kUnlistedApp), so that no
// client can grow the set of series.
//
// TMetricsListener answers GET /metrics on 127.0.0.1 with a server of its own, so the
// metrics stay readable while the gateway's listener is off. Its requests are not counted.
//
// Threads: every method of TMetrics may be called from any thread. Reset must not run
// while a request is counted (the gateway resets at start-up, before its listeners start).
#ifndef GW_GATEWAY_UNMETRICS_H_
#define GW_GATEWAY_UNMETRICS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/IdHTTPServer.h"

namespace gw::gateway {

class TIniFile;
class TProcessList;

// How a request ended, as porvane_requests_total counts it.
enum class TRequestOutcome {
  roProcessed,  // 200 from a program
  roRefused,    // not allowed, empty name, unsupported method, the gateway closing
  roError,      // 500
  roTimeout,    // 504
  roLimit,      // 413, 431, 502, 503 of a limit
};
inline constexpr std::size_t kRequestOutcomeCount = 5;

// How the program of a request ran.
enum class TRunMode { rmSingle, rmStanding };

// The application label of every request that names no application of the configuration.
inline constexpr std::string_view kUnlistedApp = "";

// Upper bounds of the duration histogram's buckets in seconds (+Inf follows).
inline constexpr std::array<double, 16> kDurationBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};

// The limits counted by porvane_limit_hits_total, in the order of the text.
inline constexpr std::array<std::string_view, 9> kLimitKeys = {
    "ReadTimeout", "SendTimeout",   "MaxConnections", "MaxBodySize", "MaxHeaderSize",
    "Timeout",     "MaxOutputSize", "MaxProcesses",   "StopTimeout"};

// The Content-Type of the text.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
// The path the listener serves.
inline constexpr std::string_view kMetricsPath = "/metrics";
// The [Settings] key of the listener's port.
inline constexpr std::string_view kMetricsPortKey = "MetricsPort";

// An application as the labels name it, with the program its Path gave at start-up.
struct TMetricsApp {
  std::string Name;
  std::string Path;  // normalized, as a request's application path
};

// One standing process object at the time of a scrape.
struct TStandingState {
  std::string AppPath;
  bool Busy = false;  // executing, or a request assigned to it
};

// What a scrape reads from the running gateway.
struct TLiveValues {
  std::int64_t Connections = 0;  // live connections of the gateway's listener
  std::vector<TStandingState> Standing;
};

// The outcome of a request that ended with an EGatewayStatusError of AStatus: 504 is a
// timeout, a 503 without Retry-After the gateway closing (a refusal), every other a limit.
[[nodiscard]] TRequestOutcome OutcomeOfStatusError(int AStatus, int ARetryAfter);

// A label value as the text format writes it: "\" as "\\", a quote as "\"", a line feed as
// "\n"; every other byte as it is.
[[nodiscard]] std::string EscapeLabelValue(std::string_view AValue);
// A HELP text: "\" as "\\" and a line feed as "\n".
[[nodiscard]] std::string EscapeHelpText(std::string_view AText);
// A sample value: integers without a fraction, others as the shortest decimal that reads
// back the same ("0.00025", "1.5"; exponents only below 1e-9 and from 1e21), infinity as
// "+Inf".
[[nodiscard]] std::string FormatSampleValue(double AValue);

class TMetrics {
 public:
  TMetrics();
  TMetrics(const TMetrics&) = delete;
  TMetrics& operator=(const TMetrics&) = delete;

  // Takes AApps as the applications (a name listed twice, in any letter case, counts
  // once) and sets every counter to zero; the gauges of programs and blocks keep their
  // values, which follow live objects.
  void Reset(const std::vector<TMetricsApp>& AApps);

  // One request for the application AApp (matched without regard to case; unlisted names
  // count under kUnlistedApp) that ended with AOutcome.
  void CountRequest(std::string_view AApp, TRequestOutcome AOutcome);
  // The time one request of AApp took whose program ran in AMode.
  void ObserveDuration(std::string_view AApp, TRunMode AMode, std::chrono::nanoseconds ATook);
  // One hit of the limit AKey (one of kLimitKeys; any other is not counted).
  void CountLimitHit(std::string_view AKey) noexcept;
  // A limit the engine hit before the gateway's handler saw the request: the limit hit,
  // and for those answered to a client (MaxConnections, MaxBodySize, MaxHeaderSize) a
  // request of kUnlistedApp with the outcome roLimit.
  void CountEngineLimit(std::string_view AKey);
  // A single-shot program run begins (started or tried) and ends.
  void BeginSingleRun() noexcept;
  void EndSingleRun() noexcept;
  // A transport block is mapped and unmapped.
  void AddBlock() noexcept;
  void RemoveBlock() noexcept;

  // The text exposition of every family, with ALive for the gauges only the gateway knows.
  [[nodiscard]] std::string Text(const TLiveValues& ALive) const;

 private:
  struct THistogram {
    std::array<std::uint64_t, kDurationBuckets.size() + 1> Counts{};  // per bucket, +Inf last
    std::uint64_t SumNanoseconds = 0;
  };
  struct TAppSeries {
    std::array<std::uint64_t, kRequestOutcomeCount> Requests{};
    std::array<THistogram, 2> Durations;  // by TRunMode
  };

  // REQUIRES: FLock held. The index of AApp's series (0: unlisted).
  [[nodiscard]] std::size_t AppIndexLocked(std::string_view AApp) const;
  void WriteRequests(std::string& AText) const;
  void WriteDurations(std::string& AText) const;
  void WriteStanding(std::string& AText, const TLiveValues& ALive) const;
  void WriteCounts(std::string& AText, const TLiveValues& ALive) const;

  mutable std::mutex FLock;
  std::vector<TMetricsApp> FApps;                // guarded by FLock; [0] is the unlisted one
  std::map<std::string, std::size_t> FAppIndex;  // guarded by FLock; by lower-case name
  std::vector<TAppSeries> FSeries;               // guarded by FLock; one per FApps entry
  std::array<std::atomic<std::uint64_t>, kLimitKeys.size()> FLimitHits{};
  std::atomic<std::uint64_t> FSingleRuns{0};
  std::atomic<std::int64_t> FSingleRunning{0};
  std::atomic<std::int64_t> FBlocks{0};
};

// The process's registry.
[[nodiscard]] TMetrics& GatewayMetrics();

// While it lives, one single-shot run of GatewayMetrics() is counted as running.
class TSingleRunMetric {
 public:
  TSingleRunMetric() noexcept { GatewayMetrics().BeginSingleRun(); }
  TSingleRunMetric(const TSingleRunMetric&) = delete;
  TSingleRunMetric& operator=(const TSingleRunMetric&) = delete;
  ~TSingleRunMetric() { GatewayMetrics().EndSingleRun(); }
};

// While it lives, one transport block of GatewayMetrics() is counted as in use.
class TBlockMetric {
 public:
  TBlockMetric() noexcept { GatewayMetrics().AddBlock(); }
  TBlockMetric(const TBlockMetric&) = delete;
  TBlockMetric& operator=(const TBlockMetric&) = delete;
  ~TBlockMetric() { GatewayMetrics().RemoveBlock(); }
};

// [Settings] MetricsPort of AIniFile: 0 (the default) for no metrics listener, else the
// port, logged as "MetricsPort <n>" (nothing is logged for 0). Raises ESettingError, naming
// the key, for a value outside 0 to 65535.
[[nodiscard]] std::uint16_t ReadMetricsPort(const TIniFile& AIniFile);
// The applications of AIniFile for the labels: each [app_<name>] section with a Path, its
// program's path normalized as a request's.
[[nodiscard]] std::vector<TMetricsApp> MetricsAppsOf(const TIniFile& AIniFile);
// The live values of a gateway with the listener AServer and the list AList (null: none).
[[nodiscard]] TLiveValues ReadLiveValues(const gw::http::TIdCustomTCPServer& AServer,
                                         const TProcessList* AList);

// The listener of the metrics: GET (and HEAD) of kMetricsPath is answered 200 with the
// text, POST there 405, every other path 404. Nothing is logged per request.
class TMetricsListener {
 public:
  using TLiveSource = std::function<TLiveValues()>;

  // AMetrics must outlive the listener; ALive is called on the listener's connection
  // threads, once per scrape, and what it reads must stay valid until Stop.
  TMetricsListener(const TMetrics& AMetrics, TLiveSource ALive);
  TMetricsListener(const TMetricsListener&) = delete;
  TMetricsListener& operator=(const TMetricsListener&) = delete;
  ~TMetricsListener();  // stops

  // Listens on 127.0.0.1:APort; raises what the binding raises (port in use).
  void Start(std::uint16_t APort);
  // Stops listening and waits for every scrape in progress.
  void Stop() noexcept;
  // The bound port; 0 when not listening.
  [[nodiscard]] std::uint16_t Port();

 private:
  void Answer(const gw::http::TIdHTTPRequestInfo& ARequest,
              gw::http::TIdHTTPResponseInfo& AResponse) const;

  const TMetrics& FMetrics;
  const TLiveSource FLive;
  gw::http::TIdHTTPServer FServer;  // last: it stops before the rest goes
};

}  // namespace gw::gateway

#endif  // GW_GATEWAY_UNMETRICS_H_
