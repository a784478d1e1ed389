// unProcessList: the live application process objects and everything done to them.
//
// TProcessList holds the process objects in creation order. Requests choose an object
// (reusing an idle standing one or making a new one) and release it when they are done;
// the controlling thread ends objects by command or by the automatic-termination rules
// and reads a snapshot of the list for display. The window never touches an object: it
// shows the rows of Snapshot() and names objects by their identifiers.
//
// Limits: a new standing process is made only within the caps of TProcessLimits (the
// application's own, and the total); at a cap the longest-idle standing process within it
// is ended to make room, and with none idle the request is refused (503). Objects with a
// request assigned are never ended by the automatic rules, terminate-all-waiting or a cap;
// terminate-selected ends whatever the operator names.
//
// Locks: one lock guards the list. It is held while an object is chosen (a new standing
// object launches its program under it), released, or ended, and while a snapshot is
// copied; it is never held while an object executes a request. Log lines are written
// under it, so the order is list lock -> log lock; the journal's lock (TGateway) is never
// taken together with it. The change counter moves whenever the list or a listed
// object's counters change. All methods may be called from any thread.
#ifndef GW_GATEWAY_UNPROCESSLIST_H_
#define GW_GATEWAY_UNPROCESSLIST_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/cuDateTime.h"
#include "gateway/unAppLauncher.h"
#include "gateway/unAppObject.h"
#include "gateway/unLimits.h"

namespace gw::gateway {

// Settings of the automatic termination; the window edits them, a run without a window
// keeps these defaults.
struct TAutoTerminateSettings {
  bool IdleRule = true;         // end standing processes idle since their latest answer
  std::int64_t IdleLimit = 35;  // whole seconds
  bool AgeRule = true;          // end idle standing processes launched long ago
  std::int64_t AgeLimit = 300;  // whole seconds
};

// One listed object as it was when the snapshot was taken.
struct TProcessInfo {
  int Id = 0;
  std::string AppName;
  bool Standing = false;
  pid_t ProcessId = 0;  // the standing program's pid; 0 for single-shot
  int Executing = 0;    // 0 or 1
  int ActiveQueryCount = 0;
  int TotalQueryCount = 0;
  gw::common::TDateTime StartDateTime = 0;
  gw::common::TDateTime ExecutingStartDateTime = 0;   // 0 before the first execution
  gw::common::TDateTime ExecutingFinishDateTime = 0;  // 0 until the first has ended
  std::string Account;
  std::string Lang;
  std::string Session;
  std::string Params;  // argument text of the latest request
};

class TProcessList {
 public:
  // Every object made here starts its programs through ALauncher.
  explicit TProcessList(std::shared_ptr<TAppLauncher> ALauncher = SystemAppLauncher());
  TProcessList(const TProcessList&) = delete;
  TProcessList& operator=(const TProcessList&) = delete;
  // Ends every object still listed (EndAll).
  ~TProcessList();

  // Takes an object for one request: for a standing request, of the listed objects that
  // are reusable for the same program, account, language and session, the one released
  // most recently (the first listed when none has been released; logged
  // "AppObject.<id>.Reuse"), else a new object, listed at the end. The new object's
  // program is launched here, under the list's lock. Counts the request as begun with the
  // argument text AParams. Raises what the object's creation raises (nothing is listed).
  // A new standing object must fit ALimits: standing objects of the same AAppPath below
  // PerApp, all standing objects below Total. At a cap the waiting standing object within
  // it that has been idle longest (since its latest answer, or its launch) is ended; with
  // none waiting EGatewayStatusError 503 with Retry-After 1 is raised. Both with one
  // "Limit MaxProcesses ..." error line. After EndForClose every choice raises 503.
  TAppObjectPtr Choose(const std::string& AAppPath, const std::string& AAppName,
                       const std::string& AAccount, const std::string& ALang,
                       const std::string& ASession, bool AStanding, std::string AParams,
                       const TProcessLimits& ALimits = {});
  // Counts AObject's request as ended; a single-shot object, or one that must terminate,
  // leaves the list when no request holds it any more ("AppObject.<id>.DeleteByRequest").
  void Release(const TAppObjectPtr& AObject);

  // The window's commands: "AppObjectTerminateAll.Begin", the endings, one move of the
  // change counter, "AppObjectTerminateAll.End".
  // Ends every waiting standing process (standing, with no request assigned).
  void TerminateAllWaiting();
  // Ends the listed objects whose identifiers are in AIds, whatever their state; an
  // identifier no longer listed is skipped.
  void TerminateSelected(const std::vector<int>& AIds);
  // One tick of the automatic termination at the moment ANow.
  void AutoTerminate(const TAutoTerminateSettings& ASettings, gw::common::TDateTime ANow);
  // Ends every listed object (teardown).
  void EndAll();
  // The close has waited AStopTimeout seconds: every listed object with a request assigned
  // ends what it executes or is about to (TAppObject::EndForClose), and no further object
  // is chosen.
  void EndForClose(std::int32_t AStopTimeout);

  [[nodiscard]] std::vector<TProcessInfo> Snapshot() const;
  // The listed objects themselves, in order (for tests and the teardown's checks).
  [[nodiscard]] std::vector<TAppObjectPtr> Objects() const;
  [[nodiscard]] std::size_t Count() const;
  [[nodiscard]] std::int32_t ChangeCount() const noexcept { return FChangeCount.load(); }

 private:
  using TObjectTest = std::function<bool(const TAppObject&)>;
  // REQUIRES: FLock held. Removes the object at AIndex, tells it to end and drops the
  // list's hold of it.
  void EndAtLocked(std::size_t AIndex);
  // REQUIRES: FLock held. Ends, from the last listed object to the first, each for which
  // AShouldEnd holds, after the line "AppObject.<id>" + ALogSuffix when a suffix is given.
  // Returns how many were ended.
  std::int32_t EndWhereLocked(const TObjectTest& AShouldEnd, std::string_view ALogSuffix = {});
  void RunTerminateCommand(const TObjectTest& AShouldEnd);
  // REQUIRES: FLock held. Makes room for one more standing object of AAppPath within
  // ALimits, or raises the 503.
  void MakeRoomLocked(const std::string& AAppPath, const std::string& AAppName,
                      const TProcessLimits& ALimits);
  // REQUIRES: FLock held. While the standing objects for which AWithin holds number ALimit
  // or more, ends the longest-idle waiting one of them; raises the 503 (ARefusal) when none
  // is waiting. AScope names the cap in the log line ("for report", "in total").
  void MakeRoomWithinLocked(std::int32_t ALimit, const std::string& AScope,
                            const TObjectTest& AWithin, const std::string& ARefusal);

  const std::shared_ptr<TAppLauncher> FLauncher;
  mutable std::mutex FLock;
  std::vector<TAppObjectPtr> FItems;  // guarded by FLock; in creation order
  std::int32_t FCloseLimit = -1;      // guarded by FLock; StopTimeout once EndForClose ran
  std::atomic<std::int32_t> FChangeCount{0};
  std::uint64_t FReleaseCount = 0;  // guarded by FLock
};

}  // namespace gw::gateway

#endif  // GW_GATEWAY_UNPROCESSLIST_H_
