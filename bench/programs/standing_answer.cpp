// standing_answer: the standing program of bench/run, on the C++ SDK (sdk/porvane_app.h).
//
// Each request gets the same answer as from the FastCGI responder (fcgi_answer.c):
//   Hello, World!<CR LF><first parameter>
// The loop is the SDK's Serve with one difference: after each answer the program spins for
// up to 0.2 ms, looking at the block without sleeping, before it goes back to the SDK's
// normal wait (on the block's state word, woken by the gateway's store, and at the latest
// after 0.5 ms, 1 ms after a second without requests, 2 ms after ten seconds); a request
// placed during the spin is taken at once. fcgi_answer spins the same
// way on its listening socket, so both programs pay the same for it. Like Serve, it ends
// when the gateway sets wssNeedTerminate, when the block's name is gone or when its parent
// process has ended.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "porvane_app.h"

namespace {

using TClock = std::chrono::steady_clock;
using porvane::TExecutorState;
using porvane::TServerState;
using porvane::TTransportBlock;

constexpr auto kSpin = std::chrono::microseconds(200);
constexpr auto kHealthCheckInterval = std::chrono::seconds(1);

// Executor state first, then server state, as Serve reads them: a wssWaitForResult read
// after a wesWaitForQuery belongs to the same, completely placed request.
bool RequestPlaced(const TTransportBlock& ABlock, bool* ATerminate) {
  const TExecutorState executor = ABlock.ExecutorState();
  const TServerState server = ABlock.ServerState();
  *ATerminate = server == TServerState::wssNeedTerminate;
  return server == TServerState::wssWaitForResult && executor == TExecutorState::wesWaitForQuery;
}

void Answer(TTransportBlock& ABlock) {
  ABlock.SetExecutorState(TExecutorState::wesWorking, false);
  const std::vector<std::string> params = porvane::SplitCommandLine(ABlock.Text());
  ABlock.SetText("Hello, World!\r\n" + (params.empty() ? std::string() : params.front()));
  // Last: the state announces an answer that is already complete.
  ABlock.SetExecutorState(TExecutorState::wesReady);
}

std::chrono::microseconds PollPause(TClock::duration AIdle) {
  using namespace std::chrono_literals;
  if (AIdle < 1s) return 500us;
  if (AIdle < 10s) return 1000us;
  return 2000us;
}

void Serve(TTransportBlock& ABlock) {
  const pid_t parent = ::getppid();
  TClock::time_point lastAnswer = TClock::now();
  TClock::time_point lastCheck = lastAnswer;
  for (;;) {
    // The word before the states, so that a store after the look ends the wait at once.
    const std::uint32_t word = ABlock.StateWord();
    bool terminate = false;
    if (RequestPlaced(ABlock, &terminate)) {
      Answer(ABlock);
      lastAnswer = lastCheck = TClock::now();
      // The spin: the next request of a busy client usually comes within it.
      while (TClock::now() - lastAnswer < kSpin && !RequestPlaced(ABlock, &terminate) &&
             !terminate) {
      }
      continue;
    }
    if (terminate) return;
    const TClock::time_point now = TClock::now();
    if (now - lastCheck >= kHealthCheckInterval) {
      lastCheck = now;
      if (!ABlock.NamePresent() || ::getppid() != parent) return;
    }
    (void)ABlock.WaitForChange(word, PollPause(now - lastAnswer));
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const porvane::TLaunchArguments launch = porvane::ParseLaunchArguments(argc, argv);
    if (!launch.Standing) throw porvane::EPorvaneError("expected memorymappedfile= first");
    TTransportBlock block(launch.MemoryMappedFile);
    Serve(block);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "standing_answer: %s\n", e.what());
    return 2;
  }
}
