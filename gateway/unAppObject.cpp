#include "gateway/unAppObject.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <utility>

#include "common/cuGuid.h"
#include "common/cuLog.h"
#include "common/cuProcess.h"
#include "gateway/unDispatch.h"
#include "gateway/unWebMMF.h"

namespace gw::gateway {

using common::WriteLog;

namespace {

std::atomic<int> GNextId{1};

constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{300};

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

EAppProcessTerminated::EAppProcessTerminated()
    : EAppProcessError("The application process was terminated") {}

EAppProcessEnded::EAppProcessEnded()
    : EAppProcessError("The application process ended without an answer") {}

// What the launcher tells about the standing program's end, shared between the object
// and the end callback (which may run after the object is gone). Also the place where a
// waiting request sleeps, so that the end of the program and Terminate wake it at once.
struct TAppObject::TProcessWatch {
  std::mutex Lock;
  std::condition_variable Changed;
  std::atomic<bool> Ended{false};
  int WaitStatus = 0;  // guarded by Lock

  void MarkEnded(int AWaitStatus) {
    {
      const std::lock_guard lock(Lock);
      WaitStatus = AWaitStatus;
      Ended = true;
    }
    Changed.notify_all();
  }
  // Wakes a waiting request after AWake has been set (taking the lock orders the flag
  // before the waiter's next look at it).
  void Wake() {
    { const std::lock_guard lock(Lock); }
    Changed.notify_all();
  }
  // Sleeps for APause at most; returns early when the program ends or AWake is set.
  void Sleep(std::chrono::milliseconds APause, const std::atomic<bool>& AWake) {
    std::unique_lock lock(Lock);
    Changed.wait_for(lock, APause, [&] { return Ended.load() || AWake.load(); });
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
  if (!FStanding) return;
  try {
    FTransportBuffer =
        std::make_unique<TWebMemoryMappedFile>(FAccount + "_" + common::CreateGuidTag() + "_MMF");
    FWatch = std::make_shared<TProcessWatch>();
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
  ++FActiveQueryCount;
  ++FTotalQueryCount;
  const std::lock_guard lock(FParamsLock);
  FParams = std::move(AParams);
}

int TAppObject::EndRequest() { return --FActiveQueryCount; }

bool TAppObject::IsReusableFor(std::string_view AAccount, std::string_view AAppPath,
                               std::string_view ALang, std::string_view ASession) const {
  return FAccount == AAccount && FAppPath == AAppPath && FLang == ALang && FSession == ASession &&
         FStanding && !Terminating() && !NeedTerminate() && Executing() == 0;
}

std::string TAppObject::Execute(const std::string& AParams, const common::TStringList& AArguments) {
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
  return FStanding ? ExecuteStanding(AParams) : ExecuteSingle(AParams, AArguments);
}

std::string TAppObject::ExecuteStanding(const std::string& AParams) {
  WriteLog(LogPrefix() + ".ExecuteStanding.Begin " + FAppName + " " + AParams);
  // A program that was told to end (or is gone) gets no further request: writing
  // wssWorking over its wssNeedTerminate could keep it alive after its object is gone.
  if (FTerminating || FNeedTerminate) throw EAppProcessTerminated();
  if (ProcessEnded()) {
    common::WriteLogError(LogPrefix() + ".ProcessEnded " +
                          common::DescribeWaitStatus(FWatch->Status()));
    throw EAppProcessEnded();
  }
  TWebMemoryMappedFile& block = *FTransportBuffer;
  block.SetServerState(TWebMMFServerState::wssWorking);
  block.SetExecutorState(TWebMMFExecutorState::wesWaitForQuery);
  block.SetText(AParams);
  block.SetServerState(TWebMMFServerState::wssWaitForResult);

  const int state = WaitForAnswer();
  if (state != static_cast<int>(TWebMMFExecutorState::wesReady)) {
    FNeedTerminate = true;
    block.SetServerState(TWebMMFServerState::wssNeedTerminate);
  }
  std::string result = block.Text();
  WriteLog(LogPrefix() + ".ExecuteStanding.End " + std::to_string(state));
  return result;
}

int TAppObject::WaitForAnswer() {
  TWebMemoryMappedFile& block = *FTransportBuffer;
  // The state is read at once and then after pauses of 1, 2, 4, ... ms up to 300 ms: a
  // quick answer is taken within milliseconds, a slow one costs a look every 300 ms.
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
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
    FWatch->Sleep(pause, FTerminating);
    pause = std::min(pause * 2, kLongestPause);
  }
}

std::string TAppObject::ExecuteSingle(const std::string& AParams,
                                      const common::TStringList& AArguments) {
  std::string output;
  try {
    WriteLog(LogPrefix() + ".ExecuteSingle " + FAppName + " " + AParams);
    if (FLauncher->Capture(FAppPath, AArguments, output)) {
      WriteLog("CaptureConsoleOutput OK");
    } else {
      common::WriteLogError("CaptureConsoleOutput failed");
    }
  } catch (const std::exception& e) {
    try {
      common::WriteLogException(e);
    } catch (...) {
      // A single-shot request never fails: the answer is what was collected.
    }
  } catch (...) {
    // Nothing of ours throws other than std::exception; the answer stands as collected.
  }
  return output;
}

void TAppObject::Terminate() {
  if (!FStanding) return;
  FTerminating = true;
  WriteLog(LogPrefix() + ".Terminating");
  FTransportBuffer->SetServerState(TWebMMFServerState::wssNeedTerminate);
  FTransportBuffer->SetExecutorState(TWebMMFExecutorState::wesWaitForQuery);
  FWatch->Wake();
}

}  // namespace gw::gateway
