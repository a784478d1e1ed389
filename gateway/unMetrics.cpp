/*
 * Keeps the gateway's request counters and duration histograms per application, guarded by one
 * mutex, and keeps limit hits, single-shot runs and transport blocks in atomics. Reset builds the
 * application table with the unlisted application at slot 0; CountRequest and ObserveDuration map
 * a name to its slot and bump that slot's series. Text writes the locked families under the mutex
 * and then the atomic ones, each family through TFamilyWriter. TMetricsListener serves that text
 * on loopback from its own server, reading live values through its callback once per scrape.
 */
#include "gateway/unMetrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

#include "common/cuLog.h"
#include "common/cuText.h"
#include "common/cuUtils.h"
#include "gateway/unIniFile.h"
#include "gateway/unLimits.h"
#include "gateway/unProcessList.h"

namespace gw::gateway {

namespace {

// Indexed by the numeric value of TRequestOutcome, so it must keep the enum's order.
constexpr std::array<std::string_view, kRequestOutcomeCount> kOutcomeNames = {
    "processed", "refused", "error", "timeout", "limit"};
// Indexed by TRunMode: rmSingle is 0, rmStanding is 1, as Durations is.
constexpr std::array<std::string_view, 2> kModeNames = {"single", "standing"};

// The limits the engine answers on its own, before the handler: each such answer is a
// request of no known application.
constexpr std::array<std::string_view, 3> kAnsweredEngineLimits = {"MaxConnections", "MaxBodySize",
                                                                   "MaxHeaderSize"};

// Listener settings: a scraper needs few connections and sends no body.
constexpr int kListenerMaxConnections = 16;
constexpr std::int64_t kListenerMaxBodySize = 65536;

// The text of one family: its HELP and TYPE lines once, then its samples.
class TFamilyWriter {
 public:
  // The HELP and TYPE lines are written at construction, so a family appears exactly once even
  // with no samples. The writer keeps a reference to AText and a view of AName, so both must
  // outlive it.
  TFamilyWriter(std::string& AText, std::string_view AName, std::string_view AHelp,
                std::string_view AType)
      : FText(AText), FName(AName) {
    FText += "# HELP ";
    FText += AName;
    FText += ' ';
    FText += EscapeHelpText(AHelp);
    FText += "\n# TYPE ";
    FText += AName;
    FText += ' ';
    FText += AType;
    FText += '\n';
  }
  // One sample: the family's name with ASuffix ("_bucket", or none), the labels as
  // name/value pairs, the value.
  void Sample(std::string_view ASuffix,
              std::initializer_list<std::pair<std::string_view, std::string_view>> ALabels,
              double AValue) {
    FText += FName;
    FText += ASuffix;
    // With no labels the braces are left out entirely, as in "porvane_connections 3".
    if (ALabels.size() > 0) {
      // The first label opens with '{' and later ones with ','. For example, {app "x", outcome
      // "refused"} with value 2 gives name{app="x",outcome="refused"} 2.
      char separator = '{';
      for (const auto& [name, value] : ALabels) {
        FText += separator;
        FText += name;
        FText += "=\"";
        FText += EscapeLabelValue(value);
        FText += '"';
        separator = ',';
      }
      FText += '}';
    }
    FText += ' ';
    FText += FormatSampleValue(AValue);
    FText += '\n';
  }

 private:
  std::string& FText;
  std::string_view FName;
};

double AsDouble(std::uint64_t AValue) { return static_cast<double>(AValue); }

}  // namespace

// 504 is always a timeout. A 503 with Retry-After 0 is the gateway closing, so a refusal. A 503
// with Retry-After 30 is a limit, as are 413 and 431.
TRequestOutcome OutcomeOfStatusError(int AStatus, int ARetryAfter) {
  if (AStatus == 504) return TRequestOutcome::roTimeout;
  if (AStatus == 503 && ARetryAfter <= 0) return TRequestOutcome::roRefused;
  return TRequestOutcome::roLimit;
}

std::string EscapeLabelValue(std::string_view AValue) {
  std::string escaped;
  escaped.reserve(AValue.size());
  for (const char c : AValue) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '"')
      escaped += "\\\"";
    else if (c == '\n')
      escaped += "\\n";
    else
      escaped += c;
  }
  return escaped;
}

// Unlike label values, quotes stay unescaped in HELP text.
std::string EscapeHelpText(std::string_view AText) {
  std::string escaped;
  escaped.reserve(AText.size());
  for (const char c : AText) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '\n')
      escaped += "\\n";
    else
      escaped += c;
  }
  return escaped;
}

std::string FormatSampleValue(double AValue) {
  // NaN and infinities are handled first, in the spellings the text format uses.
  if (std::isnan(AValue)) return "NaN";
  if (std::isinf(AValue)) return AValue > 0 ? "+Inf" : "-Inf";
  // Plain decimals ("0.0001", not "1e-04") within the range of any count or time here.
  const double magnitude = std::fabs(AValue);
  // Zero is tested separately, because it would otherwise fall below 1e-9 and take the exponent
  // form. For example, 0.00025 is written as "0.00025", while 1e-10 keeps the form "1e-10".
  const bool plain = magnitude == 0 || (magnitude >= 1e-9 && magnitude < 1e21);
  char buffer[400];
  const auto [end, error] =
      plain ? std::to_chars(buffer, buffer + sizeof buffer, AValue, std::chars_format::fixed)
            : std::to_chars(buffer, buffer + sizeof buffer, AValue);
  // If to_chars fails, std::to_string is used as a fallback; it writes six decimals.
  return error == std::errc() ? std::string(buffer, end) : std::to_string(AValue);
}

// Resetting with no applications still creates slot 0, so counts made before start-up have a
// series.
TMetrics::TMetrics() { Reset({}); }

void TMetrics::Reset(const std::vector<TMetricsApp>& AApps) {
  // Slot 0 is the unlisted application, and every unmatched lookup falls back to it.
  std::vector<TMetricsApp> apps{{std::string(kUnlistedApp), {}}};
  std::map<std::string, std::size_t> index;
  for (const TMetricsApp& app : AApps) {
    // Empty names are skipped because "" is the unlisted label. The lower-cased index makes the
    // first spelling win: "Shop" and then "shop" keep only "Shop".
    if (app.Name.empty()) continue;
    if (index.emplace(common::LowerCaseAscii(app.Name), apps.size()).second) apps.push_back(app);
  }
  // The table is built outside the lock and moved in under it, so counting threads wait only for
  // the swap.
  const std::scoped_lock lock(FLock);
  FApps = std::move(apps);
  FAppIndex = std::move(index);
  FSeries.assign(FApps.size(), TAppSeries{});
  // The atomics are zeroed one by one. FSingleRunning and FBlocks are left as they are.
  for (auto& hits : FLimitHits) hits = 0;
  FSingleRuns = 0;
}

std::size_t TMetrics::AppIndexLocked(std::string_view AApp) const {
  // An empty name goes straight to slot 0, without a lookup.
  if (AApp.empty()) return 0;
  const auto it = FAppIndex.find(common::LowerCaseAscii(AApp));
  return it != FAppIndex.end() ? it->second : 0;
}

void TMetrics::CountRequest(std::string_view AApp, TRequestOutcome AOutcome) {
  const std::scoped_lock lock(FLock);
  ++FSeries[AppIndexLocked(AApp)].Requests[static_cast<std::size_t>(AOutcome)];
}

void TMetrics::ObserveDuration(std::string_view AApp, TRunMode AMode,
                               std::chrono::nanoseconds ATook) {
  const double seconds = std::chrono::duration<double>(ATook).count();
  // The bucket is chosen before the lock is taken: the first bound that is not below the time. For
  // example, 0.003 s passes 0.0001 to 0.0025 and lands at index 5 (0.005). Any time over 10 s
  // lands at index 16, the +Inf slot.
  std::size_t bucket = 0;
  while (bucket < kDurationBuckets.size() && seconds > kDurationBuckets[bucket]) ++bucket;
  // A negative duration adds nothing to the sum and lands in bucket 0.
  const auto nanoseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(ATook.count(), 0));
  const std::scoped_lock lock(FLock);
  THistogram& histogram = FSeries[AppIndexLocked(AApp)].Durations[static_cast<std::size_t>(AMode)];
  ++histogram.Counts[bucket];
  histogram.SumNanoseconds += nanoseconds;
}

void TMetrics::CountLimitHit(std::string_view AKey) noexcept {
  // This is a linear scan over the nine keys, and an unknown key is ignored. Relaxed order is
  // enough because nothing else is ordered by these counts.
  for (std::size_t i = 0; i < kLimitKeys.size(); ++i) {
    if (kLimitKeys[i] == AKey) {
      FLimitHits[i].fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

void TMetrics::CountEngineLimit(std::string_view AKey) {
  // Every engine limit counts as a hit. Only the three that are answered to a client also count as
  // a request, so ReadTimeout or SendTimeout add a hit alone.
  CountLimitHit(AKey);
  for (const std::string_view answered : kAnsweredEngineLimits)
    if (answered == AKey) CountRequest(kUnlistedApp, TRequestOutcome::roLimit);
}

void TMetrics::BeginSingleRun() noexcept {
  FSingleRuns.fetch_add(1, std::memory_order_relaxed);
  // FSingleRuns only grows, while FSingleRunning falls again in EndSingleRun.
  FSingleRunning.fetch_add(1, std::memory_order_relaxed);
}

void TMetrics::EndSingleRun() noexcept { FSingleRunning.fetch_sub(1, std::memory_order_relaxed); }

void TMetrics::AddBlock() noexcept { FBlocks.fetch_add(1, std::memory_order_relaxed); }

void TMetrics::RemoveBlock() noexcept { FBlocks.fetch_sub(1, std::memory_order_relaxed); }

std::string TMetrics::Text(const TLiveValues& ALive) const {
  std::string text;
  {
    // The three families that read the series are written under one lock, so a scrape sees them
    // consistent. WriteCounts reads only atomics and ALive, so it runs after the lock is released.
    const std::scoped_lock lock(FLock);
    WriteRequests(text);
    WriteDurations(text);
    WriteStanding(text, ALive);
  }
  WriteCounts(text, ALive);
  return text;
}

void TMetrics::WriteRequests(std::string& AText) const {
  TFamilyWriter family(AText, "porvane_requests_total",
                       "Requests answered, by application and outcome.", "counter");
  // Every application and outcome pair is written, even at zero, so these series exist from
  // start-up.
  for (std::size_t app = 0; app < FApps.size(); ++app) {
    for (std::size_t outcome = 0; outcome < kRequestOutcomeCount; ++outcome)
      family.Sample("", {{"app", FApps[app].Name}, {"outcome", kOutcomeNames[outcome]}},
                    AsDouble(FSeries[app].Requests[outcome]));
  }
}

void TMetrics::WriteDurations(std::string& AText) const {
  TFamilyWriter family(AText, "porvane_request_duration_seconds",
                       "Time from a request reaching the gateway to its answer, for requests "
                       "that ran a program, by application and mode.",
                       "histogram");
  for (std::size_t app = 0; app < FApps.size(); ++app) {
    for (std::size_t mode = 0; mode < kModeNames.size(); ++mode) {
      const THistogram& histogram = FSeries[app].Durations[mode];
      // The first pass only tests for any observation. The second pass makes the buckets
      // cumulative, as the format requires, so the last, +Inf, bucket equals _count.
      std::uint64_t cumulative = 0;
      for (const std::uint64_t count : histogram.Counts) cumulative += count;
      if (cumulative == 0) continue;  // a series appears with its first observation
      const std::string_view name = FApps[app].Name;
      const std::string_view modeName = kModeNames[mode];
      cumulative = 0;
      for (std::size_t bucket = 0; bucket < histogram.Counts.size(); ++bucket) {
        cumulative += histogram.Counts[bucket];
        // The bound becomes the le label, for example "0.0001", or "+Inf" for the extra last slot.
        const std::string bound = FormatSampleValue(bucket < kDurationBuckets.size()
                                                        ? kDurationBuckets[bucket]
                                                        : std::numeric_limits<double>::infinity());
        family.Sample("_bucket", {{"app", name}, {"mode", modeName}, {"le", bound}},
                      AsDouble(cumulative));
      }
      family.Sample("_sum", {{"app", name}, {"mode", modeName}},
                    AsDouble(histogram.SumNanoseconds) / 1e9);
      family.Sample("_count", {{"app", name}, {"mode", modeName}}, AsDouble(cumulative));
    }
  }
}

void TMetrics::WriteStanding(std::string& AText, const TLiveValues& ALive) const {
  // By application: the first one whose program the object runs, else the unlisted one.
  std::vector<std::array<std::int64_t, 2>> counts(FApps.size(), {0, 0});
  for (const TStandingState& state : ALive.Standing) {
    std::size_t app = 0;
    // The scan starts at 1 and stops at the first match. Paths are compared exactly, so a path
    // that matches no application stays in slot 0.
    for (std::size_t i = 1; i < FApps.size() && app == 0; ++i)
      if (FApps[i].Path == state.AppPath) app = i;
    ++counts[app][state.Busy ? 1 : 0];
  }
  TFamilyWriter family(AText, "porvane_standing_processes",
                       "Standing processes by application and state.", "gauge");
  for (std::size_t app = 0; app < FApps.size(); ++app) {
    family.Sample("", {{"app", FApps[app].Name}, {"state", "idle"}},
                  static_cast<double>(counts[app][0]));
    family.Sample("", {{"app", FApps[app].Name}, {"state", "executing"}},
                  static_cast<double>(counts[app][1]));
  }
}

void TMetrics::WriteCounts(std::string& AText, const TLiveValues& ALive) const {
  // A temporary writer suffices because each of these families has a single sample.
  TFamilyWriter(AText, "porvane_connections", "Live connections of the gateway's listener.",
                "gauge")
      .Sample("", {}, static_cast<double>(ALive.Connections));
  TFamilyWriter(AText, "porvane_single_shot_runs_total",
                "Single-shot program runs begun (started or tried).", "counter")
      .Sample("", {}, AsDouble(FSingleRuns.load(std::memory_order_relaxed)));
  TFamilyWriter(AText, "porvane_single_shot_running", "Single-shot programs running now.", "gauge")
      .Sample("", {}, static_cast<double>(FSingleRunning.load(std::memory_order_relaxed)));
  TFamilyWriter(AText, "porvane_transport_blocks", "Transport blocks in use.", "gauge")
      .Sample("", {}, static_cast<double>(FBlocks.load(std::memory_order_relaxed)));
  // All nine keys are written, even at zero.
  TFamilyWriter limits(AText, "porvane_limit_hits_total", "Limit hits by limit key.", "counter");
  for (std::size_t i = 0; i < kLimitKeys.size(); ++i)
    limits.Sample("", {{"limit", kLimitKeys[i]}},
                  AsDouble(FLimitHits[i].load(std::memory_order_relaxed)));
}

TMetrics& GatewayMetrics() {
  // A function-local static, so it is constructed on the first call; C++ makes that first
  // initialization thread-safe.
  static TMetrics metrics;
  return metrics;
}

std::uint16_t ReadMetricsPort(const TIniFile& AIniFile) {
  const std::int32_t port = AIniFile.ReadInteger("Settings", kMetricsPortKey, 0);
  // 0, which is also the default, means no listener and is not logged.
  if (port == 0) return 0;
  const std::string text = std::string(kMetricsPortKey) + " " + std::to_string(port);
  // For example, 70000 raises "Unsupported MetricsPort 70000: use a port from 1 to 65535, or 0 for
  // none".
  if (port < 0 || port > 65535)
    throw ESettingError("Unsupported " + text + ": use a port from 1 to 65535, or 0 for none");
  common::WriteLog(text);
  return static_cast<std::uint16_t>(port);
}

std::vector<TMetricsApp> MetricsAppsOf(const TIniFile& AIniFile) {
  std::vector<TMetricsApp> apps;
  for (const std::string& section : AIniFile.ReadSections()) {
    // The prefix is matched regardless of case, and the name must be longer than the prefix.
    // [APP_Shop] yields "Shop", while [app_] is skipped.
    if (section.size() <= 4 || !common::SameTextAscii(section.substr(0, 4), "app_")) continue;
    const std::string path = AIniFile.ReadString(section, "Path", "");
    if (!path.empty())
      apps.push_back({section.substr(4), common::NormalizePath(common::GetAppFolder() + path)});
  }
  return apps;
}

TLiveValues ReadLiveValues(const gw::http::TIdCustomTCPServer& AServer, const TProcessList* AList) {
  TLiveValues live;
  live.Connections = static_cast<std::int64_t>(AServer.ContextCount());
  // Without a list, only the connection count is reported.
  if (AList == nullptr) return live;
  for (const TAppObjectPtr& object : AList->Objects()) {
    if (object->Standing())
      live.Standing.push_back(
          {object->AppPath(), object->Executing() != 0 || object->ActiveQueryCount() != 0});
  }
  return live;
}

TMetricsListener::TMetricsListener(const TMetrics& AMetrics, TLiveSource ALive)
    : FMetrics(AMetrics), FLive(std::move(ALive)) {
  // The handler captures this; the destructor's Stop deactivates the server before any member
  // goes.
  FServer.OnCommandGet = [this](gw::http::TIdContext&, gw::http::TIdHTTPRequestInfo& ARequest,
                                gw::http::TIdHTTPResponseInfo& AResponse) {
    Answer(ARequest, AResponse);
  };
  // These limits are set before Start activates the server.
  FServer.SetMaxConnections(kListenerMaxConnections);
  FServer.SetMaxBodySize(kListenerMaxBodySize);
}

TMetricsListener::~TMetricsListener() { Stop(); }

void TMetricsListener::Start(std::uint16_t APort) {
  // Clearing first leaves exactly one binding, even when Start runs again.
  FServer.Bindings().Clear();
  FServer.Bindings().Add().SetBinding("127.0.0.1", APort, gw::http::kIdIPv4);
  FServer.SetActive(true);
}

void TMetricsListener::Stop() noexcept {
  try {
    FServer.SetActive(false);
  } catch (...) {
    // Deactivation itself raises nothing; only its lock could.
  }
}

std::uint16_t TMetricsListener::Port() {
  // Returns 0 while inactive, otherwise the port of the single binding.
  if (!FServer.Active() || FServer.Bindings().Count() == 0) return 0;
  return FServer.Bindings()[0].Port();
}

void TMetricsListener::Answer(const gw::http::TIdHTTPRequestInfo& ARequest,
                              gw::http::TIdHTTPResponseInfo& AResponse) const {
  // The URI must equal "/metrics" exactly; "/metrics/" gets the 404.
  if (ARequest.URI() != kMetricsPath) {
    AResponse.SetResponseNo(404);
    AResponse.SetContentType("text/plain; charset=utf-8");
    AResponse.SetContentText("Not found; the metrics are at /metrics\n");
    return;
  }
  // Only POST is refused; any other command falls through to the 200 answer.
  if (ARequest.CommandType() == gw::http::THTTPCommandType::hcPOST) {
    AResponse.SetResponseNo(405);
    AResponse.CustomHeaders().push_back("Allow: GET, HEAD");
    return;
  }
  AResponse.SetResponseNo(200);
  AResponse.SetCacheControl("no-cache");
  AResponse.SetContentType(std::string(kMetricsContentType));
  // Without a live source, the scrape reports zero connections and no standing processes.
  AResponse.SetContentText(FMetrics.Text(FLive ? FLive() : TLiveValues{}));
}

}  // namespace gw::gateway
