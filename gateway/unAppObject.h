// unAppObject: one application process that answers requests for one configured program.
//
// A TAppObject is standing or single-shot, fixed at creation. A standing object creates a
// transport block, launches the program once (detached, hidden) and passes each request
// to it through the block; the launcher tells it when that program has ended. A
// single-shot object starts a new process for every request and answers with its console
// output. Programs are started through the object's launcher (unAppLauncher).
//
// An execution keeps its application's limits (unLimits): a program that does not answer
// within Timeout, or whose single-shot answer grows past MaxOutputSize, is ended (SIGTERM
// to its process group, SIGKILL later) and the request fails with EGatewayStatusError; a
// standing object is then done with. At a close, EndForClose ends what still executes.
//
// Threads: Execute runs on a connection thread and holds the object's own lock for the
// whole request, so executions of one object run one after the other. Terminate,
// EndForClose and the dispatch bookkeeping (BeginRequest/EndRequest) run under the process
// list's lock, without the object's lock. The window reads the counters, flags and
// date-times from its own thread without any lock (each is an atomic). The object is
// shared (TAppObjectPtr): a request keeps it alive while it executes, whoever removes it
// from the list. It owns its transport block (the name is removed when the last user of
// it goes); the program itself is not owned: it is told to end through the block, and
// only a limit ends it by signal.
#ifndef GW_GATEWAY_UNAPPOBJECT_H_
#define GW_GATEWAY_UNAPPOBJECT_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/cuDateTime.h"
#include "common/cuExceptions.h"
#include "common/cuHandles.h"
#include "common/cuText.h"
#include "gateway/unAppLauncher.h"
#include "gateway/unLimits.h"

namespace gw::gateway {

class TWebMemoryMappedFile;

// A standing request that cannot get its answer because the program is gone.
class EAppProcessError : public common::Exception {
 public:
  using Exception::Exception;
  [[nodiscard]] const char* ClassName() const noexcept override { return "EAppProcessError"; }
};

// "The application process was terminated": the object was terminated (from the window,
// at close) while the request waited, or before it could be placed.
class EAppProcessTerminated : public EAppProcessError {
 public:
  EAppProcessTerminated();
  [[nodiscard]] const char* ClassName() const noexcept override { return "EAppProcessTerminated"; }
};

// "The application process ended without an answer": the program ended (crashed, was
// killed, or ended by itself) while the request waited, or before it could be placed.
class EAppProcessEnded : public EAppProcessError {
 public:
  EAppProcessEnded();
  [[nodiscard]] const char* ClassName() const noexcept override { return "EAppProcessEnded"; }
};

// A standing object's account that cannot be part of its block's name: it holds a "/", or
// the name would be longer than the system allows.
class EAccountNameError : public common::Exception {
 public:
  using Exception::Exception;
  [[nodiscard]] const char* ClassName() const noexcept override { return "EAccountNameError"; }
};

// The longest account (in bytes) that names a block: a shared-memory name holds NAME_MAX
// bytes, of which "_" + six digits + "_MMF" take 11.
inline constexpr std::size_t kMaxBlockAccountSize = NAME_MAX - 11;

// How many names a standing object tries for its block before it gives up.
inline constexpr int kMaxBlockNameTries = 16;

// The six characters of a block name between "<account>_" and "_MMF".
using TBlockTagSource = std::function<std::string()>;
// Puts ASource in place of the GUID tags of block names (empty: the GUID tags again) and
// returns the source that was in place. For tests.
TBlockTagSource SetBlockTagSource(TBlockTagSource ASource);

// The pauses of a standing request's wait between two looks at the block: the first, and
// the longest that the doubling reaches (defaults 1 ms and 300 ms). Returns the pair that
// was in place. For tests, which lengthen them to show that a wake-up, not a pause, ends
// a wait.
struct TWaitPauses {
  std::chrono::milliseconds First;
  std::chrono::milliseconds Longest;
};
TWaitPauses SetWaitPauses(TWaitPauses APauses);

class TAppObject {
 public:
  // Logs "AppObject.<id>.Create <AAppName> <AAccount>". A standing object then creates its
  // block, named AAccount + "_" + six hexadecimal digits + "_MMF" (a new block only: a
  // name that exists draws another tag, up to kMaxBlockNameTries names), and launches
  // AAppPath through ALauncher with "memorymappedfile=<name>" followed by the reserved
  // arguments (ReservedArguments: "db=<account>", "lang=<lang>", "session=<session>").
  // Raises when the account cannot be part of a block name (EAccountNameError: a "/", or
  // more than kMaxBlockAccountSize bytes; checked before any block is made), the block
  // cannot be created (EOSError, EAssertionFailed; EOSError EEXIST
  // when every name tried exists) or the program cannot be launched (the launcher's
  // errors); the half-built object then logs its ".Destroy" line and frees its block
  // before the error leaves.
  TAppObject(std::string AAppPath, std::string AAppName, std::string AAccount, std::string ALang,
             std::string ASession, bool AStanding,
             std::shared_ptr<TAppLauncher> ALauncher = SystemAppLauncher());
  TAppObject(const TAppObject&) = delete;
  TAppObject& operator=(const TAppObject&) = delete;
  // Frees the block (its name is removed when this was its last user) and logs
  // "AppObject.<id>.Destroy". Writes nothing into the block and does not end the program.
  ~TAppObject();

  // Runs one request and returns the answer; blocks until the answer is there or a limit
  // of ALimits (Timeout; MaxOutputSize for single-shot) ends the wait. AParams is the
  // request's argument text (logged, and the standing block's text); AArguments are the
  // single-shot program's arguments (argv[1..]). The time counts from the moment the
  // object's lock is taken.
  // Standing: places AParams in the block and waits for a final executor state; an answer
  // with wesFatalError or wesNeedTerminate sets NeedTerminate() and the server state
  // wssNeedTerminate. Raises EAppProcessTerminated when the object is terminated (or was
  // told to end) and EAppProcessEnded when the program has ended without an answer; the
  // block's errors (EWebMMFError, EEncodingError) pass through. A block that faults or
  // whose size has changed (EWebMMFAccessError) also ends the program and sets
  // NeedTerminate() (".TransportBlockFailed <message>", an error line).
  // Single-shot: runs the program with AArguments (the launcher's Capture) and returns its
  // console output; other errors are logged, the answer is then what was collected,
  // possibly empty. A program that cannot start logs "Cannot start <path>: <reason>" and
  // "CaptureConsoleOutput failed" (error lines) and answers empty.
  // Both: past Timeout the program is ended and EGatewayStatusError 504 raised, past
  // MaxOutputSize 502, after EndForClose 503; each with one "Limit ..." error line. The
  // object's lock is held for the whole call.
  std::string Execute(const std::string& AParams, const gw::common::TStringList& AArguments,
                      const TAppLimits& ALimits = {});

  // Standing: sets Terminating(), logs "AppObject.<id>.Terminating", writes the server
  // state wssNeedTerminate and the executor state wesWaitForQuery, and wakes a request
  // waiting in Execute (which then raises EAppProcessTerminated). Returns at once.
  // Single-shot: does nothing.
  void Terminate();

  // The gateway closes and waited AStopTimeout seconds: an execution in progress, or one
  // that starts later, ends its program and raises EGatewayStatusError 503 ("Limit
  // StopTimeout ..."). Returns at once; later calls do nothing.
  void EndForClose(std::int32_t AStopTimeout);

  [[nodiscard]] int Id() const noexcept { return FId; }
  [[nodiscard]] bool Standing() const noexcept { return FStanding; }
  [[nodiscard]] const std::string& AppPath() const noexcept { return FAppPath; }
  [[nodiscard]] const std::string& AppName() const noexcept { return FAppName; }
  [[nodiscard]] const std::string& Account() const noexcept { return FAccount; }
  [[nodiscard]] const std::string& Lang() const noexcept { return FLang; }
  [[nodiscard]] const std::string& Session() const noexcept { return FSession; }
  // Argument text of the latest request assigned to the object (a copy).
  [[nodiscard]] std::string Params() const;
  // Name of the transport block; empty for a single-shot object.
  [[nodiscard]] std::string BlockName() const;
  // Pid of the launched standing program; 0 for a single-shot object.
  [[nodiscard]] pid_t ProcessId() const noexcept { return FProcessId; }
  // The process that answers: the standing program's pid; for a single-shot object the pid
  // of the program its latest execution started, 0 before one started.
  [[nodiscard]] pid_t AnsweringPid() const noexcept {
    return FStanding ? FProcessId : FSingleShotPid.load();
  }
  // True once the standing program has ended and has been reaped.
  [[nodiscard]] bool ProcessEnded() const noexcept;

  // Dispatch's bookkeeping. REQUIRES: the process list's lock held by the caller.
  // BeginRequest: one more active and one more total request; Params() := AParams.
  void BeginRequest(std::string AParams);
  // One active request less; returns the new count.
  int EndRequest();

  // Read by the window without the object's lock.
  [[nodiscard]] int ActiveQueryCount() const noexcept { return FActiveQueryCount.load(); }
  [[nodiscard]] int TotalQueryCount() const noexcept { return FTotalQueryCount.load(); }
  // Executions in progress: 0 or 1.
  [[nodiscard]] int Executing() const noexcept { return FExecuting.load(); }
  // The object must not serve again: the program answered wesFatalError or
  // wesNeedTerminate, or it has ended.
  [[nodiscard]] bool NeedTerminate() const noexcept;
  [[nodiscard]] bool Terminating() const noexcept { return FTerminating.load(); }
  [[nodiscard]] common::TDateTime StartDateTime() const noexcept { return FStartDateTime; }
  // 0 before the first execution.
  [[nodiscard]] common::TDateTime ExecutingStartDateTime() const noexcept {
    return FExecutingStartDateTime.load();
  }
  // 0 until the first execution has ended.
  [[nodiscard]] common::TDateTime ExecutingFinishDateTime() const noexcept {
    return FExecutingFinishDateTime.load();
  }

  // Which of the list's releases was this object's latest (0: none yet). Kept by the
  // process list under its own lock, which orders the reuse of equal objects by it.
  [[nodiscard]] std::uint64_t LastRelease() const noexcept { return FLastRelease; }
  void SetLastRelease(std::uint64_t AValue) noexcept { FLastRelease = AValue; }

  // True when a request with these four values may take this object: all four equal
  // (exact compares), standing, not terminating, not to terminate, not executing.
  [[nodiscard]] bool IsReusableFor(std::string_view AAccount, std::string_view AAppPath,
                                   std::string_view ALang, std::string_view ASession) const;

 private:
  struct TProcessWatch;  // shared with the launcher's end callback

  using TDeadline = std::chrono::steady_clock::time_point;

  std::string ExecuteStanding(const std::string& AParams, const TAppLimits& ALimits);
  // Places the request, waits for the answer and takes it; the block's errors pass.
  std::string ExchangeStanding(const std::string& AParams, const TAppLimits& ALimits);
  // Waits for a final executor state and returns it (wesReady, wesFatalError or
  // wesNeedTerminate as its number); raises when the object is terminated, the program
  // has ended first, ADeadline has passed (ATimeout seconds) or the gateway closes.
  int WaitForAnswer(TDeadline ADeadline, std::int32_t ATimeout);
  std::string ExecuteSingle(const std::string& AParams, const gw::common::TStringList& AArguments,
                            const TAppLimits& ALimits);
  // Raises the 503 of a close, with its "Limit StopTimeout" line saying AWhat.
  [[noreturn]] void RaiseClosing(std::string_view AWhat) const;
  // Standing: the program is done with: NeedTerminate, wssNeedTerminate (when the block
  // still takes it), and SIGTERM/SIGKILL to its group unless it has ended.
  void EndProgram();
  // The text "<app> pid <pid> ended" of the limit lines.
  [[nodiscard]] std::string EndedText(pid_t APid) const;
  // The line prefix "AppObject.<id>".
  [[nodiscard]] std::string LogPrefix() const;

  const int FId;
  const common::TDateTime FStartDateTime;
  const std::string FAppPath;
  const std::string FAppName;
  const std::string FAccount;
  const std::string FLang;
  const std::string FSession;
  const bool FStanding;
  const std::shared_ptr<TAppLauncher> FLauncher;
  mutable std::mutex FParamsLock;
  std::string FParams;  // guarded by FParamsLock
  std::atomic<int> FActiveQueryCount{0};
  std::atomic<int> FTotalQueryCount{0};
  std::shared_ptr<TWebMemoryMappedFile> FTransportBuffer;  // null for single-shot
  std::shared_ptr<TProcessWatch> FWatch;                   // null for single-shot
  pid_t FProcessId = 0;
  std::atomic<pid_t> FSingleShotPid{0};  // single-shot: the latest execution's program
  std::atomic<common::TDateTime> FExecutingStartDateTime{0};
  std::atomic<common::TDateTime> FExecutingFinishDateTime{0};
  std::atomic<int> FExecuting{0};
  std::uint64_t FLastRelease = 0;  // guarded by the process list's lock
  std::atomic<bool> FNeedTerminate{false};
  std::atomic<bool> FTerminating{false};
  std::atomic<std::int32_t> FCloseLimit{-1};  // StopTimeout once EndForClose ran; -1 before
  common::TUniqueFd FCancelFd;  // single-shot: an eventfd, readable once EndForClose ran
  std::mutex FExecuteLock;      // held for the whole of one Execute
};

using TAppObjectPtr = std::shared_ptr<TAppObject>;

}  // namespace gw::gateway

#endif  // GW_GATEWAY_UNAPPOBJECT_H_
