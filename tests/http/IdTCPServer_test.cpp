// The TCP layer: activation and deactivation, one thread per connection, threads that wait
// for a next connection, and the errors that reach OnException.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/http/HttpTestHarness.h"

namespace gw::http::test {
namespace {

using namespace std::chrono_literals;

const std::string kGet = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";

// A gate that handlers wait at until the test opens it (bounded, so that a fault fails
// the test rather than hanging it).
class TGate {
 public:
  void Arrive() {
    std::unique_lock lock(FLock);
    ++FArrived;
    FChanged.notify_all();
    FChanged.wait_for(lock, 20s, [this] { return FOpen; });
  }
  bool WaitForArrivals(int ACount) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, 20s, [&] { return FArrived >= ACount; });
  }
  void Open() {
    const std::scoped_lock lock(FLock);
    FOpen = true;
    FChanged.notify_all();
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  int FArrived = 0;
  bool FOpen = false;
};

TEST(TIdTCPServerTest, ClientThatConnectsAndClosesIsOneGracefulClose) {
  THttpHarness harness;
  TTestClient(harness.Port()).Close();
  harness.WaitForExceptions(1);  // the connection may still wait in the backlog
  EXPECT_EQ(std::vector<std::string>{"EIdConnClosedGracefully: Connection Closed Gracefully."},
            harness.StopAndTakeExceptions());
}

TEST(TIdTCPServerTest, FiftyClientsAreServedAtOnce) {
  constexpr int kClients = 50;
  THttpHarness harness;
  TGate gate;
  std::atomic<int> inside{0}, most{0};
  harness.SetRespond([&](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& AResponse) {
    const int now = ++inside;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Every handler waits here until all fifty are inside: a server that ran handlers
    // one after another would never get there.
    gate.Arrive();
    --inside;
    AResponse.SetContentText("done");
  });
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kClients; ++i)
    answers.push_back(std::async(std::launch::async, [&] { return harness.Exchange(kGet); }));
  EXPECT_TRUE(gate.WaitForArrivals(kClients));
  gate.Open();
  for (auto& answer : answers) EXPECT_TRUE(answer.get().ends_with("\r\n\r\ndone"));
  EXPECT_EQ(kClients, most.load());
  EXPECT_TRUE(harness.StopAndTakeExceptions().empty());
}

TEST(TIdTCPServerTest, DeactivationWaitsForARunningHandlerAndLeavesNoThread) {
  const std::size_t threadsBefore = ProcessThreadCount();
  {
    THttpHarness harness;
    TGate gate;
    std::atomic<bool> handlerReturned{false};
    harness.SetRespond([&](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& AResponse) {
      gate.Arrive();
      AResponse.SetContentText("late");
      handlerReturned = true;
    });
    TTestClient client(harness.Port());
    client.Send(kGet);
    ASSERT_TRUE(gate.WaitForArrivals(1));

    auto deactivation = std::async(std::launch::async, [&] {
      harness.Server().SetActive(false);
      return handlerReturned.load();
    });
    // The client's connection is cut at once; it gets no answer.
    EXPECT_EQ("", client.ReceiveAll());
    EXPECT_EQ(std::future_status::timeout, deactivation.wait_for(200ms));
    gate.Open();
    EXPECT_TRUE(deactivation.get()) << "deactivation returned before the handler";
    EXPECT_FALSE(harness.Server().Active());
    EXPECT_EQ(0u, harness.Server().ContextCount());
    EXPECT_EQ(0u, harness.Server().ThreadCount());
  }
  EXPECT_EQ(threadsBefore, ProcessThreadCount());
}

TEST(TIdTCPServerTest, DeactivationEndsIdleConnectionsAtOnce) {
  const std::size_t threadsBefore = ProcessThreadCount();
  THttpHarness harness;
  std::vector<std::unique_ptr<TTestClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<TTestClient>(harness.Port()));
    clients.back()->Send("GET /x HTTP/1.1\r\n");  // and never the rest
  }
  // Every connection is listed before the deactivation runs.
  for (int i = 0; i < 2000 && harness.Server().ContextCount() < 5; ++i)
    std::this_thread::sleep_for(1ms);
  const auto exceptions = harness.StopAndTakeExceptions();
  EXPECT_EQ(5u, exceptions.size());
  for (const std::string& e : exceptions)
    EXPECT_EQ("EIdConnClosedGracefully: Connection Closed Gracefully.", e);
  for (auto& client : clients) EXPECT_EQ("", client->ReceiveAll());
  EXPECT_EQ(threadsBefore, ProcessThreadCount());
}

// True when a connection to APort is refused, trying for a bounded time.
bool ConnectionsAreRefused(std::uint16_t APort) {
  for (int i = 0; i < 2000; ++i) {
    try {
      TTestClient client(APort);
    } catch (const gw::common::EOSError&) {
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(TIdTCPServerTest, DeactivationRefusesNewClientsAtOnceWhileAHandlerRuns) {
  THttpHarness harness;
  TGate gate;
  harness.SetRespond([&](TIdHTTPRequestInfo&, TIdHTTPResponseInfo&) { gate.Arrive(); });
  const std::uint16_t port = harness.Port();
  TTestClient client(port);
  client.Send(kGet);
  ASSERT_TRUE(gate.WaitForArrivals(1));
  auto deactivation = std::async(std::launch::async, [&] { harness.Server().SetActive(false); });
  // The handler still runs, so deactivation has not returned, yet nobody listens any more.
  EXPECT_TRUE(ConnectionsAreRefused(port));
  EXPECT_EQ(std::future_status::timeout, deactivation.wait_for(0ms));
  gate.Open();
  deactivation.get();
  EXPECT_EQ(0u, harness.Server().ThreadCount());
}

TEST(TIdTCPServerTest, DeactivationEndsTheThreadWaitingInAccept) {
  const std::size_t threadsBefore = ProcessThreadCount();
  THttpHarness harness;
  // Once the connections have ended, only the listener is left, waiting in accept.
  for (int i = 0; i < 3; ++i) EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(harness.Exchange(kGet)));
  for (int i = 0; i < 2000 && harness.Server().ThreadCount() > 1; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(1u, harness.Server().ThreadCount());
  harness.Server().SetActive(false);
  EXPECT_EQ(0u, harness.Server().ThreadCount());
  EXPECT_EQ(threadsBefore, ProcessThreadCount());
  EXPECT_TRUE(ConnectionsAreRefused(harness.Port()));
  EXPECT_TRUE(harness.StopAndTakeExceptions().empty());
}

TEST(TIdTCPServerTest, ReactivationListensOnTheSamePort) {
  const std::size_t threadsBefore = ProcessThreadCount();
  THttpHarness harness;
  const std::uint16_t port = harness.Port();
  for (int round = 0; round < 4; ++round) {
    EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(harness.Exchange(kGet))) << round;
    harness.Server().SetActive(false);
    EXPECT_FALSE(harness.Server().Active());
    harness.Server().SetActive(true);
    EXPECT_TRUE(harness.Server().Active());
    EXPECT_EQ(port, harness.Port()) << round;
    ASSERT_EQ(1u, harness.Server().Bindings().Count());
  }
  EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(harness.Exchange(kGet)));
  harness.Server().SetActive(false);
  EXPECT_EQ(threadsBefore, ProcessThreadCount());
}

TEST(TIdTCPServerTest, SettingActiveToItsValueDoesNothing) {
  THttpHarness harness;
  harness.Server().SetActive(true);
  EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(harness.Exchange(kGet)));
  harness.Server().SetActive(false);
  harness.Server().SetActive(false);
  EXPECT_FALSE(harness.Server().Active());
}

TEST(TIdTCPServerTest, PortInUseCannotBeBound) {
  THttpHarness first;
  TIdHTTPServer second;
  second.SetDefaultPort(first.Port());
  second.Bindings().Add().SetBinding("127.0.0.1", first.Port());
  try {
    second.SetActive(true);
    FAIL() << "activation succeeded on a port in use";
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_STREQ("EIdCouldNotBindSocket", e.ClassName());
    EXPECT_STREQ("Could not bind socket. Address and port are already in use.", e.what());
  }
  EXPECT_FALSE(second.Active());
  EXPECT_FALSE(second.Bindings()[0].HandleAllocated());
  EXPECT_EQ(0u, second.ThreadCount());
  // The failed server can be bound elsewhere afterwards, and the first still serves.
  second.Bindings()[0].SetPort(0);
  second.SetActive(true);
  EXPECT_TRUE(second.Active());
  EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(first.Exchange(kGet)));
}

TEST(TIdTCPServerTest, SecondBindingFailureClosesTheFirst) {
  THttpHarness first;
  TIdHTTPServer server;
  server.Bindings().Add().SetBinding("127.0.0.1", 0);
  server.Bindings().Add().SetBinding("127.0.0.1", first.Port());
  EXPECT_THROW(server.SetActive(true), EIdCouldNotBindSocket);
  EXPECT_FALSE(server.Active());
  EXPECT_FALSE(server.Bindings()[0].HandleAllocated());
  EXPECT_FALSE(server.Bindings()[1].HandleAllocated());
}

TEST(TIdTCPServerTest, EmptyBindingsListenOnTheDefaultPort) {
  // Find a free port, then let the server fill in its bindings.
  std::uint16_t port;
  {
    THttpHarness probe;
    port = probe.Port();
  }
  TIdHTTPServer server;
  server.SetDefaultPort(port);
  server.SetActive(true);
  ASSERT_GE(server.Bindings().Count(), 1u);
  EXPECT_EQ("0.0.0.0", server.Bindings()[0].IP());
  EXPECT_EQ(port, server.Bindings()[0].Port());
  TTestClient client(port);
  client.Send(kGet);
  EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(client.ReceiveAll()));
}

TEST(TIdTCPServerTest, DestroyingAnActiveServerStopsEverything) {
  const std::size_t threadsBefore = ProcessThreadCount();
  std::unique_ptr<TTestClient> client;
  {
    TIdHTTPServer server;
    server.Bindings().Add().SetBinding("127.0.0.1", 0);
    server.SetActive(true);
    client = std::make_unique<TTestClient>(server.Bindings()[0].Port());
    client->Send("GET /");
    for (int i = 0; i < 2000 && server.ContextCount() < 1; ++i) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(threadsBefore, ProcessThreadCount());
  EXPECT_EQ("", client->ReceiveAll());
}

// A server whose finished threads wait long for a next connection, at most AMaxIdle at
// once, so that the tests see them waiting rather than timing out.
THttpHarness::TConfigure LongIdle(std::size_t AMaxIdle) {
  return [AMaxIdle](TIdHTTPServer& AServer) {
    AServer.SetMaxIdleThreads(AMaxIdle);
    AServer.SetIdleThreadTime(60s);
  };
}

// True once ACondition holds, trying for a bounded time.
bool Eventually(const std::function<bool()>& ACondition) {
  for (int i = 0; i < 10000; ++i) {
    if (ACondition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Runs AClients requests at once, each held in the handler until all have arrived, so that
// each has a thread of its own.
void ServeAtOnce(THttpHarness& AHarness, int AClients) {
  TGate gate;
  AHarness.SetRespond([&](TIdHTTPRequestInfo&, TIdHTTPResponseInfo&) { gate.Arrive(); });
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < AClients; ++i)
    answers.push_back(std::async(std::launch::async, [&] { return AHarness.Exchange(kGet); }));
  EXPECT_TRUE(gate.WaitForArrivals(AClients));
  gate.Open();
  for (auto& answer : answers) EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(answer.get()));
  AHarness.SetRespond({});
}

// The first thread, taking the first connection, starts a second to wait in its place;
// from then on those two serve every connection (whichever waited longer takes the next),
// and no further thread is made.
TEST(TIdTCPServerTest, ThreadsThatFinishedTheirConnectionsServeTheNextOnes) {
  constexpr int kSequential = 6;
  THttpHarness harness(LongIdle(4));
  std::mutex lock;
  std::vector<pid_t> threads;
  harness.SetRespond([&](TIdHTTPRequestInfo&, TIdHTTPResponseInfo&) {
    const std::scoped_lock guard(lock);
    threads.push_back(::gettid());
  });
  for (int i = 0; i < kSequential; ++i) {
    ASSERT_EQ("HTTP/1.1 200 OK", StatusLineOf(harness.Exchange(kGet))) << i;
    // The thread has closed the connection and waits again beside the other one.
    ASSERT_TRUE(Eventually([&] { return harness.Server().IdleThreadCount() == 1; })) << i;
  }
  const std::scoped_lock guard(lock);
  ASSERT_EQ(static_cast<std::size_t>(kSequential), threads.size());
  const std::set<pid_t> distinct(threads.begin(), threads.end());
  EXPECT_LE(distinct.size(), 2u);
  EXPECT_EQ(0u, distinct.count(::gettid()));
  EXPECT_EQ(2u, harness.Server().StartedThreadCount());
  EXPECT_EQ(2u, harness.Server().ThreadCount());
  EXPECT_EQ(0u, harness.Server().ContextCount());
  EXPECT_TRUE(harness.StopAndTakeExceptions().empty());
}

TEST(TIdTCPServerTest, DeactivationWakesAndEndsTheIdleThreads) {
  constexpr int kClients = 5;
  const std::size_t threadsBefore = ProcessThreadCount();
  THttpHarness harness(LongIdle(kClients));
  ServeAtOnce(harness, kClients);
  ASSERT_TRUE(Eventually([&] { return harness.Server().IdleThreadCount() == kClients; }));
  EXPECT_EQ(1u + kClients, harness.Server().ThreadCount());
  // They would wait a minute; deactivation must not.
  auto deactivation = std::async(std::launch::async, [&] { harness.Server().SetActive(false); });
  ASSERT_EQ(std::future_status::ready, deactivation.wait_for(20s));
  EXPECT_EQ(0u, harness.Server().ThreadCount());
  EXPECT_EQ(0u, harness.Server().IdleThreadCount());
  EXPECT_EQ(threadsBefore, ProcessThreadCount());
  // A second life starts without idle threads and gets them again.
  harness.Server().SetActive(true);
  EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(harness.Exchange(kGet)));
  EXPECT_TRUE(Eventually([&] { return harness.Server().IdleThreadCount() == 1; }));
  harness.Server().SetActive(false);
  EXPECT_EQ(threadsBefore, ProcessThreadCount());
  EXPECT_TRUE(harness.StopAndTakeExceptions().empty());
}

TEST(TIdTCPServerTest, IdleThreadsStayWithinTheirBound) {
  constexpr std::size_t kMaxIdle = 2;
  constexpr int kSequential = 50;
  const std::size_t threadsBefore = ProcessThreadCount();
  THttpHarness harness(LongIdle(kMaxIdle));
  // Five threads finish together: two stay and wait, the others end at once.
  ServeAtOnce(harness, 5);
  ASSERT_TRUE(Eventually([&] { return harness.Server().ThreadCount() == 1 + kMaxIdle; }));
  EXPECT_EQ(kMaxIdle, harness.Server().IdleThreadCount());
  // One connection after another: the waiting threads serve them.
  const std::size_t started = harness.Server().StartedThreadCount();
  for (int i = 0; i < kSequential; ++i)
    ASSERT_EQ("HTTP/1.1 200 OK", StatusLineOf(harness.Exchange(kGet))) << i;
  EXPECT_LT(harness.Server().StartedThreadCount() - started, kSequential / 2u);
  EXPECT_TRUE(Eventually([&] { return harness.Server().ThreadCount() <= 1 + kMaxIdle; }));
  harness.Server().SetActive(false);
  EXPECT_EQ(threadsBefore, ProcessThreadCount());
  EXPECT_TRUE(harness.StopAndTakeExceptions().empty());
}

TEST(TIdTCPServerTest, NoIdleThreadsMeansANewThreadForEveryConnection) {
  THttpHarness harness([](TIdHTTPServer& AServer) { AServer.SetMaxIdleThreads(0); });
  for (int i = 0; i < 3; ++i) EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(harness.Exchange(kGet)));
  EXPECT_TRUE(Eventually([&] { return harness.Server().ThreadCount() == 1; }));
  EXPECT_EQ(0u, harness.Server().IdleThreadCount());
  EXPECT_EQ(4u, harness.Server().StartedThreadCount());
}

// With DeferAccept a connection that has sent nothing stays with the system: no thread
// takes it (and none waits on its first read) until its request comes.
TEST(TIdTCPServerTest, DeferAcceptTakesAConnectionWhenItsFirstDataComes) {
  const struct {
    std::chrono::seconds Defer;
    std::size_t SilentContexts;  // connections a thread has taken while the client is silent
  } kCases[] = {{0s, 1}, {60s, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Defer.count());
    THttpHarness harness([&](TIdHTTPServer& AServer) { AServer.SetDeferAccept(c.Defer); });
    TTestClient client(harness.Port());
    if (c.SilentContexts > 0) {
      EXPECT_TRUE(Eventually([&] { return harness.Server().ContextCount() == 1; }));
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(0u, harness.Server().ContextCount());
    }
    client.Send(kGet);
    EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(client.ReceiveAll()));
    EXPECT_EQ(1u, harness.Requests().size());
    EXPECT_TRUE(harness.StopAndTakeExceptions().empty());
  }
}

TEST(TIdTCPServerTest, ErrorsThatAreNoStdExceptionReachOnExceptionWithoutAnObject) {
  THttpHarness harness;
  harness.SetRespond([](TIdHTTPRequestInfo&, TIdHTTPResponseInfo&) { throw 42; });
  EXPECT_EQ("", harness.Exchange(kGet));
  EXPECT_EQ(std::vector<std::string>{"(none)"}, harness.StopAndTakeExceptions());
}

TEST(TIdTCPServerTest, ConnectionsBeyondMaxConnectionsAreClosedAtOnce) {
  THttpHarness harness;
  harness.Server().SetActive(false);
  harness.Server().SetMaxConnections(1);
  harness.Server().SetActive(true);
  TTestClient first(harness.Port());
  first.Send("GET /x HTTP/1.1\r\n");
  for (int i = 0; i < 2000 && harness.Server().ContextCount() < 1; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ("HTTP/1.1 503 Service Unavailable", StatusLineOf(harness.Exchange(kGet)));
  first.Send("Host: h\r\n\r\n");
  EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(first.ReceiveAll()));
  EXPECT_EQ(1u, harness.Requests().size());
  EXPECT_TRUE(harness.StopAndTakeExceptions().empty());
}

TEST(TIdTCPServerTest, BodiesOfEverySizeFollowTheirHeader) {
  // The header waits for the body so that both leave in one write; a body that never
  // comes (an empty stream) or one too large to join it must not cost the header.
  struct TCase {
    std::size_t Size;
    bool Stream;
  };
  const TCase cases[] = {{0, true}, {10, true}, {70000, true}, {10, false}, {100000, false}};
  for (const TCase& c : cases) {
    THttpHarness harness;
    const std::string body(c.Size, 'b');
    harness.SetRespond([&](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& AResponse) {
      if (c.Stream)
        AResponse.SetContentStream(std::make_unique<std::istringstream>(body));
      else
        AResponse.SetContentText(body);
    });
    const std::string answer = harness.Exchange(kGet);
    const std::size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, end) << c.Size << " " << c.Stream;
    EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(answer)) << c.Size << " " << c.Stream;
    EXPECT_NE(std::string::npos, answer.find("Content-Length: " + std::to_string(c.Size) + "\r\n"))
        << c.Size << " " << c.Stream;
    EXPECT_TRUE(answer.substr(end + 4) == body) << c.Size << " " << c.Stream;
  }
}

TEST(TIdTCPServerTest, ContextGivesThePeerAddress) {
  TIdHTTPServer server;
  std::string seen;
  server.OnCommandGet = [&seen](TIdContext& AContext, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&) {
    seen = AContext.RemoteIP() + " " + AContext.Binding()->IP();
  };
  server.Bindings().Add().SetBinding("127.0.0.1", 0);
  server.SetActive(true);
  TTestClient client(server.Bindings()[0].Port());
  client.Send(kGet);
  client.ReceiveAll();
  server.SetActive(false);
  EXPECT_EQ("127.0.0.1 127.0.0.1", seen);
}

}  // namespace
}  // namespace gw::http::test
