/*
 * Tests TItfObject's listener registry and notification, together with the TItfNotifyEvent handle
 * that names one listener. TNotifier makes Notify callable from the tests. TProbe listeners append
 * their one-letter names to a shared log and may register or unregister others while being called,
 * which checks calling order and how a notification copes with the list changing underneath it.
 * Further tests cover event equality, index lookup, duplicate and unset listeners, and what
 * CheckNoListeners and the destructor do with listeners left behind.
 */
#include "common/desktop/cuClasses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cuExceptions.h"

namespace gw::common {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A TItfObject whose notification the tests can start.
class TNotifier : public TItfObject {
 public:
  using TItfObject::Notify;
};

// A listener that records each call in a shared log and may then act on the notifier.
struct TProbe {
  std::string Name;
  // Shared log to append Name to; when null, calls are not recorded in order.
  std::string* Log = nullptr;
  // Runs after the call is recorded, so a probe can change the registry in the middle of a
  // notification.
  std::function<void()> OnCall;
  // Every notification code received, in arrival order.
  std::vector<std::intptr_t> Codes;

  void Changed(TItfObject&, std::intptr_t ANotify, std::intptr_t, std::intptr_t) {
    if (Log != nullptr) *Log += Name;
    Codes.push_back(ANotify);
    if (OnCall) OnCall();
  }
  void Other(TItfObject&, std::intptr_t, std::intptr_t, std::intptr_t) {}
  // Builds a new handle on each call. Handles from the same object and method compare equal, so a
  // probe can be unregistered through a fresh one.
  [[nodiscard]] TItfNotifyEvent Event() { return TItfNotifyEvent::Of<&TProbe::Changed>(*this); }
};

// Probes named by one letter each; actions are written as "-X" (unregister X) and "+X"
// (register X), performed in order.
class TNotifyTest : public ::testing::Test {
 protected:
  // Creates probes on first use and keeps each behind a unique_ptr, so the address its events
  // refer to stays fixed as the map grows.
  TProbe& Probe(char AName) {
    auto& probe = FProbes[AName];
    if (!probe) {
      probe = std::make_unique<TProbe>();
      probe->Name = std::string(1, AName);
      probe->Log = &FLog;
    }
    return *probe;
  }

  void RegisterAll(std::string_view ANames) {
    for (const char name : ANames) FNotifier.RegisterListener(Probe(name).Event());
  }

  // AActions is read in pairs of sign and name; a trailing odd character is skipped by the i + 1
  // bound. Probes named in the actions are looked up only when the action runs.
  void SetActions(char AName, std::string AActions) {
    Probe(AName).OnCall = [this, AActions] {
      for (std::size_t i = 0; i + 1 < AActions.size(); i += 2) {
        const TItfNotifyEvent event = Probe(AActions[i + 1]).Event();
        if (AActions[i] == '-')
          FNotifier.UnregisterListener(event);
        else
          FNotifier.RegisterListener(event);
      }
    };
  }

  // Names of the registered probes in registration order.
  std::string Registered() {
    // Collects the registered names and orders them by the notifier's index. For example, B
    // removed and added again gives "ACDB".
    std::string names;
    for (auto& [name, probe] : FProbes)
      if (FNotifier.IndexOfListener(probe->Event()) >= 0) names += name;
    std::sort(names.begin(), names.end(), [this](char ALeft, char ARight) {
      return FNotifier.IndexOfListener(Probe(ALeft).Event()) <
             FNotifier.IndexOfListener(Probe(ARight).Event());
    });
    return names;
  }

  // Every probe is unregistered so FNotifier's destructor finds no listeners left behind to
  // report; unregistering one that is absent does nothing.
  void TearDown() override {
    for (auto& [name, probe] : FProbes) FNotifier.UnregisterListener(probe->Event());
  }

  std::map<char, std::unique_ptr<TProbe>> FProbes;
  std::string FLog;
  TNotifier FNotifier;
};

// Listeners are called from the last registered to the first, each at most once. Worked case
// "removes the next one": with ABCD registered, D runs, then C unregisters B, so B is skipped and
// A runs. The log reads "DCA" and "ACD" remains. Listeners added during the call, or removed and
// re-added before their turn, are not called.
TEST_F(TNotifyTest, CallsEachListenerOnceFromLastToFirstWhatTheyChange) {
  const struct {
    const char* Label;
    std::map<char, std::string> Actions;
    const char* Called;      // in calling order
    const char* Registered;  // afterwards, in registration order
  } kCases[] = {
      {"nothing changes", {}, "DCBA", "ABCD"},
      {"first called removes itself", {{'D', "-D"}}, "DCBA", "ABC"},
      {"middle one removes itself", {{'B', "-B"}}, "DCBA", "ACD"},
      {"last called removes itself", {{'A', "-A"}}, "DCBA", "BCD"},
      {"removes itself and the one called before", {{'C', "-C-D"}}, "DCBA", "AB"},
      {"removes one already called", {{'C', "-D"}}, "DCBA", "ABC"},
      {"removes the next one", {{'C', "-B"}}, "DCA", "ACD"},
      {"first called removes two later ones", {{'D', "-A-B"}}, "DC", "CD"},
      {"removes itself and the next one", {{'B', "-B-A"}}, "DCB", "CD"},
      {"removes everybody", {{'C', "-A-B-C-D"}}, "DC", ""},
      {"first called removes all others", {{'D', "-A-B-C"}}, "D", "D"},
      {"appended ones are not called", {{'C', "+E+F"}}, "DCBA", "ABCDEF"},
      {"first called removes itself and appends", {{'D', "-D+E"}}, "DCBA", "ABCE"},
      {"re-registered before its turn is not called", {{'C', "-B+B"}}, "DCA", "ACDB"},
      {"each of several removes itself", {{'D', "-D"}, {'B', "-B"}, {'A', "-A"}}, "DCBA", "C"},
  };
  for (const auto& c : kCases) {
    FProbes.clear();
    FLog.clear();
    RegisterAll("ABCD");
    for (const auto& [name, actions] : c.Actions) SetActions(name, actions);
    EXPECT_NO_THROW(FNotifier.Notify(7, 0, 0)) << c.Label;
    EXPECT_EQ(c.Called, FLog) << c.Label;
    EXPECT_EQ(c.Registered, Registered()) << c.Label;
    // Clears the registry before the next pass's FProbes.clear destroys the probes these events
    // point to.
    for (auto& [name, probe] : FProbes) FNotifier.UnregisterListener(probe->Event());
  }
}

TEST_F(TNotifyTest, PassesSenderCodeAndParameters) {
  struct TCapture {
    TItfObject* Sender = nullptr;
    std::intptr_t Values[3] = {};
    void Changed(TItfObject& ASender, std::intptr_t ANotify, std::intptr_t AParam1,
                 std::intptr_t AParam2) {
      Sender = &ASender;
      Values[0] = ANotify;
      Values[1] = AParam1;
      Values[2] = AParam2;
    }
  } capture;
  const auto event = TItfNotifyEvent::Of<&TCapture::Changed>(capture);
  FNotifier.RegisterListener(event);
  FNotifier.Notify(-5, 6, -7);
  EXPECT_EQ(&FNotifier, capture.Sender);
  EXPECT_EQ(-5, capture.Values[0]);
  EXPECT_EQ(6, capture.Values[1]);
  EXPECT_EQ(-7, capture.Values[2]);
  FNotifier.UnregisterListener(event);
}

// Code 0 is refused before any listener runs, so nothing is logged.
TEST_F(TNotifyTest, CodeZeroIsAnAssertionFailure) {
  RegisterAll("A");
  EXPECT_THROW(FNotifier.Notify(0, 1, 2), EAssertionFailed);
  EXPECT_EQ("", FLog);
}

// B, called first as the last registered, throws. The exception leaves Notify and A is never
// reached.
TEST_F(TNotifyTest, ListenerErrorEndsTheNotification) {
  RegisterAll("AB");
  Probe('B').OnCall = [] { throw std::runtime_error("listener failed"); };
  EXPECT_THROW(FNotifier.Notify(1, 0, 0), std::runtime_error);
  EXPECT_EQ("B", FLog);
}

// Two events are equal only when both the called function and the object match, and a default
// event is unset. The raw constructor pairs a plain function with a context pointer, and equality
// compares both.
TEST(ItfNotifyEventTest, EqualWhenFunctionAndObjectAreTheSame) {
  TProbe first, second;
  const auto changedOfFirst = TItfNotifyEvent::Of<&TProbe::Changed>(first);
  EXPECT_EQ(changedOfFirst, TItfNotifyEvent::Of<&TProbe::Changed>(first));
  EXPECT_NE(changedOfFirst, TItfNotifyEvent::Of<&TProbe::Changed>(second));
  EXPECT_NE(changedOfFirst, TItfNotifyEvent::Of<&TProbe::Other>(first));
  EXPECT_FALSE(TItfNotifyEvent().IsSet());
  EXPECT_TRUE(changedOfFirst.IsSet());

  static int calls = 0;
  const TItfNotifyEvent::TFunction plain = [](void*, TItfObject&, std::intptr_t, std::intptr_t,
                                              std::intptr_t) { ++calls; };
  int context = 0;
  EXPECT_EQ(TItfNotifyEvent(plain, &context), TItfNotifyEvent(plain, &context));
  EXPECT_NE(TItfNotifyEvent(plain, &context), TItfNotifyEvent(plain, nullptr));
}

// Indices follow registration order and close up after a removal. The same object with another
// method counts as a separate listener. Removing an unregistered event does nothing, and
// registering again appends at the end.
TEST(ItfObjectTest, RegistrationOrderAndLookup) {
  TNotifier notifier;
  TProbe a, b, c;
  notifier.RegisterListener(a.Event());
  notifier.RegisterListener(b.Event());
  notifier.RegisterListener(TItfNotifyEvent::Of<&TProbe::Other>(a));
  EXPECT_EQ(0, notifier.IndexOfListener(a.Event()));
  EXPECT_EQ(1, notifier.IndexOfListener(b.Event()));
  EXPECT_EQ(2, notifier.IndexOfListener(TItfNotifyEvent::Of<&TProbe::Other>(a)));
  EXPECT_EQ(-1, notifier.IndexOfListener(c.Event()));

  notifier.UnregisterListener(c.Event());  // not registered: nothing happens
  EXPECT_EQ(3u, notifier.ListenerCount());
  notifier.UnregisterListener(a.Event());
  EXPECT_EQ(0, notifier.IndexOfListener(b.Event()));
  EXPECT_EQ(1, notifier.IndexOfListener(TItfNotifyEvent::Of<&TProbe::Other>(a)));
  notifier.RegisterListener(a.Event());  // registering again after removal is allowed
  EXPECT_EQ(2, notifier.IndexOfListener(a.Event()));

  notifier.UnregisterListener(a.Event());
  notifier.UnregisterListener(b.Event());
  notifier.UnregisterListener(TItfNotifyEvent::Of<&TProbe::Other>(a));
  EXPECT_EQ(0u, notifier.ListenerCount());
}

// A duplicate registration fails with a message that starts with the class name, and the count
// stays at one.
TEST(ItfObjectTest, RegisteringTwiceFailsWithTheClassName) {
  TNotifier notifier;
  TProbe a;
  notifier.RegisterListener(a.Event());
  try {
    notifier.RegisterListener(a.Event());
    ADD_FAILURE() << "no exception";
  } catch (const EAssertionFailed& e) {
    EXPECT_THAT(e.Message(), StartsWith("TItfObject ("));
  }
  EXPECT_EQ(1u, notifier.ListenerCount());
  notifier.UnregisterListener(a.Event());
}

TEST(ItfObjectTest, UnsetListenerIsAnAssertionFailure) {
  TNotifier notifier;
  EXPECT_THROW(notifier.RegisterListener(TItfNotifyEvent()), EAssertionFailed);
  EXPECT_THROW(notifier.UnregisterListener(TItfNotifyEvent()), EAssertionFailed);
  EXPECT_THROW((void)notifier.IndexOfListener(TItfNotifyEvent()), EAssertionFailed);
  EXPECT_EQ(0u, notifier.ListenerCount());
}

// CheckNoListeners sends kNotifyDestroying to the remaining listeners and then raises. Stderr
// capture starts before the notifier leaves scope, so the destructor's report about the one
// remaining listener can be read. a.Codes still holding a single code shows the destructor did not
// notify again.
TEST(ItfObjectTest, CheckNoListenersNotifiesThenRaisesWithTheClassName) {
  TProbe a;
  {
    TNotifier notifier;
    notifier.CheckNoListeners();  // no listeners: nothing to report
    notifier.RegisterListener(a.Event());
    try {
      notifier.CheckNoListeners();
      ADD_FAILURE() << "no exception";
    } catch (const EAssertionFailed& e) {
      EXPECT_THAT(e.Message(), StartsWith("TItfObject ("));
    }
    EXPECT_EQ(std::vector<std::intptr_t>{TItfObject::kNotifyDestroying}, a.Codes);
    ::testing::internal::CaptureStderr();
  }  // the destructor reports the listener left behind, without notifying again
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("TItfObject destroyed while 1 listener(s) remain registered"));
  EXPECT_EQ(std::vector<std::intptr_t>{TItfObject::kNotifyDestroying}, a.Codes);
}

// The destructor notifies the remaining listeners, last first, and writes a report that includes a
// listener's error text to stderr instead of throwing. b, registered last, is called first and its
// exception stops the notification before a. A notifier destroyed with no listeners writes
// nothing.
TEST(ItfObjectTest, DestructorNotifiesRemainingListenersAndReportsWithoutThrowing) {
  TProbe a, b;
  b.OnCall = [] { throw std::runtime_error("cannot let go"); };
  ::testing::internal::CaptureStderr();
  {
    TNotifier notifier;
    notifier.RegisterListener(a.Event());
    notifier.RegisterListener(b.Event());
  }
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(report, HasSubstr("TItfObject destroyed while 2 listener(s) remain registered"));
  EXPECT_THAT(report, HasSubstr("cannot let go"));
  EXPECT_EQ(std::vector<std::intptr_t>{TItfObject::kNotifyDestroying}, b.Codes);
  EXPECT_TRUE(a.Codes.empty());  // b's error ended the notification

  ::testing::internal::CaptureStderr();
  { TNotifier quiet; }
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
}

}  // namespace
}  // namespace gw::common
