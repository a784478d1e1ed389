// The optional wake-up on the block's state word, from the side of the application
// programs' library: a program sleeping in porvane::Serve is woken by the gateway's
// FUTEX_WAKE, the library's answer wakes a gateway sleeping in FUTEX_WAIT, and a gateway
// that never wakes is served all the same.
//
// The test plays the gateway with the gateway's own block class, on a mapping of its own,
// with its own futex calls and plain state stores (no wake unless the test makes one).
// The program's mapping lies at another address, so only a shared futex on both sides
// meets: a private one on either side fails these tests.
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "gateway/unWebMMF.h"
#include "porvane_app.h"
#include "tests/gateway/FutexProbe.h"
#include "tests/gateway/ShmTestNames.h"

namespace gw::gateway {
namespace {

using namespace std::chrono_literals;
using porvane::TAnswer;
using porvane::TRequest;
using porvane::TServeEnd;
using test::SleepsInSharedFutex;
using TClock = std::chrono::steady_clock;
using TServer = TWebMMFServerState;
using TExecutor = TWebMMFExecutorState;

// Only a guard against a hanging test, never a measure of speed.
constexpr auto kPatience = 20s;
// A wake-up takes microseconds; this bound only has to stay far below the waits that
// would end the same call without one (a 10 s wait of the program, a 2 s one of the
// gateway), and far above what a busy machine adds.
constexpr auto kWokenWithin = 200ms;

template <typename TCondition>
bool WaitUntil(TCondition ACondition) {
  const auto deadline = TClock::now() + kPatience;
  while (!ACondition()) {
    if (TClock::now() > deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Places a whole request and wakes from inside the library's test hook, that is between
// the serving loop's two reads of the state bytes, once armed: the look then reads the
// previous answer's state, and only a wait on the word as it was before the look notices
// the change. Armed by the test's thread, run on the serving thread.
struct THookedRequest {
  static inline std::function<void()> Place;
  static inline std::atomic<bool> Armed{false};
  static inline std::atomic<TClock::rep> PlacedAt{0};

  static void Hook() {
    if (!Armed.exchange(false)) return;
    Place();
    PlacedAt = TClock::now().time_since_epoch().count();
  }
};

class TSdkWakeTest : public ::testing::Test {
 protected:
  TSdkWakeTest() : FBlock(FNames.New()) {}
  ~TSdkWakeTest() override {
    THookedRequest::Armed = false;  // a request placed now would undo the termination
    StopServing();
    porvane::internal::BetweenStateReadsTestHook = nullptr;  // no Serve runs any more
  }

  // Serves FBlock with AHandler on a thread of its own, whose id FServingThread gets.
  void StartServing(porvane::THandler AHandler, porvane::TServeOptions AOptions = {}) {
    FLaunch.Standing = true;
    FLaunch.MemoryMappedFile = FBlock.Name();
    FServed = std::async(std::launch::async, [this, AHandler, AOptions] {
      FServingThread = ::gettid();
      porvane::TTransportBlock block(FBlock.Name());
      return porvane::Serve(block, FLaunch, AHandler, AOptions);
    });
  }
  // Tells the program to end, wakes it and waits for it.
  void StopServing() {
    if (!FServed.valid()) return;
    Store(kWebMMFServerStateOffset, TServer::wssNeedTerminate);
    Store(kWebMMFExecutorStateOffset, TExecutor::wesWaitForQuery);
    Wake();
    FServed.wait();
  }

  // A state byte as the gateway stores it, without a wake-up.
  template <typename TState>
  void Store(std::size_t AOffset, TState AState) {
    std::atomic_ref<std::uint8_t>(FBlock.Memory()[AOffset])
        .store(static_cast<std::uint8_t>(AState), std::memory_order_release);
  }
  // The gateway's four steps of placing a request, without a wake-up.
  void Place(const std::string& AText) {
    Store(kWebMMFServerStateOffset, TServer::wssWorking);
    Store(kWebMMFExecutorStateOffset, TExecutor::wesWaitForQuery);
    FBlock.SetText(AText);
    Store(kWebMMFServerStateOffset, TServer::wssWaitForResult);
  }

  std::uint32_t Word() {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(FBlock.Memory()))
        .load(std::memory_order_acquire);
  }
  long Futex(int AOperation, std::uint32_t AValue, const timespec* ATimeout) {
    return ::syscall(SYS_futex, FBlock.Memory(), AOperation, AValue, ATimeout, nullptr, 0);
  }
  void Wake() { (void)Futex(FUTEX_WAKE, INT_MAX, nullptr); }

  // The answer once a final executor state is there (or "(no answer)" after kPatience).
  std::pair<TExecutor, std::string> WaitForAnswer() {
    const bool answered = WaitUntil([this] {
      const TExecutor state = FBlock.ExecutorState();
      return state == TExecutor::wesReady || state == TExecutor::wesFatalError ||
             state == TExecutor::wesNeedTerminate;
    });
    return {FBlock.ExecutorState(), answered ? FBlock.Text() : "(no answer)"};
  }

  static TAnswer Echo(const TRequest& ARequest) { return TAnswer{"echo " + ARequest.Text}; }

  TShmTestNames FNames;
  TWebMemoryMappedFile FBlock;
  porvane::TLaunchArguments FLaunch;
  std::atomic<pid_t> FServingThread{0};
  std::future<TServeEnd> FServed;
};

TEST_F(TSdkWakeTest, ProgramSleepingOnTheWordIsWokenByTheGateway) {
  // Waits of 10 s: without the wake-up each request would wait that long.
  porvane::TServeOptions options;
  options.LongestWait = 10s;
  options.HealthCheckInterval = 60s;
  std::atomic<TClock::rep> handlerStarted{0};
  StartServing(
      [&handlerStarted](const TRequest& ARequest) {
        handlerStarted = TClock::now().time_since_epoch().count();
        return Echo(ARequest);
      },
      options);
  for (const std::string text : {"\"a=1\" ", "", "\"b=2\" "}) {
    ASSERT_TRUE(WaitUntil([this] { return SleepsInSharedFutex(FServingThread); })) << text;
    Place(text);
    const TClock::time_point woken = TClock::now();
    Wake();
    EXPECT_EQ(std::make_pair(TExecutor::wesReady, "echo " + text), WaitForAnswer());
    const TClock::duration latency =
        TClock::duration(handlerStarted.load()) - woken.time_since_epoch();
    EXPECT_LT(latency, kWokenWithin) << text;
  }
  // The gateway's termination wakes it as well.
  ASSERT_TRUE(WaitUntil([this] { return SleepsInSharedFutex(FServingThread); }));
  Store(kWebMMFServerStateOffset, TServer::wssNeedTerminate);
  Wake();
  ASSERT_EQ(std::future_status::ready, FServed.wait_for(kWokenWithin));
  EXPECT_EQ(TServeEnd::seNeedTerminate, FServed.get());
}

TEST_F(TSdkWakeTest, RequestPlacedDuringALookIsNotSleptThrough) {
  porvane::TServeOptions options;
  options.LongestWait = 10s;
  options.HealthCheckInterval = 60s;
  std::atomic<TClock::rep> handlerStarted{0};
  THookedRequest::PlacedAt = 0;
  THookedRequest::Place = [this] {
    Place("\"b=2\" ");
    Wake();
  };
  porvane::internal::BetweenStateReadsTestHook = THookedRequest::Hook;
  StartServing(
      [&handlerStarted](const TRequest& ARequest) {
        handlerStarted = TClock::now().time_since_epoch().count();
        return Echo(ARequest);
      },
      options);
  Place("\"a=1\" ");
  Wake();
  ASSERT_EQ(std::make_pair(TExecutor::wesReady, std::string("echo \"a=1\" ")), WaitForAnswer());
  ASSERT_TRUE(WaitUntil([this] { return SleepsInSharedFutex(FServingThread); }));
  THookedRequest::Armed = true;
  Wake();  // a look, with the request placed in the middle of it
  ASSERT_TRUE(WaitUntil([] { return THookedRequest::PlacedAt != 0; }));
  EXPECT_EQ(std::make_pair(TExecutor::wesReady, std::string("echo \"b=2\" ")), WaitForAnswer());
  EXPECT_LT(TClock::duration(handlerStarted - THookedRequest::PlacedAt), kWokenWithin);
}

TEST_F(TSdkWakeTest, AnswerWakesAGatewaySleepingOnTheWord) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  StartServing([released](const TRequest&) {
    released.wait();
    return TAnswer{"done"};
  });
  Place("");
  Wake();
  ASSERT_TRUE(WaitUntil([this] { return FBlock.ExecutorState() == TExecutor::wesWorking; }));
  // The answer is released only once this thread sleeps on the word, so only a wake-up
  // can end the wait early: FUTEX_WAIT then gives 0, not ETIMEDOUT (after 2 s) nor
  // EAGAIN (the word changed before the wait began).
  const pid_t gateway = ::gettid();
  std::future<bool> releaser = std::async(std::launch::async, [&] {
    const bool asleep = WaitUntil([&] { return SleepsInSharedFutex(gateway, FBlock.Memory()); });
    release.set_value();
    return asleep;
  });
  const timespec timeout{2, 0};
  const TClock::time_point start = TClock::now();
  const long result = Futex(FUTEX_WAIT, Word(), &timeout);
  const int error = errno;
  const TClock::duration elapsed = TClock::now() - start;
  EXPECT_TRUE(releaser.get());
  EXPECT_EQ(0, result) << std::strerror(error);
  EXPECT_LT(elapsed, kWokenWithin);
  EXPECT_EQ(std::make_pair(TExecutor::wesReady, std::string("done")), WaitForAnswer());
}

// Taking a request (wesWorking) wakes nobody: a gateway asleep on the word would only find
// the request unanswered and go back to sleep. The answer wakes it.
TEST_F(TSdkWakeTest, OnlyTheAnswerWakesTheGateway) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  StartServing([released](const TRequest&) {
    released.wait();
    return TAnswer{"done"};
  });
  // The program finds the request by its own looks (nobody wakes it), while this thread,
  // the gateway, sleeps on the word as it was before the request.
  const pid_t gateway = ::gettid();
  const std::uint32_t word = Word();
  std::future<bool> program = std::async(std::launch::async, [&] {
    const bool asleep = WaitUntil([&] { return SleepsInSharedFutex(gateway, FBlock.Memory()); });
    Place("");
    const bool taken =
        WaitUntil([this] { return FBlock.ExecutorState() == TExecutor::wesWorking; });
    std::this_thread::sleep_for(50ms);  // time for a wake-up, if one came, to end the sleep
    const bool stillAsleep = SleepsInSharedFutex(gateway, FBlock.Memory());
    release.set_value();
    return asleep && taken && stillAsleep;
  });
  const timespec timeout{10, 0};
  const long result = Futex(FUTEX_WAIT, word, &timeout);
  const int error = errno;
  EXPECT_TRUE(program.get());
  EXPECT_EQ(0, result) << std::strerror(error);
  EXPECT_EQ(std::make_pair(TExecutor::wesReady, std::string("done")), WaitForAnswer());
}

TEST_F(TSdkWakeTest, GatewayThatNeverWakesIsServedAtTheProgramsOwnPace) {
  // The default waits end by themselves after at most 2 ms; each request here is placed
  // while the program sleeps on the word, and nobody wakes it.
  StartServing(Echo);
  for (const std::string text : {"\"a=1\" ", "", "\"b=2\" "}) {
    ASSERT_TRUE(WaitUntil([this] { return SleepsInSharedFutex(FServingThread); })) << text;
    Place(text);
    EXPECT_EQ(std::make_pair(TExecutor::wesReady, "echo " + text), WaitForAnswer());
  }
}

}  // namespace
}  // namespace gw::gateway
