#include "gateway/unProcessList.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "common/cuExceptions.h"
#include "common/cuLog.h"

namespace gw::gateway {

using gw::common::WriteLog;

namespace {

std::string ObjectPrefix(const TAppObject& AObject) {
  return "AppObject." + std::to_string(AObject.Id());
}

bool IsWaiting(const TAppObject& AObject) { return AObject.Standing() && AObject.Executing() == 0; }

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
                                   const std::string& ASession, bool AStanding,
                                   std::string AParams) {
  const std::scoped_lock lock(FLock);
  TAppObjectPtr object;
  if (AStanding) {
    const auto it = std::find_if(FItems.begin(), FItems.end(), [&](const TAppObjectPtr& AItem) {
      return AItem->IsReusableFor(AAccount, AAppPath, ALang, ASession);
    });
    if (it != FItems.end()) {
      object = *it;
      WriteLog(ObjectPrefix(*object) + ".Reuse");
    }
  }
  if (!object) {
    object = std::make_shared<TAppObject>(AAppPath, AAppName, AAccount, ALang, ASession, AStanding,
                                          FLauncher);
    FItems.push_back(object);
  }
  object->BeginRequest(std::move(AParams));
  ++FChangeCount;
  return object;
}

void TProcessList::Release(const TAppObjectPtr& AObject) {
  const std::scoped_lock lock(FLock);
  if (AObject->EndRequest() == 0 && (!AObject->Standing() || AObject->NeedTerminate())) {
    WriteLog(ObjectPrefix(*AObject) + ".DeleteByRequest");
    if (const auto it = std::find(FItems.begin(), FItems.end(), AObject); it != FItems.end())
      FItems.erase(it);
  }
  ++FChangeCount;
}

void TProcessList::EndAtLocked(std::size_t AIndex) {
  TAppObjectPtr object = std::move(FItems[AIndex]);
  FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(AIndex));
  object->Terminate();
  // The object is destroyed here unless a request still holds it; that request then ends
  // with an error, since the object is terminating.
}

std::int32_t TProcessList::EndWhereLocked(const TObjectTest& AShouldEnd,
                                          std::string_view ALogSuffix) {
  std::int32_t ended = 0;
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
  return FItems;
}

std::size_t TProcessList::Count() const {
  const std::scoped_lock lock(FLock);
  return FItems.size();
}

}  // namespace gw::gateway
