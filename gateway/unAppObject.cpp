#include "gateway/unAppObject.h"

#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include "common/cuGuid.h"
#include "common/cuLog.h"
#include "common/cuProcess.h"
#include "gateway/unDispatch.h"
#include "gateway/unMetrics.h"
#include "gateway/unWebMMF.h"

namespace gw::gateway {

using common::WriteLog;

namespace {

std::atomic<int> GNextId{1};

std::mutex gWaitPausesLock;
TWaitPauses gWaitPauses{std::chrono::milliseconds(1),
                        std::chrono::milliseconds(300)};  // guarded by gWaitPausesLock

TWaitPauses CurrentWaitPauses() {
  const std::scoped_lock lock(gWaitPausesLock);
  return gWaitPauses;
}

constexpr const char* kClosingText = "The gateway is closing";

std::mutex gTagSourceLock;
TBlockTagSource gTagSource;  // guarded by gTagSourceLock; empty: GUID tags

std::string NextBlockTag() {
  {
    const std::scoped_lock lock(gTagSourceLock);
    if (gTagSource) return gTagSource();
  }
  return common::CreateGuidTag();
}

// A new block for AAccount: a name that exists already (another gateway's program, a
// planted object, a drawn tag met again) is never shared; another tag is drawn instead.
std::unique_ptr<TWebMemoryMappedFile> CreateTransportBlock(const std::string& AAccount) {
  // Told here in words; the system would only say EINVAL or ENAMETOOLONG.
  if (AAccount.find('/') != std::string::npos || AAccount.size() > kMaxBlockAccountSize)
    throw EAccountNameError("The account \"" + AAccount +
                            "\" cannot name a transport block (no \"/\", at most " +
                            std::to_string(kMaxBlockAccountSize) + " bytes)");
  for (int tries = 1;; ++tries) {
    try {
      return std::make_unique<TWebMemoryMappedFile>(AAccount + "_" + NextBlockTag() + "_MMF",
                                                    TShmCreation::scCreateNew);
    } catch (const common::EOSError& e) {
      if (e.ErrorCode() != EEXIST) throw;
      if (tries == kMaxBlockNameTries)
        throw common::EOSError(EEXIST, "No free transport block name for the account \"" +
                                           AAccount + "\" after " +
                                           std::to_string(kMaxBlockNameTries) + " tries");
    }
  }
}

std::chrono::steady_clock::time_point DeadlineAfter(std::int32_t ASeconds) {
  if (ASeconds <= 0) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::now() + std::chrono::seconds(ASeconds);
}

bool IsFinal(TWebMMFExecutorState AState) {
  return AState == TWebMMFExecutorState::wesReady ||
         AState == TWebMMFExecutorState::wesFatalError ||
         AState == TWebMMFExecutorState::wesNeedTerminate;
}

// Log lines outside the request path (destructor) must not throw.
void WriteLogQuietly(const std::string& AText) noexcept {
  try {
    WriteLog(AText);
  } catch (...) {
    // The log reports its own failures; a destructor cannot.
  }
}

}  // namespace

TBlockTagSource SetBlockTagSource(TBlockTagSource ASource) {
  const std::scoped_lock lock(gTagSourceLock);
  return std::exchange(gTagSource, std::move(ASource));
}

TWaitPauses SetWaitPauses(TWaitPauses APauses) {
  const std::scoped_lock lock(gWaitPausesLock);
  return std::exchange(gWaitPauses, APauses);
}

EAppProcessTerminated::EAppProcessTerminated()
    : EAppProcessError("The application process was terminated") {}

EAppProcessEnded::EAppProcessEnded()
    : EAppProcessError("The application process ended without an answer") {}

// What the launcher tells about the standing program's end, shared between the object
// and the end callback (which may run after the object is gone). Also the place where a
// waiting request sleeps, so that the end of the program and Terminate wake it at once.
struct TAppObject::TProcessWatch {
  std::mutex Lock;
  std::atomic<bool> Ended{false};
  int WaitStatus = 0;  // guarded by Lock
  // Set once the object tells the program to end (or ends it): its end is then expected.
  std::atomic<bool> Told{false};
  // Requests assigned to the object or executing on it; one of them reports an end that
  // happens meanwhile ("ProcessEnded"), so the end callback reports only the others.
  std::atomic<int> Requests{0};
  std::string LogPrefix;  // "AppObject.<id>"
  // The block a waiting request sleeps on; the watch may outlive the object, never the
  // block's own lifetime.
  std::weak_ptr<TWebMemoryMappedFile> Block;

  void MarkEnded(int AWaitStatus) {
    {
      const std::lock_guard lock(Lock);
      WaitStatus = AWaitStatus;
      Ended = true;
    }
    // A program that ends while it waits for requests, unasked, would otherwise leave no
    // trace until its object leaves the list.
    if (!Told && Requests == 0) {
      try {
        common::WriteLogError(LogPrefix + ".ProcessEnded " +
                              common::DescribeWaitStatus(AWaitStatus));
      } catch (...) {
        // The log reports its own failures; the end must still be marked and woken.
      }
    }
    Wake();
  }
  // Wakes a request sleeping on the block's state word, after what it looks at on waking
  // (the end, Terminating, the close) has been set.
  void Wake() const {
    if (const auto block = Block.lock()) block->WakeWord(kWebMMFStateWordOffset);
  }
  int Status() {
    const std::lock_guard lock(Lock);
    return WaitStatus;
  }
};

TAppObject::TAppObject(std::string AAppPath, std::string AAppName, std::string AAccount,
                       std::string ALang, std::string ASession, bool AStanding,
                       std::shared_ptr<TAppLauncher> ALauncher)
    : FId(GNextId++),
      FStartDateTime(common::Now()),
      FAppPath(std::move(AAppPath)),
      FAppName(std::move(AAppName)),
      FAccount(std::move(AAccount)),
      FLang(std::move(ALang)),
      FSession(std::move(ASession)),
      FStanding(AStanding),
      FLauncher(std::move(ALauncher)) {
  GW_ASSERT(FLauncher != nullptr);
  WriteLog(LogPrefix() + ".Create " + FAppName + " " + FAccount);
  if (!FStanding) {
    FCancelFd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!FCancelFd.Valid()) common::RaiseLastOSError();
    return;
  }
  try {
    FTransportBuffer = CreateTransportBlock(FAccount);
    FWatch = std::make_shared<TProcessWatch>();
    FWatch->Block = FTransportBuffer;
    FWatch->LogPrefix = LogPrefix();
    common::TStringList arguments = ReservedArguments(FAccount, FLang, FSession);
    arguments.insert(arguments.begin(), "memorymappedfile=" + BlockName());
    // The end may be reported after this object is gone: the callback holds the watch,
    // never the object.
    FProcessId = FLauncher->LaunchStanding(
        FAppPath, arguments, [watch = FWatch](int AWaitStatus) { watch->MarkEnded(AWaitStatus); });
  } catch (...) {
    FTransportBuffer.reset();
    WriteLogQuietly(LogPrefix() + ".Destroy");
    throw;
  }
}

TAppObject::~TAppObject() {
  FTransportBuffer.reset();
  WriteLogQuietly(LogPrefix() + ".Destroy");
}

std::string TAppObject::LogPrefix() const { return "AppObject." + std::to_string(FId); }

std::string TAppObject::Params() const {
  const std::lock_guard lock(FParamsLock);
  return FParams;
}

std::string TAppObject::BlockName() const {
  return FTransportBuffer ? FTransportBuffer->Name() : std::string();
}

bool TAppObject::ProcessEnded() const noexcept { return FWatch && FWatch->Ended.load(); }

bool TAppObject::NeedTerminate() const noexcept { return FNeedTerminate.load() || ProcessEnded(); }

void TAppObject::BeginRequest(std::string AParams) {
  if (FWatch) ++FWatch->Requests;
  ++FActiveQueryCount;
  ++FTotalQueryCount;
  const std::lock_guard lock(FParamsLock);
  FParams = std::move(AParams);
}

int TAppObject::EndRequest() {
  if (FWatch) --FWatch->Requests;
  return --FActiveQueryCount;
}

bool TAppObject::IsReusableFor(std::string_view AAccount, std::string_view AAppPath,
                               std::string_view ALang, std::string_view ASession) const {
  return FAccount == AAccount && FAppPath == AAppPath && FLang == ALang && FSession == ASession &&
         FStanding && !Terminating() && !NeedTerminate() && Executing() == 0;
}

std::string TAppObject::Execute(const std::string& AParams, const common::TStringList& AArguments,
                                const TAppLimits& ALimits) {
  const std::lock_guard lock(FExecuteLock);
  ++FExecuting;
  FExecutingStartDateTime = common::Now();
  // Runs on every path, errors included, before the lock is released.
  struct TFinish {
    TAppObject& Object;
    ~TFinish() {
      Object.FExecutingFinishDateTime = common::Now();
      --Object.FExecuting;
    }
  } finish{*this};
  return FStanding ? ExecuteStanding(AParams, ALimits)
                   : ExecuteSingle(AParams, AArguments, ALimits);
}

std::string TAppObject::EndedText(pid_t APid) const {
  return FAppName + " pid " + std::to_string(APid) + " ended";
}

void TAppObject::RaiseClosing(std::string_view AWhat) const {
  common::WriteLogError(LimitLine(kStopTimeoutKey, FCloseLimit.load(), "s", AWhat));
  GatewayMetrics().CountLimitHit(kStopTimeoutKey);
  throw EGatewayStatusError(503, kClosingText);
}

void TAppObject::EndProgram() {
  FNeedTerminate = true;
  FWatch->Told = true;
  try {
    FTransportBuffer->SetServerState(TWebMMFServerState::wssNeedTerminate);
  } catch (const EWebMMFError&) {
    // A block the program broke; the signals below end it all the same.
  }
  if (!ProcessEnded()) FLauncher->EndStanding(FProcessId);
}

std::string TAppObject::ExecuteStanding(const std::string& AParams, const TAppLimits& ALimits) {
  WriteLog(LogPrefix() + ".ExecuteStanding.Begin " + FAppName + " " + AParams);
  // This request reports an end of the program while it runs.
  ++FWatch->Requests;
  const std::unique_ptr<std::atomic<int>, void (*)(std::atomic<int>*)> requestGuard(
      &FWatch->Requests, [](std::atomic<int>* ARequests) { --*ARequests; });
  // A program that was told to end (or is gone) gets no further request: writing
  // wssWorking over its wssNeedTerminate could keep it alive after its object is gone.
  if (FTerminating || FNeedTerminate) throw EAppProcessTerminated();
  if (ProcessEnded()) {
    common::WriteLogError(LogPrefix() + ".ProcessEnded " +
                          common::DescribeWaitStatus(FWatch->Status()));
    throw EAppProcessEnded();
  }
  if (FCloseLimit >= 0) RaiseClosing("request refused, the gateway is closing");
  try {
    return ExchangeStanding(AParams, ALimits);
  } catch (const EWebMMFAccessError& e) {
    // The program broke its block (made it smaller, or another size): it is done with.
    common::WriteLogError(LogPrefix() + ".TransportBlockFailed " + e.Message());
    EndProgram();
    throw;
  }
}

std::string TAppObject::ExchangeStanding(const std::string& AParams, const TAppLimits& ALimits) {
  TWebMemoryMappedFile& block = *FTransportBuffer;
  block.CheckSize();
  // One wake-up, with the request complete: a program woken at an earlier store would find
  // no request yet and only go back to sleep.
  block.SetServerState(TWebMMFServerState::wssWorking, false);
  block.SetExecutorState(TWebMMFExecutorState::wesWaitForQuery, false);
  block.SetText(AParams);
  block.SetServerState(TWebMMFServerState::wssWaitForResult);

  const int state = WaitForAnswer(DeadlineAfter(ALimits.Timeout), ALimits.Timeout);
  block.CheckSize();
  if (state != static_cast<int>(TWebMMFExecutorState::wesReady)) {
    FNeedTerminate = true;
    FWatch->Told = true;
    block.SetServerState(TWebMMFServerState::wssNeedTerminate);
  }
  std::string result = block.Text();
  WriteLog(LogPrefix() + ".ExecuteStanding.End " + std::to_string(state));
  return result;
}

int TAppObject::WaitForAnswer(TDeadline ADeadline, std::int32_t ATimeout) {
  TWebMemoryMappedFile& block = *FTransportBuffer;
  // The state is read at once, then again whenever a store to the state word wakes the
  // wait (a program that wakes is answered within microseconds), and at the latest after
  // pauses of 1, 2, 4, ... ms up to 300 ms (a program that only polls is served at that
  // pace). The end of the program, Terminate and a close wake the wait too.
  const TWaitPauses pauses = CurrentWaitPauses();
  std::chrono::milliseconds pause = pauses.First;
  for (;;) {
    // Read before the look: a store after it changes the word, and the wait below returns.
    const std::uint32_t word = block.StateWord();
    // The end of the program is looked at before the state: an answer it announced
    // before it ended is then seen and taken.
    const bool ended = ProcessEnded();
    const TWebMMFExecutorState state = block.ExecutorState();
    if (IsFinal(state)) return static_cast<int>(state);
    if (FTerminating) {
      // Terminate may have written wssNeedTerminate before this request placed its own
      // states; write it again so that the program is surely told to end.
      block.SetServerState(TWebMMFServerState::wssNeedTerminate);
      throw EAppProcessTerminated();
    }
    if (ended) {
      common::WriteLogError(LogPrefix() + ".ProcessEnded " +
                            common::DescribeWaitStatus(FWatch->Status()));
      throw EAppProcessEnded();
    }
    const auto now = std::chrono::steady_clock::now();
    if (FCloseLimit >= 0 || now >= ADeadline) {
      EndProgram();
      if (FCloseLimit >= 0) RaiseClosing(EndedText(FProcessId));
      common::WriteLogError(LimitLine(kTimeoutKey, ATimeout, "s", EndedText(FProcessId)));
      GatewayMetrics().CountLimitHit(kTimeoutKey);
      throw EGatewayStatusError(504, "Application " + FAppName + " did not answer within " +
                                         std::to_string(ATimeout) + " s");
    }
    block.WaitForStateChange(word,
                             std::min<std::chrono::steady_clock::duration>(pause, ADeadline - now));
    pause = std::min(pause * 2, pauses.Longest);
  }
}

std::string TAppObject::ExecuteSingle(const std::string& AParams,
                                      const common::TStringList& AArguments,
                                      const TAppLimits& ALimits) {
  std::string output;
  TCaptureResult result;
  try {
    WriteLog(LogPrefix() + ".ExecuteSingle " + FAppName + " " + AParams);
    TCaptureLimits limits;
    limits.Deadline = DeadlineAfter(ALimits.Timeout);
    limits.MaxOutputSize =
        static_cast<std::size_t>(std::max<std::int64_t>(ALimits.MaxOutputSize, 0));
    limits.CancelFd = FCancelFd.Get();
    const TSingleRunMetric running;
    result = FLauncher->Capture(FAppPath, AArguments, limits, output);
    FSingleShotPid = result.Pid;
    if (result.End == TCaptureEnd::ceFinished) {
      WriteLog("CaptureConsoleOutput OK");
      // The exit code is the program's own affair; a signal means it crashed or was killed.
      if (WIFSIGNALED(result.WaitStatus))
        common::WriteLogError(LogPrefix() + ".ProcessEnded " +
                              common::DescribeWaitStatus(result.WaitStatus));
    } else if (result.End == TCaptureEnd::ceNotStarted) {
      // The operator learns which program and why; the answer stays empty.
      common::WriteLogError("Cannot start " + FAppPath + ": " +
                            common::SysErrorMessage(result.Error));
      common::WriteLogError("CaptureConsoleOutput failed");
    }
  } catch (const std::exception& e) {
    try {
      common::WriteLogException(e);
    } catch (...) {
      // The answer is what was collected.
    }
  } catch (...) {
    // Nothing of ours throws other than std::exception; the answer stands as collected.
  }
  switch (result.End) {
    case TCaptureEnd::ceTimedOut:
      common::WriteLogError(LimitLine(kTimeoutKey, ALimits.Timeout, "s", EndedText(result.Pid)));
      GatewayMetrics().CountLimitHit(kTimeoutKey);
      throw EGatewayStatusError(504, "Application " + FAppName + " did not answer within " +
                                         std::to_string(ALimits.Timeout) + " s");
    case TCaptureEnd::ceOutputLimit:
      common::WriteLogError(
          LimitLine(kMaxOutputSizeKey, ALimits.MaxOutputSize, "bytes", EndedText(result.Pid)));
      GatewayMetrics().CountLimitHit(kMaxOutputSizeKey);
      throw EGatewayStatusError(502, "Application " + FAppName + " answered with more than " +
                                         std::to_string(ALimits.MaxOutputSize) + " bytes");
    case TCaptureEnd::ceCancelled:
      RaiseClosing(EndedText(result.Pid));
    case TCaptureEnd::ceNotStarted:
    case TCaptureEnd::ceFinished:
      break;
  }
  return output;
}

void TAppObject::Terminate() {
  if (!FStanding) return;
  FTerminating = true;
  FWatch->Told = true;
  WriteLog(LogPrefix() + ".Terminating");
  try {
    FTransportBuffer->SetServerState(TWebMMFServerState::wssNeedTerminate);
    FTransportBuffer->SetExecutorState(TWebMMFExecutorState::wesWaitForQuery);
  } catch (const EWebMMFError&) {
    // The program broke its block and cannot be told: it is ended instead.
    if (!ProcessEnded()) FLauncher->EndStanding(FProcessId);
  }
  FWatch->Wake();
}

void TAppObject::EndForClose(std::int32_t AStopTimeout) {
  std::int32_t before = -1;
  if (!FCloseLimit.compare_exchange_strong(before, std::max(AStopTimeout, 0))) return;
  if (FStanding) {
    FWatch->Wake();
  } else {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FCancelFd.Get(), &one, sizeof one);
  }
}

}  // namespace gw::gateway
