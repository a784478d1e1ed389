/*
 * Keeps the process objects in FItems behind one mutex, and every request passes through Choose
 * and then Release. Choose reuses the reusable standing object released most recently, or makes a
 * new one after MakeRoomLocked has ended idle standing objects to fit the caps. Release counts the
 * request as ended and may drop the object. Every ending goes through EndAtLocked, and each change
 * moves FChangeCount so a display can poll it. Once EndForClose has stored a non-negative
 * FCloseLimit, every later Choose refuses with 503.
 */
#include "gateway/unProcessList.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "common/cuExceptions.h"
#include "common/cuLog.h"
#include "gateway/unMetrics.h"

namespace gw::gateway {

using gw::common::WriteLog;

namespace {

std::string ObjectPrefix(const TAppObject& AObject) {
  return "AppObject." + std::to_string(AObject.Id());
}

// Standing and free: no request has it, none is about to run on it.
bool IsWaiting(const TAppObject& AObject) {
  // Only objects passing this test can be ended by a cap, by terminate-all-waiting or by the
  // automatic rules.
  return AObject.Standing() && AObject.Executing() == 0 && AObject.ActiveQueryCount() == 0;
}

// Since when a waiting object has had nothing to do.
gw::common::TDateTime IdleSince(const TAppObject& AObject) {
  const gw::common::TDateTime finished = AObject.ExecutingFinishDateTime();
  // A finish time of 0 means no execution has ended yet, so the launch time stands in: an object
  // launched at 10:00 and never used counts as idle since 10:00.
  return finished != 0 ? finished : AObject.StartDateTime();
}

// Copies plain values only, so the rows hold no object and keep none alive.
TProcessInfo Describe(const TAppObject& AObject) {
  TProcessInfo info;
  info.Id = AObject.Id();
  info.AppName = AObject.AppName();
  info.Standing = AObject.Standing();
  info.ProcessId = AObject.ProcessId();
  info.Executing = AObject.Executing();
  info.ActiveQueryCount = AObject.ActiveQueryCount();
  info.TotalQueryCount = AObject.TotalQueryCount();
  info.StartDateTime = AObject.StartDateTime();
  info.ExecutingStartDateTime = AObject.ExecutingStartDateTime();
  info.ExecutingFinishDateTime = AObject.ExecutingFinishDateTime();
  info.Account = AObject.Account();
  info.Lang = AObject.Lang();
  info.Session = AObject.Session();
  info.Params = AObject.Params();
  return info;
}

}  // namespace

TProcessList::TProcessList(std::shared_ptr<TAppLauncher> ALauncher)
    : FLauncher(std::move(ALauncher)) {
  GW_ASSERT(FLauncher != nullptr);
}

TProcessList::~TProcessList() { EndAll(); }

TAppObjectPtr TProcessList::Choose(const std::string& AAppPath, const std::string& AAppName,
                                   const std::string& AAccount, const std::string& ALang,
                                   const std::string& ASession, bool AStanding, std::string AParams,
                                   const TProcessLimits& ALimits) {
  const std::scoped_lock lock(FLock);
  // FCloseLimit is -1 until EndForClose clamps its value to 0 or more, so any non-negative value
  // means the gateway is closing.
  if (FCloseLimit >= 0) {
    gw::common::WriteLogError(
        LimitLine(kStopTimeoutKey, FCloseLimit, "s", "request refused, the gateway is closing"));
    GatewayMetrics().CountLimitHit(kStopTimeoutKey);
    throw EGatewayStatusError(503, "The gateway is closing");
  }
  TAppObjectPtr object;
  if (AStanding) {
    // Of the objects that may take the request, the one released last: its program is the
    // likeliest to be awake and still looking for work, and the others, left alone, go
    // idle and meet the automatic termination.
    for (const TAppObjectPtr& item : FItems) {
      // Only a strictly larger LastRelease replaces the pick, so on equal stamps (for example,
      // none released yet) the first reusable listed object wins.
      if (item->IsReusableFor(AAccount, AAppPath, ALang, ASession) &&
          (!object || item->LastRelease() > object->LastRelease()))
        object = item;
    }
    if (object) WriteLog(ObjectPrefix(*object) + ".Reuse");
  }
  if (!object) {
    // Room is made before the new object is pushed, so the newcomer is not in the count: with
    // PerApp 3 and three standing objects of this path, one waiting object is ended first.
    // Single-shot objects never meet the caps.
    if (AStanding) MakeRoomLocked(AAppPath, AAppName, ALimits);
    object = std::make_shared<TAppObject>(AAppPath, AAppName, AAccount, ALang, ASession, AStanding,
                                          FLauncher);
    FItems.push_back(object);
  }
  // The request is begun under the list lock, so no concurrent Choose or cap can see this object
  // as waiting in between.
  object->BeginRequest(std::move(AParams));
  ++FChangeCount;
  return object;
}

void TProcessList::MakeRoomLocked(const std::string& AAppPath, const std::string& AAppName,
                                  const TProcessLimits& ALimits) {
  // A limit of 0 or less turns that cap off. The per-application cap is checked first, so its
  // refusal is the one raised when both caps are full.
  if (ALimits.PerApp > 0) {
    MakeRoomWithinLocked(
        ALimits.PerApp, "for " + AAppName,
        [&AAppPath](const TAppObject& AObject) { return AObject.AppPath() == AAppPath; },
        "Application " + AAppName + " has reached its limit of " + std::to_string(ALimits.PerApp) +
            " processes");
  }
  if (ALimits.Total > 0) {
    MakeRoomWithinLocked(
        ALimits.Total, "in total", [](const TAppObject&) { return true; },
        "The gateway has reached its limit of " + std::to_string(ALimits.Total) + " processes");
  }
}

void TProcessList::MakeRoomWithinLocked(std::int32_t ALimit, const std::string& AScope,
                                        const TObjectTest& AWithin, const std::string& ARefusal) {
  // Each pass ends at most one object, so the loop repeats until the count is below the limit.
  // Busy standing objects count toward the cap, but only waiting ones can be ended.
  for (;;) {
    std::int32_t count = 0;
    std::optional<std::size_t> oldest;
    for (std::size_t i = 0; i < FItems.size(); ++i) {
      const TAppObject& object = *FItems[i];
      if (!object.Standing() || !AWithin(object)) continue;
      ++count;
      // The strict comparison keeps the earlier listed object when idle times are equal.
      if (IsWaiting(object) && (!oldest || IdleSince(object) < IdleSince(*FItems[*oldest])))
        oldest = i;
    }
    if (count < ALimit) return;
    if (!oldest) {
      gw::common::WriteLogError(
          LimitLine(kMaxProcessesKey, ALimit, AScope, "no idle process, request refused"));
      GatewayMetrics().CountLimitHit(kMaxProcessesKey);
      throw EGatewayStatusError(503, ARefusal + "; try again later", 1);
    }
    // The reference is read only before EndAtLocked moves the pointer out of FItems.
    const TAppObject& victim = *FItems[*oldest];
    gw::common::WriteLogError(LimitLine(
        kMaxProcessesKey, ALimit, AScope,
        victim.AppName() + " pid " + std::to_string(victim.ProcessId()) + " ended to make room"));
    GatewayMetrics().CountLimitHit(kMaxProcessesKey);
    EndAtLocked(*oldest);
    ++FChangeCount;
  }
}

void TProcessList::Release(const TAppObjectPtr& AObject) {
  const std::scoped_lock lock(FLock);
  // Every release gets a fresh stamp, even one that leaves the list, and Choose prefers the
  // highest stamp.
  AObject->SetLastRelease(++FReleaseCount);
  // A standing object that is not marked to terminate stays listed for reuse once its last request
  // ends.
  if (AObject->EndRequest() == 0 && (!AObject->Standing() || AObject->NeedTerminate())) {
    WriteLog(ObjectPrefix(*AObject) + ".DeleteByRequest");
    // The find tolerates an object that an ending command has already removed; then nothing is
    // erased.
    if (const auto it = std::find(FItems.begin(), FItems.end(), AObject); it != FItems.end())
      FItems.erase(it);
  }
  ++FChangeCount;
}

void TProcessList::EndAtLocked(std::size_t AIndex) {
  // The pointer is moved out and erased before Terminate, so the object is no longer listed when
  // it is told to end; the list lock is still held meanwhile.
  TAppObjectPtr object = std::move(FItems[AIndex]);
  FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(AIndex));
  object->Terminate();
  // The object is destroyed here unless a request still holds it; that request then ends
  // with an error, since the object is terminating.
}

std::int32_t TProcessList::EndWhereLocked(const TObjectTest& AShouldEnd,
                                          std::string_view ALogSuffix) {
  std::int32_t ended = 0;
  // Walking backwards keeps the indexes below i valid after erasing at i.
  for (std::size_t i = FItems.size(); i-- > 0;) {
    if (!AShouldEnd(*FItems[i])) continue;
    if (!ALogSuffix.empty()) WriteLog(ObjectPrefix(*FItems[i]) + std::string(ALogSuffix));
    EndAtLocked(i);
    ++ended;
  }
  return ended;
}

void TProcessList::RunTerminateCommand(const TObjectTest& AShouldEnd) {
  WriteLog("AppObjectTerminateAll.Begin");
  {
    const std::scoped_lock lock(FLock);
    EndWhereLocked(AShouldEnd);
    ++FChangeCount;  // once, whether or not anything was ended
  }
  WriteLog("AppObjectTerminateAll.End");
}

void TProcessList::TerminateAllWaiting() { RunTerminateCommand(IsWaiting); }

void TProcessList::TerminateSelected(const std::vector<int>& AIds) {
  RunTerminateCommand([&AIds](const TAppObject& AObject) {
    return std::find(AIds.begin(), AIds.end(), AObject.Id()) != AIds.end();
  });
}

void TProcessList::AutoTerminate(const TAutoTerminateSettings& ASettings,
                                 gw::common::TDateTime ANow) {
  if (!ASettings.IdleRule && !ASettings.AgeRule) return;
  // abs makes the result independent of argument order: finished at 10:00:00 with ANow at 10:00:40
  // gives 40, which meets the default IdleLimit of 35.
  const auto wholeSecondsTo = [ANow](gw::common::TDateTime AFrom) {
    return std::abs(gw::common::SecondsBetween(AFrom, ANow));
  };
  const std::scoped_lock lock(FLock);
  if (ASettings.IdleRule) {
    // Idle since the latest answer; a process that never answered is not judged here.
    FChangeCount += EndWhereLocked(
        [&](const TAppObject& AObject) {
          const gw::common::TDateTime finished = AObject.ExecutingFinishDateTime();
          return IsWaiting(AObject) && finished != 0 &&
                 wholeSecondsTo(finished) >= ASettings.IdleLimit;
        },
        ".DeleteByDelay");
  }
  if (ASettings.AgeRule) {
    // Runs after the idle rule, so an object that rule already ended is no longer listed and is
    // not counted twice.
    FChangeCount += EndWhereLocked(
        [&](const TAppObject& AObject) {
          return IsWaiting(AObject) &&
                 wholeSecondsTo(AObject.StartDateTime()) >= ASettings.AgeLimit;
        },
        ".DeleteByLongWork");
  }
}

void TProcessList::EndAll() {
  const std::scoped_lock lock(FLock);
  while (!FItems.empty()) EndAtLocked(FItems.size() - 1);
}

void TProcessList::EndForClose(std::int32_t AStopTimeout) {
  const std::scoped_lock lock(FLock);
  // A negative timeout becomes 0, so Choose still sees the gateway as closing.
  FCloseLimit = std::max(AStopTimeout, 0);
  // Only objects with a request assigned are told; the others stay listed until EndAll.
  for (const TAppObjectPtr& object : FItems)
    if (object->ActiveQueryCount() > 0) object->EndForClose(FCloseLimit);
}

std::vector<TProcessInfo> TProcessList::Snapshot() const {
  // Plain values are copied under the lock (no object's own lock is taken), so the caller
  // builds its display afterwards without holding up the requests. The snapshot holds no
  // object: an object ended meanwhile is still destroyed where the list lets it go.
  const std::scoped_lock lock(FLock);
  std::vector<TProcessInfo> rows;
  rows.reserve(FItems.size());
  for (const TAppObjectPtr& object : FItems) rows.push_back(Describe(*object));
  return rows;
}

std::vector<TAppObjectPtr> TProcessList::Objects() const {
  const std::scoped_lock lock(FLock);
  // Returns copies of the shared pointers, which keep the objects alive after they leave the list.
  return FItems;
}

std::size_t TProcessList::Count() const {
  const std::scoped_lock lock(FLock);
  return FItems.size();
}

}  // namespace gw::gateway
