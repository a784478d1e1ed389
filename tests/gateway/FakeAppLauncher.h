// FakeAppLauncher: a launcher for the gateway's unit tests that starts no process.
//
// A standing launch starts a fake program on a thread of its own. It opens the block named
// by its first argument ("memorymappedfile=<name>") with the gateway's own
// TWebMemoryMappedFile and serves it as a standing program does: each request placed in
// the block gets the answer the test scripted for its text. The program ends by itself
// when the block says wssNeedTerminate, or when the test ends it (EndProgram, or a reply
// with an end status), and then reports its end through the end callback, as the reaper
// does for a real program; EndStanding ends it the same way, as signal 15 (SIGTERM),
// without waiting. A capture answers with its arguments, one per line ended by CR LF, as
// the sample echo_single does; it knows no limits.
//
// Nothing here sleeps for a set time: a test waits for the event it needs (WaitForHeld,
// WaitForEnd, EndProgram returns once the end has been reported). All methods may be
// called from any thread. The destructor stops the fake programs still running, without
// reporting their ends, and joins their threads.
#ifndef GW_TESTS_GATEWAY_FAKEAPPLAUNCHER_H_
#define GW_TESTS_GATEWAY_FAKEAPPLAUNCHER_H_

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/cuLaunch.h"
#include "gateway/unAppLauncher.h"
#include "gateway/unWebMMF.h"

namespace gw::gateway {

class TFakeAppLauncher final : public TAppLauncher {
 public:
  // How a fake program treats one request text.
  struct TReply {
    std::string Text = {};  // the answer
    TWebMMFExecutorState State = TWebMMFExecutorState::wesReady;
    bool Hold = false;   // leave the request unanswered until ReleaseHeld()
    bool Answer = true;  // false: write no answer (with EndStatus, a crash)
    std::optional<int> EndStatus =
        std::nullopt;  // end with this wait status right after the answer
  };
  // One call of LaunchStanding or Capture.
  struct TCall {
    std::string Path;
    gw::common::TStringList Arguments;
  };

  // The first pid handed out; no real process has one that high (pid_max is at most 2^22).
  static constexpr pid_t kFirstPid = 5000000;
  // The wait status of a program ended by SIGTERM.
  static constexpr int kSigTermStatus = 15;
  // The bound of every wait, which only keeps a broken test from hanging.
  static constexpr std::chrono::seconds kWaitLimit{30};

  TFakeAppLauncher() = default;
  TFakeAppLauncher(const TFakeAppLauncher&) = delete;
  TFakeAppLauncher& operator=(const TFakeAppLauncher&) = delete;
  ~TFakeAppLauncher() override {
    {
      const std::scoped_lock lock(FLock);
      FStopping = true;
    }
    FChanged.notify_all();
    for (const auto& program : FPrograms) program->Thread.join();
  }

  // The reply to the request text AText (compared exactly). A text without a script is
  // answered "answer:" + text with wesReady.
  void Script(const std::string& AText, TReply AReply) {
    const std::scoped_lock lock(FLock);
    FScript[AText] = std::move(AReply);
  }
  // Launches of APath raise the launcher's "file not found" error; captures do not start
  // (ENOENT).
  void SetMissing(const std::string& APath) {
    const std::scoped_lock lock(FLock);
    FMissing.insert(APath);
  }

  pid_t LaunchStanding(const std::string& APath, const gw::common::TStringList& AArguments,
                       gw::common::TProcessEndCallback AOnEnd) override {
    constexpr std::string_view kBlockArgument = "memorymappedfile=";
    const std::scoped_lock lock(FLock);
    FLaunches.push_back({APath, AArguments});
    if (FMissing.contains(APath)) gw::common::RaiseFileNotFound(APath);
    auto program = std::make_unique<TProgram>();
    program->Pid = FNextPid++;
    program->Block =
        std::make_unique<TWebMemoryMappedFile>(AArguments.at(0).substr(kBlockArgument.size()));
    program->OnEnd = std::move(AOnEnd);
    TProgram& started = *program;
    FPrograms.push_back(std::move(program));
    started.Thread = std::thread([this, &started] { Serve(started); });
    return started.Pid;
  }

  void EndStanding(pid_t APid) override {
    const std::scoped_lock lock(FLock);
    FEndings.push_back(APid);
    TProgram& program = Find(APid);
    if (!program.EndAsked) program.EndAsked = kSigTermStatus;
    FChanged.notify_all();
  }

  TCaptureResult Capture(const std::string& APath, const gw::common::TStringList& AArguments,
                         const TCaptureLimits& /*ALimits*/, std::string& AOutput) override {
    {
      const std::scoped_lock lock(FLock);
      FCaptures.push_back({APath, AArguments});
      if (FMissing.contains(APath)) return {TCaptureEnd::ceNotStarted, 0, ENOENT};
    }
    for (const std::string& argument : AArguments) AOutput += argument + "\r\n";
    return {TCaptureEnd::ceFinished, 0};
  }

  [[nodiscard]] std::vector<TCall> StandingLaunches() const {
    const std::scoped_lock lock(FLock);
    return FLaunches;
  }
  [[nodiscard]] std::vector<TCall> Captures() const {
    const std::scoped_lock lock(FLock);
    return FCaptures;
  }
  // The pids EndStanding was called with, in order.
  [[nodiscard]] std::vector<pid_t> Endings() const {
    const std::scoped_lock lock(FLock);
    return FEndings;
  }

  // Waits until ACount requests are held unanswered; false when that does not happen.
  bool WaitForHeld(int ACount) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, kWaitLimit, [&] {
      int held = 0;
      for (const auto& program : FPrograms) held += program->Held ? 1 : 0;
      return held >= ACount;
    });
  }
  // Answers the held requests; later requests to hold are answered at once.
  void ReleaseHeld() {
    {
      const std::scoped_lock lock(FLock);
      FReleased = true;
    }
    FChanged.notify_all();
  }

  // Ends program APid as a crash or a kill would: its end is reported with AWaitStatus.
  // Returns once the end has been reported; false when it was not.
  bool EndProgram(pid_t APid, int AWaitStatus) {
    std::unique_lock lock(FLock);
    TProgram& program = Find(APid);
    program.EndAsked = AWaitStatus;
    FChanged.notify_all();
    return FChanged.wait_for(lock, kWaitLimit, [&] { return program.Ended; });
  }
  // Waits until program APid has ended and its end has been reported.
  bool WaitForEnd(pid_t APid) {
    std::unique_lock lock(FLock);
    TProgram& program = Find(APid);
    return FChanged.wait_for(lock, kWaitLimit, [&] { return program.Ended; });
  }
  [[nodiscard]] bool Running(pid_t APid) {
    const std::scoped_lock lock(FLock);
    return !Find(APid).Ended;
  }

 private:
  struct TProgram {
    pid_t Pid = 0;
    std::unique_ptr<TWebMemoryMappedFile> Block;  // gone once the program has ended
    gw::common::TProcessEndCallback OnEnd;
    std::optional<int> EndAsked;  // guarded by FLock
    bool Held = false;            // guarded by FLock
    bool Ended = false;           // guarded by FLock
    std::thread Thread;
  };

  // REQUIRES: FLock held.
  TProgram& Find(pid_t APid) {
    for (const auto& program : FPrograms)
      if (program->Pid == APid) return *program;
    throw std::logic_error("no fake program " + std::to_string(APid));
  }

  // The program's thread. Looks at the block every millisecond, or at once when the test
  // changes something.
  void Serve(TProgram& AProgram) {
    std::unique_lock lock(FLock);
    for (;;) {
      if (FStopping) return;
      std::optional<int> endStatus = AProgram.EndAsked;
      try {
        if (!endStatus && AProgram.Block->ServerState() == TWebMMFServerState::wssNeedTerminate)
          endStatus = 0;  // told to end: it ends by itself, with exit code 0
        if (!endStatus) endStatus = ServeRequestLocked(AProgram);
      } catch (const std::exception&) {
        endStatus = 4 << 8;  // a block it cannot read: exit code 4
      }
      if (endStatus) {
        Finish(AProgram, *endStatus, lock);
        return;
      }
      FChanged.wait_for(lock, std::chrono::milliseconds(1));
    }
  }

  // REQUIRES: FLock held. Answers a request placed in the block, unless it is to be held;
  // returns the end status when the reply ends the program.
  std::optional<int> ServeRequestLocked(TProgram& AProgram) {
    TWebMemoryMappedFile& block = *AProgram.Block;
    // The executor state first: once it reads wesWaitForQuery (written after wssWorking),
    // a server state of wssWaitForResult is the one written after the complete text.
    if (block.ExecutorState() != TWebMMFExecutorState::wesWaitForQuery ||
        block.ServerState() != TWebMMFServerState::wssWaitForResult)
      return std::nullopt;
    const std::string text = block.Text();
    const auto scripted = FScript.find(text);
    const TReply reply =
        scripted != FScript.end() ? scripted->second : TReply{.Text = "answer:" + text};
    const bool hold = reply.Hold && !FReleased;
    if (hold != AProgram.Held) {
      AProgram.Held = hold;
      FChanged.notify_all();
    }
    if (hold) return std::nullopt;
    if (reply.Answer) {
      block.SetExecutorState(TWebMMFExecutorState::wesWorking);
      block.SetText(reply.Text);
      block.SetExecutorState(reply.State);  // the answer is complete before its state is
    }
    return reply.EndStatus;
  }

  // Ends the program: its block goes, then its end is reported (outside the lock, as the
  // reaper's callback runs outside anything of the gateway's).
  void Finish(TProgram& AProgram, int AWaitStatus, std::unique_lock<std::mutex>& ALock) {
    AProgram.Held = false;
    AProgram.Block.reset();
    gw::common::TProcessEndCallback onEnd = std::move(AProgram.OnEnd);
    ALock.unlock();
    if (onEnd) onEnd(AWaitStatus);
    ALock.lock();
    AProgram.Ended = true;
    FChanged.notify_all();
  }

  mutable std::mutex FLock;
  std::condition_variable FChanged;                  // any change of the fields below
  std::map<std::string, TReply> FScript;             // guarded by FLock
  std::set<std::string> FMissing;                    // guarded by FLock
  std::vector<TCall> FLaunches;                      // guarded by FLock
  std::vector<TCall> FCaptures;                      // guarded by FLock
  std::vector<pid_t> FEndings;                       // guarded by FLock
  std::vector<std::unique_ptr<TProgram>> FPrograms;  // guarded by FLock; never shrinks
  pid_t FNextPid = kFirstPid;                        // guarded by FLock
  bool FReleased = false;                            // guarded by FLock
  bool FStopping = false;                            // guarded by FLock
};

}  // namespace gw::gateway

#endif  // GW_TESTS_GATEWAY_FAKEAPPLAUNCHER_H_
