// The gateway end to end at its limits: a program that does not answer, one that writes
// without end, more standing processes than allowed, a close while programs run, a block
// its program made smaller, a full /dev/shm. Each time the request gets its answer, the log
// one line, and the gateway keeps serving with no process or block left over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/cuMemoryMappedFiles.h"
#include "gateway/unMain.h"
#include "tests/gateway/AppTestSupport.h"
#include "tests/gateway/GatewayTestSupport.h"

namespace gw::gateway {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Accounts passed as db= start with FAccount ("lim" plus the process id), and so do the names of
// their transport blocks in /dev/shm. TearDown therefore checks, after the gateway is gone, that
// no child runs and that no block of this test is left.
class TGatewayLimitsTest : public TGatewayTest {
 protected:
  void SetUp() override {
    TGatewayTest::SetUp();
    FAccount = "lim" + std::to_string(::getpid());
  }
  void TearDown() override {
    TGatewayTest::TearDown();
    EXPECT_TRUE(WaitUntil(NoChildLeft)) << "a program of the gateway is still running";
    EXPECT_EQ(std::vector<std::string>{}, Blocks()) << "a block is left in /dev/shm";
  }

  // The standard configuration with a log, ASettings in [Settings], and the probes:
  // "cprobe" (single-shot) and "sprobe" (standing), each with its own lines AProbe.
  std::string LimitsIni(const std::string& ASettings, const std::string& ACProbe = "",
                        const std::string& ASProbe = "") {
    // ASettings lands in [Settings]. ACProbe and ASProbe follow Path inside their own sections, so
    // a probe's own limits go there. Standing=1 makes sprobe the standing program.
    return Ini("LogPath=" + RelativeToAppFolder(FFolder / "logs") + "\nAnsiCodePage=65001\n" +
               ASettings) +
           "[app_cprobe]\nPath=" + RelativeToAppFolder(CAPTURE_PROBE) + "\n" + ACProbe +
           "\n[app_sprobe]\nPath=" + RelativeToAppFolder(STANDING_PROBE) + "\nStanding=1\n" +
           ASProbe + "\n";
  }

  // The entries that start with APrefix.
  static std::vector<std::string> LogEntriesStartingWith(const std::string& APrefix) {
    std::vector<std::string> found;
    for (const auto& entry : LogEntries())
      if (entry.starts_with(APrefix)) found.push_back(entry);
    return found;
  }
  // The pid in a line "... pid <n> ended...".
  static pid_t PidIn(const std::string& ALine) {
    std::smatch match;
    // Gives 0 when the line has no " pid N ended".
    if (!std::regex_search(ALine, match, std::regex(" pid (\\d+) ended"))) return 0;
    return static_cast<pid_t>(std::stoi(match[1]));
  }
  // Block names of this test's accounts left in /dev/shm.
  std::vector<std::string> Blocks() const {
    std::vector<std::string> names;
    // Only names starting with FAccount count, so blocks of other processes or tests running at
    // the same time are ignored.
    for (const auto& entry : fs::directory_iterator("/dev/shm")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(FAccount)) names.push_back(name);
    }
    return names;
  }
  // Waits until AList holds ACount executing objects.
  bool WaitForExecuting(std::size_t ACount) {
    // Polls until the sum of Executing over a snapshot of the process list equals ACount. This
    // lets a test act only once its background requests are inside their programs.
    return WaitUntil([&] {
      std::size_t executing = 0;
      for (const auto& row : FGateway->ProcessList()->Snapshot()) executing += row.Executing;
      return executing == ACount;
    });
  }
  // The gateway still answers another request, and holds no process object.
  void ExpectServingAndNothingListed(const std::string& ALabel) {
    // echo is single-shot, so a count of 0 means no standing object is left over.
    EXPECT_EQ("db=|lang=|session=|a=1|", Get("/echo?a=1").Body) << ALabel;
    EXPECT_EQ(0u, FGateway->ProcessList()->Count()) << ALabel;
  }

  std::string FAccount;
};

// Start-up logs the four limits right after "I;AnsiCodePage 65001", in this order, and the test
// compares the four entries that follow it. MaxProcesses=$10 is hex and is logged as 16, and
// StopTimeout=0 stays 0.
TEST_F(TGatewayLimitsTest, StartUpLogsTheLimitsOfSettings) {
  const struct {
    std::string Settings;
    std::vector<std::string> Lines;
  } kCases[] = {
      {"", {"I;Timeout 0", "I;MaxOutputSize 16777216", "I;MaxProcesses 256", "I;StopTimeout 10"}},
      {"Timeout=30\nMaxOutputSize=1000\nMaxProcesses=$10\nStopTimeout=0\n",
       {"I;Timeout 30", "I;MaxOutputSize 1000", "I;MaxProcesses 16", "I;StopTimeout 0"}},
  };
  for (const auto& c : kCases) {
    Start(LimitsIni(c.Settings));
    const std::vector<std::string> entries = LogEntries();
    const auto codePage = std::find(entries.begin(), entries.end(), "I;AnsiCodePage 65001");
    ASSERT_NE(entries.end(), codePage) << c.Settings;
    EXPECT_EQ(c.Lines, std::vector<std::string>(codePage + 1, codePage + 5)) << c.Settings;
    FGateway.reset();
    gw::common::TLog::DestroyMajor();
  }
}

// Three programs hang in different ways under a 1 s limit. cprobe gets its limit from [Settings]
// and sprobe from its own line.
TEST_F(TGatewayLimitsTest, AProgramPastItsTimeoutIsEndedAndAnswered504) {
  // [Settings] gives cprobe its limit; sprobe has its own.
  Start(LimitsIni("Timeout=1\n", "", "Timeout=1\n"));
  const struct {
    std::string Target, App;
  } kCases[] = {
      {"/cprobe?hang", "capture_probe"},         // writes, then hangs with a child
      {"/cprobe?closed-hang", "capture_probe"},  // closes its output, then hangs
      {"/sprobe?db=" + FAccount + "&hang", "standing_probe"},
  };
  // The log is not cleared between cases, so lineCount grows by one each case, and each new
  // "E;Limit " line is the last one.
  std::size_t lineCount = 0;
  for (const auto& c : kCases) {
    const auto begin = TClock::now();
    const THttpAnswer answer = Get(c.Target);
    const auto took = TClock::now() - begin;
    std::cout << c.Target << " answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_EQ("HTTP/1.1 504 Gateway timeout", answer.StatusLine) << c.Target;
    // A timeout answer carries neither CORS nor Retry-After headers.
    EXPECT_EQ("Application " + c.App + " did not answer within 1 s", answer.Body) << c.Target;
    EXPECT_EQ(std::string::npos, answer.Headers.find("Access-Control-Allow-Origin")) << c.Target;
    EXPECT_EQ(std::string::npos, answer.Headers.find("Retry-After")) << c.Target;
    // At the limit, not after the SIGKILL that may follow.
    EXPECT_GE(took, 1s) << c.Target;
    EXPECT_LT(took, 3s) << c.Target;
    const auto lines = LogEntriesStartingWith("E;Limit ");
    ASSERT_EQ(++lineCount, lines.size()) << c.Target;
    EXPECT_TRUE(std::regex_match(lines.back(),
                                 std::regex("E;Limit Timeout 1 s: " + c.App + " pid \\d+ ended")))
        << lines.back();
    // Polled, because the process group and the block may go away only after the answer is sent.
    EXPECT_TRUE(WaitUntil([&] { return !GroupAlive(PidIn(lines.back())); })) << c.Target;
    EXPECT_TRUE(WaitUntil([&] { return Blocks().empty(); })) << c.Target;
    ExpectServingAndNothingListed(c.Target);
  }
}

// A crash still answers 200 with whatever was written, empty here, and adds one "ProcessEnded
// signal N" line. A normal exit with code 3 or 0 adds no line. The count is taken before each
// request because the log accumulates.
TEST_F(TGatewayLimitsTest, ASingleShotProgramKilledByASignalIsLogged) {
  // The answer is what the program wrote, as ever; the log tells a crash from an exit code.
  Start(LimitsIni(""));
  const struct {
    std::string Target, Body, Line;
  } kCases[] = {
      {"/cprobe?signal&11", "", "signal 11"}, {"/cprobe?signal&6", "", "signal 6"},
      {"/cprobe?signal&9", "", "signal 9"},   {"/cprobe?exit&3", "bye", ""},
      {"/cprobe?exit&0", "bye", ""},
  };
  for (const auto& c : kCases) {
    const std::size_t before = LogEntriesStartingWith("E;AppObject.").size();
    const THttpAnswer answer = Get(c.Target);
    EXPECT_EQ("HTTP/1.1 200 Processed", answer.StatusLine) << c.Target;
    EXPECT_EQ(c.Body, answer.Body) << c.Target;
    const auto lines = LogEntriesStartingWith("E;AppObject.");
    if (c.Line.empty()) {
      EXPECT_EQ(before, lines.size()) << c.Target;
      continue;
    }
    ASSERT_EQ(before + 1, lines.size()) << c.Target;
    EXPECT_TRUE(
        std::regex_match(lines.back(), std::regex("E;AppObject\\.\\d+\\.ProcessEnded " + c.Line)))
        << lines.back();
  }
  ExpectServingAndNothingListed("after the crashes");
}

// With one request past its 1 s limit, the whole log holds exactly one "E;" line, the limit's. The
// "I;Answered" line is the last entry, and it gives 504, the body's size as the client received
// it, at least 1000 ms, and the same pid as the limit line.
TEST_F(TGatewayLimitsTest, AStatusAnswerEndsWithItsAnsweredLineAndNoSecondError) {
  Start(LimitsIni("Timeout=1\n"));
  const THttpAnswer answer = Get("/cprobe?hang");
  ASSERT_EQ("HTTP/1.1 504 Gateway timeout", answer.StatusLine);
  const auto limits = LogEntriesStartingWith("E;Limit ");
  ASSERT_EQ(1u, limits.size());
  // The limit's line is the request's one error line; the last line names the program.
  EXPECT_EQ(1u, LogEntriesStartingWith("E;").size());
  const auto answered = LogEntriesStartingWith("I;Answered ");
  ASSERT_EQ(1u, answered.size());
  std::smatch match;
  ASSERT_TRUE(std::regex_match(answered[0], match,
                               std::regex("I;Answered 504, (\\d+) bytes, (\\d+) ms, "
                                          "single-shot pid (\\d+)")))
      << answered[0];
  EXPECT_EQ(std::to_string(answer.Body.size()), match[1].str());
  EXPECT_GE(std::stoi(match[2].str()), 1000);
  EXPECT_EQ(PidIn(limits[0]), std::stoi(match[3].str()));
  EXPECT_EQ(answered[0], LogEntries().back());
  EXPECT_TRUE(WaitUntil([&] { return !GroupAlive(PidIn(limits[0])); }));
}

// cprobe's own limit is 100000, and cflood, the same program, takes 200000 from [Settings], so
// both bodies and log lines name capture_probe. Only output larger than the limit fails:
// big&100000 fits while big&100001 gets 502. flood is cut at 200000.
TEST_F(TGatewayLimitsTest, ASingleShotAnswerPastMaxOutputSizeIsAnswered502) {
  // cprobe has its own limit; cflood, the same program, the one of [Settings].
  Start(LimitsIni("MaxOutputSize=200000\n", "MaxOutputSize=100000\n") +
        "[app_cflood]\nPath=" + RelativeToAppFolder(CAPTURE_PROBE) + "\n");
  const struct {
    std::string Target;
    std::int64_t Limit;  // 0: the answer fits
  } kCases[] = {
      {"/cprobe?big&100000", 0},      {"/cprobe?big&100001", 100000}, {"/cflood?big&200000", 0},
      {"/cflood?big&200001", 200000}, {"/cflood?flood", 200000},
  };
  std::size_t lineCount = 0;
  for (const auto& c : kCases) {
    const THttpAnswer answer = Get(c.Target);
    const auto lines = LogEntriesStartingWith("E;Limit ");
    if (c.Limit == 0) {
      EXPECT_EQ("HTTP/1.1 200 Processed", answer.StatusLine) << c.Target;
      // A body that fits is exactly its limit's size: 100000 for the cprobe target ending in
      // "100000", otherwise 200000.
      EXPECT_EQ(c.Target.ends_with("100000") ? 100000u : 200000u, answer.Body.size()) << c.Target;
      EXPECT_EQ(lineCount, lines.size()) << c.Target;
      continue;
    }
    const std::string limit = std::to_string(c.Limit);
    EXPECT_EQ("HTTP/1.1 502 Bad Gateway", answer.StatusLine) << c.Target;
    EXPECT_EQ("Application capture_probe answered with more than " + limit + " bytes", answer.Body)
        << c.Target;
    ASSERT_EQ(++lineCount, lines.size()) << c.Target;
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("E;Limit MaxOutputSize " + limit +
                                                          " bytes: capture_probe pid \\d+ ended")))
        << lines.back();
    EXPECT_TRUE(WaitUntil([&] { return !GroupAlive(PidIn(lines.back())); })) << c.Target;
    ExpectServingAndNothingListed(c.Target);
  }
}

// sprobe may run only one process, and each account suffix (a, b, c, d) needs a process of its
// own. b ends a's idle process, c ends b's the same way, and d finds c's process busy. That gives
// three MaxProcesses lines: two "to make room" and then the refusal.
TEST_F(TGatewayLimitsTest, AnApplicationAtItsProcessCapEndsItsLongestIdleOrRefuses) {
  Start(LimitsIni("", "", "MaxProcesses=1\nTimeout=1\n"));
  const std::string target = "/sprobe?db=" + FAccount;
  EXPECT_EQ("HTTP/1.1 200 Processed", Get(target + "a&x").StatusLine);
  // After the first request the list holds only this one object.
  const pid_t first = FGateway->ProcessList()->Objects().at(0)->ProcessId();
  // Another key needs a process of its own: the idle one makes room.
  EXPECT_EQ("HTTP/1.1 200 Processed", Get(target + "b&x").StatusLine);
  EXPECT_EQ((std::vector<std::string>{"E;Limit MaxProcesses 1 for standing_probe: standing_probe "
                                      "pid " +
                                      std::to_string(first) + " ended to make room"}),
            LogEntriesStartingWith("E;Limit "));
  EXPECT_TRUE(WaitUntil([&] { return !GroupAlive(first); }));
  ASSERT_EQ(1u, FGateway->ProcessList()->Count());

  // With the one process busy there is no room: 503 at once, with Retry-After.
  auto busy = std::async(std::launch::async, [&] { return Get(target + "c&hang"); });
  ASSERT_TRUE(WaitForExecuting(1));
  const THttpAnswer refused = Get(target + "d&x");
  EXPECT_EQ("HTTP/1.1 503 Service Unavailable", refused.StatusLine);
  EXPECT_EQ("Application standing_probe has reached its limit of 1 processes; try again later",
            refused.Body);
  EXPECT_NE(std::string::npos, refused.Headers.find("\r\nRetry-After: 1\r\n")) << refused.Raw;
  const auto lines = LogEntriesStartingWith("E;Limit MaxProcesses");
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("E;Limit MaxProcesses 1 for standing_probe: no idle process, request refused",
            lines[2]);
  EXPECT_EQ("HTTP/1.1 504 Gateway timeout", busy.get().StatusLine);
  ExpectServingAndNothingListed("after the busy one");
}

// A cap of 2 across all applications. The two secho accounts fill it, so sprobe's request ends the
// first-listed idle process, which is secho's.
TEST_F(TGatewayLimitsTest, TheTotalCapEndsTheLongestIdleProcessOfAnyApplication) {
  Start(LimitsIni("MaxProcesses=2\n"));
  EXPECT_EQ("x=1", Get("/secho?db=" + FAccount + "a&x=1").Body);
  EXPECT_EQ("x=2", Get("/secho?db=" + FAccount + "b&x=2").Body);
  // The first object listed is taken as the one idle longest.
  const pid_t oldest = FGateway->ProcessList()->Objects().at(0)->ProcessId();
  EXPECT_EQ("HTTP/1.1 200 Processed", Get("/sprobe?db=" + FAccount + "c&x").StatusLine);
  EXPECT_EQ((std::vector<std::string>{"E;Limit MaxProcesses 2 in total: echo_standing pid " +
                                      std::to_string(oldest) + " ended to make room"}),
            LogEntriesStartingWith("E;Limit "));
  EXPECT_TRUE(WaitUntil([&] { return !GroupAlive(oldest); }));
  EXPECT_EQ(2u, FGateway->ProcessList()->Count());
  // Single-shot requests do not count.
  EXPECT_EQ("db=|lang=|session=|a=1|", Get("/echo?a=1").Body);
}

// Two programs hang while Stop runs. Stop waits StopTimeout (1 s) before ending them, so the close
// takes between 1 and 3 s.
TEST_F(TGatewayLimitsTest, ACloseEndsTheProgramsStillRunningAfterStopTimeout) {
  Start(LimitsIni("StopTimeout=1\n"));
  auto single = std::async(std::launch::async, [&] { return Get("/cprobe?hang"); });
  auto standing =
      std::async(std::launch::async, [&] { return Get("/sprobe?db=" + FAccount + "&hang"); });
  ASSERT_TRUE(WaitForExecuting(2));
  const auto begin = TClock::now();
  FGateway->Stop();
  const auto took = TClock::now() - begin;
  std::cout << "the close took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  // Their clients lost the connection at the start of the close.
  EXPECT_EQ("", single.get().StatusLine);
  EXPECT_EQ("", standing.get().StatusLine);
  auto lines = LogEntriesStartingWith("E;Limit ");
  // The two programs can end in either order. After sorting, the capture_probe line comes before
  // the standing_probe line.
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(2u, lines.size());
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("E;Limit StopTimeout 1 s: capture_probe pid "
                                                    "\\d+ ended")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("E;Limit StopTimeout 1 s: standing_probe pid "
                                                    "\\d+ ended")))
      << lines[1];
  for (const auto& line : lines) EXPECT_TRUE(WaitUntil([&] { return !GroupAlive(PidIn(line)); }));
}

// The program shrinks its own block. "shrink" makes the gateway's access fault, while
// "shrink-page" leaves one page, where the gateway sees the size change. Either way the request
// gets 500 with that text, the log gets one TransportBlockFailed line, and the program is ended
// with its block removed.
TEST_F(TGatewayLimitsTest, ABlockMadeSmallerByItsProgramFailsTheRequestNotTheGateway) {
  Start(LimitsIni(""));
  const struct {
    const char* Request;
    const char* Error;
  } kCases[] = {
      {"shrink", "The transport block cannot be accessed"},       // the gateway's access faults
      {"shrink-page", "The transport block's size has changed"},  // answered in the page left
  };
  for (const auto& c : kCases) {
    const THttpAnswer answer = Get("/sprobe?db=" + FAccount + "&" + c.Request);
    EXPECT_EQ("HTTP/1.1 500 Internal Server Error", answer.StatusLine) << c.Request;
    EXPECT_EQ(c.Error, answer.Body) << c.Request;
    const auto lines = LogEntriesStartingWith("E;AppObject.");
    ASSERT_FALSE(lines.empty()) << c.Request;
    EXPECT_TRUE(std::regex_match(
        lines.back(),
        std::regex("E;AppObject\\.\\d+\\.TransportBlockFailed " + std::string(c.Error))))
        << lines.back();
    EXPECT_TRUE(WaitUntil(NoChildLeft)) << c.Request << ": the program was ended";
    EXPECT_TRUE(WaitUntil([&] { return Blocks().empty(); })) << c.Request;
    ExpectServingAndNothingListed(c.Request);
  }
}

TEST_F(TGatewayLimitsTest, AFullDevShmFailsTheRequestNotTheGateway) {
  Start(LimitsIni(""));
  {
    const TShmReserveFunction previous = SetShmReserveFunction([](int, off_t) { return ENOSPC; });
    const THttpAnswer answer = Get("/sprobe?db=" + FAccount + "&x");
    // Restored straight after the one request, so later requests reserve room normally.
    SetShmReserveFunction(previous);
    EXPECT_EQ("HTTP/1.1 500 Internal Server Error", answer.StatusLine);
    EXPECT_EQ("System Error.  Code: 28.\r\nNo space left on device", answer.Body);
  }
  // Reserving fails before any program starts, so no child and no block remain. The same request
  // then succeeds once room is back.
  EXPECT_TRUE(NoChildLeft()) << "no program was started";
  EXPECT_EQ(std::vector<std::string>{}, Blocks());
  ExpectServingAndNothingListed("full");
  const THttpAnswer answer = Get("/sprobe?db=" + FAccount + "&x");
  EXPECT_EQ("HTTP/1.1 200 Processed", answer.StatusLine) << "room again";
}

}  // namespace
}  // namespace gw::gateway
