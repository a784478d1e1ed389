// The metrics registry and its text: escaping, the families with one HELP and TYPE each,
// cumulative histogram buckets, the bounded application labels, the outcome of a status,
// and the answer charset setting. The text is read back with a strict parser of the format,
// whose own strictness is checked first.
#include "gateway/unMetrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "gateway/unAnswer.h"
#include "gateway/unLimits.h"
#include "tests/gateway/MetricsTextParser.h"

namespace gw::gateway {
namespace {

using namespace std::chrono_literals;
using test::FamilyNamed;
using test::ParseExposition;
using test::TLabels;

// Each case breaks one rule of the text format and must be refused with std::runtime_error; the
// closing parse then shows that a well-formed text with escapes and a histogram still reads back,
// so the refusals come from the rules and not from a parser that refuses everything.
TEST(MetricsTextParserTest, RefusesEveryBreachOfTheFormat) {
  // A valid counter family with HELP and TYPE but no samples, so most cases differ from a good
  // text by exactly one breach.
  const std::string head = "# HELP a_total A.\n# TYPE a_total counter\n";
  // A histogram header with no samples; the histogram cases supply bucket, _sum and _count lines
  // to break one histogram rule at a time.
  const std::string histogram = "# HELP h H.\n# TYPE h histogram\n";
  const struct {
    const char* Label;
    std::string Text;
  } kCases[] = {
      {"no final line feed", head + "a_total 1"},
      {"blank line", head + "\na_total 1\n"},
      {"other comment", head + "# note\na_total 1\n"},
      {"sample without HELP and TYPE", "a_total 1\n"},
      {"HELP twice", head + "# HELP a_total B.\na_total 1\n"},
      {"TYPE after samples", head + "a_total 1\n# TYPE a_total counter\n"},
      {"unknown type", "# HELP a A.\n# TYPE a meter\na 1\n"},
      {"family split", head + "a_total 1\n# HELP b B.\n# TYPE b gauge\nb 1\n" + head},
      {"sample of another family", head + "b_total 1\n"},
      {"invalid metric name", "# HELP 1a A.\n# TYPE 1a gauge\n1a 1\n"},
      {"invalid label name", head + "a_total{1x=\"v\"} 1\n"},
      {"reserved label name", head + "a_total{__x=\"v\"} 1\n"},
      {"unquoted label value", head + "a_total{x=v} 1\n"},
      {"invalid escape", head + "a_total{x=\"\\t\"} 1\n"},
      {"raw line feed in a value", head + "a_total{x=\"a\nb\"} 1\n"},
      {"label twice", head + "a_total{x=\"1\",x=\"2\"} 1\n"},
      {"series twice", head + "a_total{x=\"1\"} 1\na_total{x=\"1\"} 2\n"},
      {"timestamp", head + "a_total 1 1700000000\n"},
      {"invalid value", head + "a_total one\n"},
      {"negative counter", head + "a_total -1\n"},
      {"HELP with a bad escape", "# HELP a A\\q.\n# TYPE a gauge\na 1\n"},
      {"buckets not cumulative",
       histogram + "h_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n"},
      {"no +Inf bucket", histogram + "h_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n"},
      {"count differs", histogram + "h_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n"},
      {"le descending", histogram +
                            "h_bucket{le=\"2\"} 1\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 1\n"
                            "h_sum 1\nh_count 1\n"},
      {"no _sum", histogram + "h_bucket{le=\"+Inf\"} 1\nh_count 1\n"},
  };
  // The label streamed after the check names the breaking case when a text is wrongly accepted.
  for (const auto& c : kCases) EXPECT_THROW(ParseExposition(c.Text), std::runtime_error) << c.Label;

  // The label value holds the escapes for quote, backslash and line feed; the buckets rise from 1
  // to 2, and _count 2 equals the +Inf bucket, so both families are valid.
  const auto families =
      ParseExposition(head + "a_total{x=\"q\\\"\\\\\\n\"} 1.5\n" + histogram +
                      "h_bucket{le=\"0.5\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 3\nh_count 2\n");
  ASSERT_EQ(2u, families.size());
  // Value finds the sample by its labels and compares against the decoded value: q, a quote, a
  // backslash and a raw line feed.
  EXPECT_EQ(1.5, families[0].Value({{"x", "q\"\\\n"}}));
  // The suffix picks the h_count sample of the histogram family.
  EXPECT_EQ(2, families[1].Value({}, "_count"));
}

// Label values escape backslash, quote and line feed, while HELP text escapes only backslash and
// line feed; tab and non-ASCII text pass through both unchanged, as the rows show.
TEST(MetricsTextTest, EscapesAndNumbers) {
  const struct {
    std::string In, Label, Help;
  } kEscapes[] = {
      {"plain", "plain", "plain"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"tab\there", "tab\there", "tab\there"},
      {"€ 中文 ✓", "€ 中文 ✓", "€ 中文 ✓"},
      {"\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
  };
  for (const auto& c : kEscapes) {
    EXPECT_EQ(c.Label, EscapeLabelValue(c.In)) << c.In;
    EXPECT_EQ(c.Help, EscapeHelpText(c.In)) << c.In;
  }
  // The rows pin where the number format switches: 1e-9 is still plain decimals but 1e-10 takes
  // exponent form, 12345678901 is plain but 1e21 is not; the infinities print as +Inf and -Inf.
  const struct {
    double In;
    std::string Out;
  } kNumbers[] = {
      {0, "0"},
      {3, "3"},
      {0.0001, "0.0001"},
      {0.00025, "0.00025"},
      {1.5, "1.5"},
      {10, "10"},
      {12345678901.0, "12345678901"},
      {1e-9, "0.000000001"},
      {1e-10, "1e-10"},
      {1e21, "1e+21"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
  };
  for (const auto& c : kNumbers) EXPECT_EQ(c.Out, FormatSampleValue(c.In)) << c.Out;
}

// One observation gives the histogram a series; the test then checks that the eight families each
// appear once, in this fixed order, with their types.
TEST(MetricsTextTest, EveryFamilyOnceWithItsHelpAndTypeInOrder) {
  TMetrics metrics;
  metrics.Reset({{"echo", "/p/echo"}});
  metrics.ObserveDuration("echo", TRunMode::rmSingle, 1ms);
  const auto families = ParseExposition(metrics.Text({}));
  std::vector<std::pair<std::string, std::string>> kinds;
  for (const auto& family : families) kinds.emplace_back(family.Name, family.Type);
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                {"porvane_requests_total", "counter"},
                {"porvane_request_duration_seconds", "histogram"},
                {"porvane_standing_processes", "gauge"},
                {"porvane_connections", "gauge"},
                {"porvane_single_shot_runs_total", "counter"},
                {"porvane_single_shot_running", "gauge"},
                {"porvane_transport_blocks", "gauge"},
                {"porvane_limit_hits_total", "counter"},
            }),
            kinds);
  // Every family must carry a non-empty HELP line.
  for (const auto& family : families) EXPECT_FALSE(family.Help.empty()) << family.Name;
}

// Names match listed applications regardless of case, and the label keeps the first listed
// spelling: "echo" and "eCHO" both count as "Echo". Unlisted names, including the empty one and
// the prefix "ech", count under the empty app label.
TEST(MetricsTextTest, RequestsCountUnderTheListedNameOrTheUnlistedOne) {
  TMetrics metrics;
  // A name listed twice, in another case, is one application; label values are escaped.
  metrics.Reset({{"Echo", "/p/echo"}, {"ECHO", "/p/other"}, {"we\"ird\\app", "/p/w"}});
  const struct {
    std::string App;
    TRequestOutcome Outcome;
  } kRequests[] = {
      {"Echo", TRequestOutcome::roProcessed}, {"echo", TRequestOutcome::roProcessed},
      {"eCHO", TRequestOutcome::roTimeout},   {"we\"ird\\app", TRequestOutcome::roError},
      {"nope", TRequestOutcome::roRefused},   {"", TRequestOutcome::roRefused},
      {"nope2", TRequestOutcome::roLimit},    {"ech", TRequestOutcome::roRefused},
  };
  for (const auto& r : kRequests) metrics.CountRequest(r.App, r.Outcome);
  const auto family = FamilyNamed(ParseExposition(metrics.Text({})), "porvane_requests_total");
  // Three applications (the unlisted one first) with every outcome, zeros included.
  EXPECT_EQ(15u, family.Samples.size());
  const struct {
    std::string App, Outcome;
    double Count;
  } kExpected[] = {
      {"Echo", "processed", 2},     {"Echo", "timeout", 1}, {"Echo", "error", 0},
      {"we\"ird\\app", "error", 1}, {"", "refused", 3},     {"", "limit", 1},
      {"", "processed", 0},
  };
  // Echo processed is 2 from "Echo" and "echo"; the empty app refused is 3 from "nope", "" and
  // "ech"; unhit outcomes read 0.
  for (const auto& e : kExpected)
    EXPECT_EQ(e.Count, family.Value({{"app", e.App}, {"outcome", e.Outcome}}))
        << e.App << " " << e.Outcome;
  // Value gives NaN when no sample matches: an unlisted name never becomes a label value.
  EXPECT_TRUE(std::isnan(family.Value({{"app", "nope"}, {"outcome", "refused"}})));
}

// Bounds are inclusive: 50us and 100us fall in 0.0001 (2), 1ms reaches 0.001 (3), 1.1ms reaches
// 0.0025 (4), 3s reaches 5 (5), and 20s only reaches +Inf (6).
TEST(MetricsTextTest, DurationBucketsAreCumulativeWithInclusiveBounds) {
  TMetrics metrics;
  metrics.Reset({{"echo", "/p/echo"}});
  const std::chrono::nanoseconds kTimes[] = {50us, 100us, 1ms, 1100us, 3s, 20s};
  for (const auto took : kTimes) metrics.ObserveDuration("echo", TRunMode::rmStanding, took);
  // An unknown application is observed under the empty app label in single mode.
  metrics.ObserveDuration("unknown", TRunMode::rmSingle, 2ms);
  const auto family =
      FamilyNamed(ParseExposition(metrics.Text({})), "porvane_request_duration_seconds");
  const TLabels standing = {{"app", "echo"}, {"mode", "standing"}};
  const struct {
    std::string Le;
    double Count;
  } kBuckets[] = {{"0.0001", 2}, {"0.00025", 2}, {"0.001", 3}, {"0.0025", 4},
                  {"2.5", 4},    {"5", 5},       {"10", 5},    {"+Inf", 6}};
  // Each bucket sample carries the series labels plus le, so the lookup copies them and adds the
  // bound.
  for (const auto& b : kBuckets) {
    TLabels labels = standing;
    labels["le"] = b.Le;
    EXPECT_EQ(b.Count, family.Value(labels, "_bucket")) << b.Le;
  }
  EXPECT_EQ(6, family.Value(standing, "_count"));
  // The sum is 0.00005 + 0.0001 + 0.001 + 0.0011 + 3 + 20 = 23.00225 seconds.
  EXPECT_NEAR(23.00225, family.Value(standing, "_sum"), 1e-9);
  // 16 bounds and +Inf, _sum and _count, for each series that has an observation.
  EXPECT_EQ(2u * (17 + 2), family.Samples.size());
  EXPECT_EQ(1, family.Value({{"app", ""}, {"mode", "single"}}, "_count"));
  // No single-mode observation for echo, so that series is absent rather than zero.
  EXPECT_TRUE(std::isnan(family.Value({{"app", "echo"}, {"mode", "single"}}, "_count")));
}

// Engine limits count a hit per known key; MaxConnections, MaxBodySize and MaxHeaderSize also
// count an unlisted request with outcome limit, so that count climbs 0, 0, 1, 2, 3 and stays 3 for
// the unknown key, which counts nothing.
TEST(MetricsTextTest, GaugesAndLimitHits) {
  TMetrics metrics;
  // Two applications share one program path; per the checks below, standing processes of that path
  // go to the first one, "secho".
  metrics.Reset({{"secho", "/p/echo_standing"}, {"same", "/p/echo_standing"}, {"x", "/p/x"}});
  const struct {
    std::string Key;
    double Hits, UnlistedLimitRequests;  // after this engine limit
  } kEngineLimits[] = {
      {"ReadTimeout", 1, 0}, {"SendTimeout", 1, 0},   {"MaxConnections", 1, 1},
      {"MaxBodySize", 1, 2}, {"MaxHeaderSize", 1, 3}, {"NoSuchLimit", 0, 3},
  };
  for (const auto& c : kEngineLimits) {
    metrics.CountEngineLimit(c.Key);
    const auto families = ParseExposition(metrics.Text({}));
    const double hits = FamilyNamed(families, "porvane_limit_hits_total").Value({{"limit", c.Key}});
    // An unknown key has no series, so its NaN is read as zero hits.
    EXPECT_EQ(c.Hits, std::isnan(hits) ? 0 : hits) << c.Key;
    EXPECT_EQ(
        c.UnlistedLimitRequests,
        FamilyNamed(families, "porvane_requests_total").Value({{"app", ""}, {"outcome", "limit"}}))
        << c.Key;
  }
  metrics.CountLimitHit("Timeout");
  metrics.CountLimitHit("Timeout");
  metrics.CountLimitHit("MaxProcesses");
  // Two starts and one end leave 2 runs counted and 1 still running.
  metrics.BeginSingleRun();
  metrics.BeginSingleRun();
  metrics.EndSingleRun();
  metrics.AddBlock();

  // Each standing entry is a program path with whether it is executing: two idle and one executing
  // for echo_standing, and one executing for a path no application lists.
  TLiveValues live;
  live.Connections = 7;
  live.Standing = {{"/p/echo_standing", false},
                   {"/p/echo_standing", true},
                   {"/p/echo_standing", false},
                   {"/p/gone", true}};
  const auto families = ParseExposition(metrics.Text(live));
  const auto& limits = FamilyNamed(families, "porvane_limit_hits_total");
  // One sample per known limit key, unhit keys included as zeros.
  EXPECT_EQ(kLimitKeys.size(), limits.Samples.size());
  EXPECT_EQ(2, limits.Value({{"limit", "Timeout"}}));
  EXPECT_EQ(1, limits.Value({{"limit", "MaxProcesses"}}));
  EXPECT_EQ(0, limits.Value({{"limit", "StopTimeout"}}));
  EXPECT_EQ(7, FamilyNamed(families, "porvane_connections").Value({}));
  EXPECT_EQ(2, FamilyNamed(families, "porvane_single_shot_runs_total").Value({}));
  EXPECT_EQ(1, FamilyNamed(families, "porvane_single_shot_running").Value({}));
  EXPECT_EQ(1, FamilyNamed(families, "porvane_transport_blocks").Value({}));
  // The first application of a program takes its processes; an unknown program's go to "".
  const auto& standing = FamilyNamed(families, "porvane_standing_processes");
  const struct {
    std::string App, State;
    double Count;
  } kStanding[] = {{"secho", "idle", 2},  {"secho", "executing", 1}, {"same", "idle", 0},
                   {"x", "executing", 0}, {"", "executing", 1},      {"", "idle", 0}};
  for (const auto& s : kStanding)
    EXPECT_EQ(s.Count, standing.Value({{"app", s.App}, {"state", s.State}}))
        << s.App << " " << s.State;

  // A reset zeroes the counters; the gauges follow live objects and keep their values.
  metrics.Reset({});
  // Empty live values: the gauges read below come from the begin and add calls, not from the live
  // values.
  const auto after = ParseExposition(metrics.Text({}));
  EXPECT_EQ(0, FamilyNamed(after, "porvane_limit_hits_total").Value({{"limit", "Timeout"}}));
  EXPECT_EQ(0, FamilyNamed(after, "porvane_single_shot_runs_total").Value({}));
  EXPECT_EQ(
      0, FamilyNamed(after, "porvane_requests_total").Value({{"app", ""}, {"outcome", "limit"}}));
  EXPECT_EQ(1, FamilyNamed(after, "porvane_single_shot_running").Value({}));
  EXPECT_EQ(1, FamilyNamed(after, "porvane_transport_blocks").Value({}));
  // Pairs the BeginSingleRun and AddBlock still open from above.
  metrics.EndSingleRun();
  metrics.RemoveBlock();
}

// 504 maps to timeout; 502 and 413 map to limit; 503 maps to limit only with a Retry-After,
// otherwise to refused.
TEST(MetricsTextTest, OutcomeOfAStatusError) {
  const struct {
    int Status, RetryAfter;
    TRequestOutcome Outcome;
  } kCases[] = {
      {504, 0, TRequestOutcome::roTimeout}, {502, 0, TRequestOutcome::roLimit},
      {503, 1, TRequestOutcome::roLimit},   {503, 0, TRequestOutcome::roRefused},
      {413, 0, TRequestOutcome::roLimit},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.Outcome, OutcomeOfStatusError(c.Status, c.RetryAfter)) << c.Status;
}

// Empty or windows-1251 in any case gives the default type, utf-8 in any case gives the UTF-8
// type; near spellings such as utf8, cp1251 or a trailing semicolon are refused with
// ESettingError.
TEST(AnswerCharsetTest, WindowsDefaultUtf8OnRequestAnythingElseRefused) {
  const struct {
    std::string Value;
    // An empty content type marks a value that must be refused.
    std::string_view ContentType;  // empty: refused
  } kCases[] = {
      {"", kAnswerContentType},
      {"windows-1251", kAnswerContentType},
      {"WINDOWS-1251", kAnswerContentType},
      {"utf-8", kUtf8AnswerContentType},
      {"UTF-8", kUtf8AnswerContentType},
      {"Utf-8", kUtf8AnswerContentType},
      {"utf8", {}},
      {"koi8-r", {}},
      {"cp1251", {}},
      {"utf-8;", {}},
  };
  for (const auto& c : kCases) {
    if (!c.ContentType.empty()) {
      EXPECT_EQ(c.ContentType, AnswerContentTypeOf(c.Value)) << c.Value;
      continue;
    }
    try {
      (void)AnswerContentTypeOf(c.Value);
      // Reached only when the refused value did not throw.
      ADD_FAILURE() << c.Value << " was taken";
    } catch (const ESettingError& e) {
      // The message quotes the value exactly as given and names the two accepted ones.
      EXPECT_EQ("Unsupported AnswerCharset \"" + c.Value + "\": use windows-1251 or utf-8",
                e.Message());
    }
  }
}

}  // namespace
}  // namespace gw::gateway
