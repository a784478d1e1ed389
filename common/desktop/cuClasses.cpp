#include "common/desktop/cuClasses.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "common/cuExceptions.h"

namespace gw::common {

TItfObject::~TItfObject() {
  if (FListeners.empty()) return;
  const std::size_t remaining = FListeners.size();
  std::string problem;
  if (!FDestroyingNotified) {
    // The derived part is gone already: only this class's Notify can run here. A throwing
    // listener must not take the process down from a destructor, so its error is reported
    // with the misuse instead.
    try {
      TItfObject::Notify(kNotifyDestroying, 0, 0);
    } catch (const std::exception& e) {
      problem = "; a listener failed on the notification: " + std::string(e.what());
    } catch (...) {
      problem = "; a listener failed on the notification";
    }
  }
  const std::string message = std::string(FClassName) + " destroyed while " +
                              std::to_string(remaining) + " listener(s) remain registered" +
                              problem + "\n";
  std::fputs(message.c_str(), stderr);
}

void TItfObject::RegisterListener(const TItfNotifyEvent& AListener) {
  GW_ASSERT(AListener.IsSet());
  GW_ASSERT_MSG(IndexOfListener(AListener) < 0, FClassName);
  FListeners.push_back({AListener, FNextSerial++});
}

void TItfObject::UnregisterListener(const TItfNotifyEvent& AListener) {
  const std::ptrdiff_t index = IndexOfListener(AListener);
  if (index >= 0) FListeners.erase(FListeners.begin() + index);
}

std::ptrdiff_t TItfObject::IndexOfListener(const TItfNotifyEvent& AListener) const {
  GW_ASSERT(AListener.IsSet());
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(FListeners.size()) - 1; i >= 0; --i)
    if (FListeners[static_cast<std::size_t>(i)].Listener == AListener) return i;
  return -1;
}

void TItfObject::CheckNoListeners() {
  if (FListeners.empty()) return;
  FDestroyingNotified = true;
  Notify(kNotifyDestroying, 0, 0);
  RaiseAssertion(__FILE__, __LINE__, FClassName);
}

bool TItfObject::IsRegistered(std::uint64_t ASerial) const noexcept {
  return std::any_of(
      FListeners.begin(), FListeners.end(),
      [ASerial](const TRegistration& ARegistration) { return ARegistration.Serial == ASerial; });
}

// The walk goes over a copy of the registrations taken at the start and calls an entry only
// while its registration is still in the list. Re-finding the position in the live list
// after each call instead (the current listener, else the one called before it) breaks when
// a listener removes itself together with the one called before it (neither can be found
// any more), and restarting from the end after the first call lets listeners registered
// during that call be called. The copy has neither problem and calls exactly the listeners
// that re-finding calls whenever it works: every entry of the live list below the current
// position is an original one, since registrations only ever append.
void TItfObject::Notify(std::intptr_t ANotify, std::intptr_t AParam1, std::intptr_t AParam2) {
  GW_ASSERT(ANotify != 0);
  const std::vector<TRegistration> snapshot = FListeners;
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
    if (!IsRegistered(it->Serial)) continue;  // removed before its turn
    it->Listener(*this, ANotify, AParam1, AParam2);
  }
}

}  // namespace gw::common
