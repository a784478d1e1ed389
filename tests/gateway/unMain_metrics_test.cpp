// The gateway end to end with its metrics listener: off unless MetricsPort is set; when
// set, a scrape of /metrics on 127.0.0.1 is valid text of the format and counts what the
// gateway answered, its limits, its programs and blocks, while requests run and after; it
// stays readable with the gateway's own listener off, and goes with the gateway.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <string>
#include <vector>

#include "gateway/unMain.h"
#include "tests/gateway/AppTestSupport.h"
#include "tests/gateway/GatewayTestSupport.h"
#include "tests/gateway/MetricsTextParser.h"

namespace gw::gateway {
namespace {

using test::FamilyNamed;
using test::TLabels;
using test::TMetricFamily;

// A port that no socket holds now (the system's pick for a socket closed at once).
std::uint16_t FreePort() {
  // Binding to port 0 lets the kernel choose a free loopback port, and getsockname reads back
  // which one it chose. The descriptor closes on return, so the port is free only at that moment;
  // the tests count on nothing else taking it before the gateway binds it.
  const gw::common::TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("no free port");
  // The kernel reports sin_port in network byte order, and ntohs turns it into the plain number
  // that the settings take.
  return ntohs(address.sin_port);
}

// Builds on the shared gateway fixture. It adds a teardown check that no child program is left,
// and helpers that read the metrics listener and the log.
class TGatewayMetricsTest : public TGatewayTest {
 protected:
  void TearDown() override {
    // The base teardown runs first, so children are counted only after it. WaitUntil then gives
    // any ending program time to be reaped before the check fails.
    TGatewayTest::TearDown();
    EXPECT_TRUE(WaitUntil(NoChildLeft)) << "a program of the gateway is still running";
  }

  // The standard configuration with a log, ASettings in [Settings], and "cprobe".
  std::string MetricsIni(const std::string& ASettings) {
    // The log path, the code page and the caller's settings all go into Ini's [Settings]. The
    // cprobe section is appended after the whole text that Ini returns.
    return Ini("LogPath=" + RelativeToAppFolder(FFolder / "logs") + "\nAnsiCodePage=65001\n" +
               ASettings) +
           "[app_cprobe]\nPath=" + RelativeToAppFolder(CAPTURE_PROBE) + "\n";
  }
  // The raw request goes to the metrics port, not the gateway's FPort. A custom request line lets
  // the tests try methods and paths that the listener must refuse.
  THttpAnswer Scrape(const std::string& ARequestLine = "GET /metrics HTTP/1.1") {
    return SendRaw(FGateway->MetricsPort(), ARequestLine + "\r\nHost: localhost\r\n\r\n");
  }
  // The families of a scrape, read strictly.
  std::vector<TMetricFamily> Families() {
    // Each call makes a new scrape, so the values reflect the moment of the call. A status other
    // than 200 is recorded as a failure, but the body is still parsed.
    const THttpAnswer answer = Scrape();
    EXPECT_EQ("HTTP/1.1 200 OK", answer.StatusLine);
    return test::ParseExposition(answer.Body);
  }
  // This makes a fresh scrape on every call, so two Value calls in a row can see different states.
  double Value(std::string_view AFamily, const TLabels& ALabels, std::string_view ASuffix = "") {
    return FamilyNamed(Families(), AFamily).Value(ALabels, ASuffix);
  }
  // This scans every log entry and matches only at the start of a line.
  static bool HasEntryStartingWith(const std::string& APrefix) {
    for (const auto& entry : LogEntries())
      if (entry.starts_with(APrefix)) return true;
    return false;
  }
};

TEST_F(TGatewayMetricsTest, NoListenerAndNoLineWithoutMetricsPort) {
  // An absent key and MetricsPort=0 must both leave the port at 0 and log no MetricsPort line,
  // while ordinary requests are still served.
  for (const std::string settings : {"", "MetricsPort=0\n"}) {
    Start(MetricsIni(settings));
    EXPECT_EQ(0, FGateway->MetricsPort()) << settings;
    EXPECT_FALSE(HasEntryStartingWith("I;MetricsPort")) << settings;
    EXPECT_EQ("db=|lang=|session=|a=1|", Get("/echo?a=1").Body) << settings;
    // Destroying the gateway and then the major log lets the next Start begin a new log, so the
    // check above does not see the previous round's lines.
    FGateway.reset();
    gw::common::TLog::DestroyMajor();
  }
}

TEST_F(TGatewayMetricsTest, AScrapeCountsWhatTheGatewayAnswered) {
  const std::uint16_t port = FreePort();
  // Timeout=1 makes the hanging cprobe fail after about a second, which gives one timeout outcome
  // and one Timeout limit hit. MaxBodySize=100 makes the oversized post below hit the body limit.
  Start(MetricsIni("MetricsPort=" + std::to_string(port) + "\nTimeout=1\nMaxBodySize=100\n"));
  ASSERT_EQ(port, FGateway->MetricsPort());
  EXPECT_TRUE(HasEntryStartingWith("I;MetricsPort " + std::to_string(port)));
  // The process id makes the account name differ between runs that happen at the same time.
  const std::string account = "met" + std::to_string(::getpid());
  const struct {
    std::string Target;
    std::string StatusLine;
  } kRequests[] = {
      {"/echo?a=1", "HTTP/1.1 200 Processed"},  // processed, single
      {"/ECHO?a=2", "HTTP/1.1 200 Processed"},  // the same application in other letters
      {"/secho?db=" + account + "&x=1", "HTTP/1.1 200 Processed"},  // standing
      {"/secho?db=a/b&x=1", "HTTP/1.1 500 Internal Server Error"},  // error before a program
      {"/nope", "HTTP/1.1 200 Processed"},                          // refused, unlisted
      {"/", "HTTP/1.1 200 Processed"},                              // refused, empty
  };
  // Refusals still answer 200 Processed, so only the outcome counters tell them apart from
  // processed requests.
  for (const auto& r : kRequests) EXPECT_EQ(r.StatusLine, Get(r.Target).StatusLine) << r.Target;
  // Two bytes plus 99 make 101, one over MaxBodySize=100. The server answers 413 and counts a
  // limit outcome with no application.
  EXPECT_EQ("HTTP/1.1 413 Request Entity Too Long",
            Post("/echo", "a=" + std::string(99, 'x')).StatusLine);

  // While a single-shot program hangs and a standing one sleeps, both show as running.
  auto hanging = std::async(std::launch::async, [&] { return Get("/cprobe?hang"); });
  auto sleeping =
      std::async(std::launch::async, [&] { return Get("/secho?db=" + account + "&sleep=800"); });
  // Both conditions are read from one scrape, so they describe the same instant. Polling continues
  // until the hanging and the sleeping program show at the same time.
  EXPECT_TRUE(WaitUntil([&] {
    const auto families = Families();
    return FamilyNamed(families, "porvane_single_shot_running").Value({}) == 1 &&
           FamilyNamed(families, "porvane_standing_processes")
                   .Value({{"app", "secho"}, {"state", "executing"}}) == 1;
  }));
  // The 504 comes from Timeout=1. The sleeping standing request returns normally after its 800 ms.
  EXPECT_EQ("HTTP/1.1 504 Gateway timeout", hanging.get().StatusLine);
  EXPECT_EQ("HTTP/1.1 200 Processed", sleeping.get().StatusLine);

  // This last scrape is taken after both requests ended and is parsed once, so every check below
  // reads one consistent state.
  const THttpAnswer answer = Scrape();
  ASSERT_EQ("HTTP/1.1 200 OK", answer.StatusLine);
  // This is the content type of the text exposition format, version 0.0.4.
  EXPECT_NE(std::string::npos,
            answer.Headers.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"))
      << answer.Headers;
  const auto families = test::ParseExposition(answer.Body);
  const auto& requests = FamilyNamed(families, "porvane_requests_total");
  // Worked tally: echo processed 2 (/echo and /ECHO); secho processed 2 (the account request and
  // the sleeping one); secho error 1 (db=a/b); empty app refused 2 (/nope and /); limit 1 (the
  // 101-byte post); cprobe timeout 1. The zero rows check that a series exists even with no hits.
  const struct {
    std::string App, Outcome;
    double Count;
  } kCounts[] = {
      {"echo", "processed", 2}, {"secho", "processed", 2},  {"secho", "error", 1},
      {"", "refused", 2},       {"", "limit", 1},           {"cprobe", "timeout", 1},
      {"echo", "refused", 0},   {"pyecho", "processed", 0},
  };
  for (const auto& c : kCounts)
    EXPECT_EQ(c.Count, requests.Value({{"app", c.App}, {"outcome", c.Outcome}}))
        << c.App << " " << c.Outcome;
  // Four applications (and the unlisted one) with five outcomes: no series per client name.
  EXPECT_EQ(25u, requests.Samples.size());

  // For each app and mode, _count counts requests and _sum adds their seconds. One secho request
  // slept 800 ms, so its sum is at least 0.8, and cprobe ran until the one-second timeout.
  const auto& durations = FamilyNamed(families, "porvane_request_duration_seconds");
  EXPECT_EQ(2, durations.Value({{"app", "echo"}, {"mode", "single"}}, "_count"));
  EXPECT_EQ(2, durations.Value({{"app", "secho"}, {"mode", "standing"}}, "_count"));
  EXPECT_GE(durations.Value({{"app", "secho"}, {"mode", "standing"}}, "_sum"), 0.8);
  EXPECT_GE(durations.Value({{"app", "cprobe"}, {"mode", "single"}}, "_sum"), 1.0);

  const auto& limits = FamilyNamed(families, "porvane_limit_hits_total");
  // Every key in kLimitKeys must have a series. Only Timeout (the hanging cprobe) and MaxBodySize
  // (the 101-byte post) were hit, once each.
  for (const std::string_view key : kLimitKeys) {
    const double expected = key == "Timeout" || key == "MaxBodySize" ? 1 : 0;
    EXPECT_EQ(expected, limits.Value({{"limit", std::string(key)}})) << key;
  }
  // Three single-shot runs took place: the two echo requests and the cprobe. secho ran standing,
  // and the refused, failed and oversized requests started no program.
  EXPECT_EQ(3, FamilyNamed(families, "porvane_single_shot_runs_total").Value({}));
  EXPECT_EQ(0, FamilyNamed(families, "porvane_single_shot_running").Value({}));
  // The one standing secho process accounts for the single transport block.
  EXPECT_EQ(1, FamilyNamed(families, "porvane_transport_blocks").Value({}));
  const auto& standing = FamilyNamed(families, "porvane_standing_processes");
  // After both requests the standing process stays alive and counts as idle, not executing.
  EXPECT_EQ(1, standing.Value({{"app", "secho"}, {"state", "idle"}}));
  EXPECT_EQ(0, standing.Value({{"app", "secho"}, {"state", "executing"}}));
}

TEST_F(TGatewayMetricsTest, TheListenerServesOnlyMetricsAndOutlivesTheGatewaysListener) {
  Start(MetricsIni("MetricsPort=" + std::to_string(FreePort()) + "\n"));
  const std::uint16_t metricsPort = FGateway->MetricsPort();
  const struct {
    std::string RequestLine, StatusLine;
  } kCases[] = {
      {"GET /metrics HTTP/1.1", "HTTP/1.1 200 OK"},
      {"GET /metrics?x=1 HTTP/1.1", "HTTP/1.1 200 OK"},
      {"HEAD /metrics HTTP/1.1", "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1", "HTTP/1.1 404 Not Found"},
      {"GET /metricsx HTTP/1.1", "HTTP/1.1 404 Not Found"},
      {"GET /echo HTTP/1.1", "HTTP/1.1 404 Not Found"},
      {"POST /metrics HTTP/1.1", "HTTP/1.1 405 Method not allowed"},
  };
  // Only GET and HEAD on exactly /metrics are served, and a query string does not matter. Any
  // other path gives 404, and any other method gives 405.
  for (const auto& c : kCases)
    EXPECT_EQ(c.StatusLine, Scrape(c.RequestLine).StatusLine) << c.RequestLine;
  // HEAD gets the same status but no body.
  EXPECT_TRUE(Scrape("HEAD /metrics HTTP/1.1").Body.empty());
  // The scrapes were not counted as requests of the gateway.
  EXPECT_EQ(0, Value("porvane_requests_total", {{"app", ""}, {"outcome", "refused"}}));

  // A connection of the gateway's listener shows while it is open.
  {
    // This raw client on the gateway's own port never sends anything. While it stays open, the
    // connections gauge must read 1.
    gw::common::TUniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(FPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_TRUE(WaitUntil([&] { return Value("porvane_connections", {}) == 1; }));
  }
  // Leaving the block closes the descriptor, so the gauge must drop back to 0.
  EXPECT_TRUE(WaitUntil([&] { return Value("porvane_connections", {}) == 0; }));

  // With the gateway's listener off, a gateway request cannot connect, but the metrics listener
  // still answers.
  FGateway->HTTPServer().SetActive(false);
  EXPECT_THROW(Get("/echo"), std::runtime_error);
  EXPECT_EQ("HTTP/1.1 200 OK", Scrape().StatusLine);
  // Stop also closes the metrics listener, so connecting to its port now fails.
  FGateway->Stop();
  EXPECT_THROW(SendRaw(metricsPort, "GET /metrics HTTP/1.1\r\n\r\n"), std::runtime_error);
}

TEST_F(TGatewayMetricsTest, AnUnusableSettingStopsTheStartUpNamingItsKey) {
  // The port is bound and listening here, so a MetricsPort naming it must fail when the gateway
  // binds.
  const std::uint16_t busyPort = FreePort();
  const gw::common::TUniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(busyPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(holder.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::listen(holder.Get(), 1));
  const struct {
    std::string Settings, Message;
  } kCases[] = {
      {"MetricsPort=70000\n",
       "Unsupported MetricsPort 70000: use a port from 1 to 65535, or 0 "
       "for none"},
      {"MetricsPort=-1\n", "Unsupported MetricsPort -1: use a port from 1 to 65535, or 0 for none"},
      {"AnswerCharset=koi8-r\n", "Unsupported AnswerCharset \"koi8-r\": use windows-1251 or utf-8"},
      {"MetricsPort=" + std::to_string(busyPort) + "\n",
       "Could not bind socket. Address and port are already in use."},
  };
  // Each case must make Start throw. The message must name the setting and be equal after
  // TrimMessageEnd.
  for (const auto& c : kCases) {
    try {
      Start(MetricsIni(c.Settings));
      ADD_FAILURE() << c.Settings << " started";
    } catch (const std::exception& e) {
      EXPECT_EQ(c.Message, gw::common::TrimMessageEnd(e.what())) << c.Settings;
    }
    // The gateway's own listener did not start either.
    EXPECT_FALSE(FGateway->HTTPServer().Active()) << c.Settings;
    // Resetting the gateway and the major log before the next case gives every Start a new object
    // and a new log.
    FGateway.reset();
    gw::common::TLog::DestroyMajor();
  }
}

}  // namespace
}  // namespace gw::gateway
