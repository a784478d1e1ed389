// The gateway end to end with standing programs: reuse, answers that end a program, a
// crash, many clients at once, a request ended from the controlling thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gateway/unMain.h"
#include "tests/gateway/AppTestSupport.h"
#include "tests/gateway/GatewayTestSupport.h"

namespace gw::gateway {
namespace {

// Children of this process (running, or ended and not yet reaped).
int ChildCount() {
  // Of all processes, only those whose parent is this test process count. That includes ended
  // children not yet reaped.
  const std::vector<TProcessStat> stats = ProcessStats();
  return static_cast<int>(
      std::count_if(stats.begin(), stats.end(),
                    [](const TProcessStat& AProcess) { return AProcess.Ppid == ::getpid(); }));
}

// The standing programs end by themselves once told to, and the reaper collects them.
bool WaitForNoChildren() {
  // This polls up to 500 times, 10 ms apart, which is about five seconds, before reporting
  // failure.
  for (int i = 0; i < 500; ++i) {
    if (ChildCount() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The account in db is the key. Two db=main requests share one process with the same id and a
// query count of 2, db=other gets a second one, and a request without db adds no process.
TEST_F(TGatewayTest, StandingProcessesAreReusedByTheirKey) {
  Start(Ini());
  const std::string first = Get("/secho?db=main&a=1").Body;
  EXPECT_EQ("a=1", first);
  ASSERT_EQ(1u, FGateway->ProcessList()->Objects().size());
  const int id = FGateway->ProcessList()->Objects()[0]->Id();
  EXPECT_EQ("b=2", Get("/secho?db=main&b=2").Body);
  ASSERT_EQ(1u, FGateway->ProcessList()->Objects().size());
  EXPECT_EQ(id, FGateway->ProcessList()->Objects()[0]->Id());
  EXPECT_EQ(2, FGateway->ProcessList()->Objects()[0]->TotalQueryCount());
  // Another account gets its own process; no account is served single-shot.
  EXPECT_EQ("c=3", Get("/secho?db=other&c=3").Body);
  EXPECT_EQ(2u, FGateway->ProcessList()->Objects().size());
  Get("/secho?d=4");
  EXPECT_EQ(2u, FGateway->ProcessList()->Objects().size());
}

TEST_F(TGatewayTest, TerminateAnswerEndsTheProcess) {
  Start(Ini());
  Get("/secho?db=main&a=1");
  EXPECT_EQ(1u, FGateway->ProcessList()->Objects().size());
  // The sample echoes terminate=1 and then ends, and the list drops it as soon as the answer is
  // back.
  EXPECT_EQ("terminate=1", Get("/secho?db=main&terminate=1").Body);
  EXPECT_EQ(0u, FGateway->ProcessList()->Objects().size());
}

TEST_F(TGatewayTest, PythonStandingSampleAnswers) {
  Start(Ini());
  // A percent-encoded UTF-8 letter goes through the Python standing sample and comes back intact
  // as text.
  EXPECT_EQ("a=Ж", Get("/pyecho?db=main&a=%D0%96").Text);
  EXPECT_EQ("b=2", Get("/pyecho?db=main&b=2").Body);
  EXPECT_EQ(1u, FGateway->ProcessList()->Objects().size());
}

TEST_F(TGatewayTest, CrashedStandingProgramIsReplaced) {
  Start(Ini());
  EXPECT_EQ("a=1", Get("/secho?db=main&a=1").Body);
  const int first = FGateway->ProcessList()->Objects().at(0)->Id();
  // The sample exits without answering, as a crash would.
  const THttpAnswer crash = Get("/secho?db=main&exit=1");
  EXPECT_EQ("HTTP/1.1 500 Internal Server Error", crash.StatusLine);
  EXPECT_EQ("The application process ended without an answer", crash.Body);
  EXPECT_EQ(0u, FGateway->ProcessList()->Objects().size());
  EXPECT_EQ("b=2", Get("/secho?db=main&b=2").Body);
  ASSERT_EQ(1u, FGateway->ProcessList()->Objects().size());
  EXPECT_NE(first, FGateway->ProcessList()->Objects()[0]->Id());
}

TEST_F(TGatewayTest, ConcurrentClientsGetTheirOwnAnswers) {
  Start(Ini());
  std::vector<std::future<std::pair<std::string, std::string>>> answers;
  for (int i = 0; i < 24; ++i) {
    // There are 24 clients spread over three applications and two accounts. echo answers with the
    // reserved fields, while the standing samples echo only x. Example i=4: 4%3=1 gives secho,
    // 4%2=0 gives db=k0, and the expected body is "x=v4".
    answers.push_back(std::async(std::launch::async, [this, i] {
      const std::string value = "v" + std::to_string(i);
      const char* app = i % 3 == 0 ? "echo" : (i % 3 == 1 ? "secho" : "pyecho");
      const std::string target =
          std::string("/") + app + "?db=k" + std::to_string(i % 2) + "&x=" + value;
      const std::string expected =
          i % 3 == 0 ? "db=k" + std::to_string(i % 2) + "|lang=|session=|x=" + value + "|"
                     : "x=" + value;
      return std::make_pair(expected, Get(target).Body);
    }));
  }
  for (auto& a : answers) {
    const auto [expected, body] = a.get();
    EXPECT_EQ(expected, body);
  }
  // The journal keeps at most 21 lines, so 24 requests cannot leave more.
  EXPECT_LE(FGateway->MessagesSnapshot().size(), 21u);
  // Once all answers are in, every listed object is standing and none is still serving a query.
  for (const auto& object : FGateway->ProcessList()->Objects()) {
    EXPECT_EQ(0, object->ActiveQueryCount());
    EXPECT_TRUE(object->Standing());
  }
  // After a close nothing is left: no block name, no process.
  FGateway->ProcessList()->TerminateAllWaiting();
  FGateway->Stop();
  for (const auto& entry : fs::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with("k0_") || name.starts_with("k1_")) << name;
  }
  EXPECT_TRUE(WaitForNoChildren()) << "a program of the gateway is still running";
}

TEST_F(TGatewayTest, TerminateSelectedEndsAnExecutingProcessAndItsRequestFails) {
  Start(Ini());
  Get("/secho?db=main&a=1");
  Get("/secho?db=other&a=1");
  ASSERT_EQ(2u, FGateway->ProcessList()->Objects().size());
  const TAppObjectPtr busy = FGateway->ProcessList()->Objects().at(0);
  auto slow = std::async(std::launch::async, [&] { return Get("/secho?db=main&sleep=5000"); });
  // This waits up to about a second for the busy process to report that it is executing, so the
  // termination hits it mid-request.
  for (int i = 0; i < 200 && busy->Executing() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Terminating the process ends the 5-second sleep early. The request gets a 500 with a fixed
  // message, and the list keeps only the other account's process.
  FGateway->ProcessList()->TerminateSelected({busy->Id()});
  const THttpAnswer answer = slow.get();  // at once, not after 5 s
  EXPECT_EQ("HTTP/1.1 500 Internal Server Error", answer.StatusLine);
  EXPECT_EQ("The application process was terminated", answer.Body);
  ASSERT_EQ(1u, FGateway->ProcessList()->Objects().size());
  EXPECT_NE(busy, FGateway->ProcessList()->Objects()[0]);
}

}  // namespace
}  // namespace gw::gateway
