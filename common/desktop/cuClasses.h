// cuClasses: TItfObject, a base object that keeps a list of listeners and tells them of changes.
//
// A listener (TItfNotifyEvent) is an operation bound to its object. Listeners are called
// from the last registered to the first; each call gets the notifying object, a code that
// says what happened (never 0) and two detail values. Not locked: register, unregister and
// notify from one thread (the thread that owns the object). The object owns its list of
// listeners, never the listeners' objects.
#ifndef GW_COMMON_DESKTOP_CUCLASSES_H_
#define GW_COMMON_DESKTOP_CUCLASSES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace gw::common {

class TItfObject;

// A listener: a function bound to an object. Two listeners are equal when both the function
// and the object are the same; the object is compared by address, never by value.
//
// Of<&TForm::LanguageChanged>(form) binds a member function: every class and member
// function gets its own function here, so equality means "the same member function of the
// same object". The object address is the one the member function's class sees.
class TItfNotifyEvent {
 public:
  using TFunction = void (*)(void* AObject, TItfObject& ASender, std::intptr_t ANotify,
                             std::intptr_t AParam1, std::intptr_t AParam2);

  // An unset listener; registering it is an assertion failure.
  constexpr TItfNotifyEvent() noexcept = default;
  // AFunction called with AObject as its first argument; AObject may be null.
  constexpr TItfNotifyEvent(TFunction AFunction, void* AObject) noexcept
      : FFunction(AFunction), FObject(AObject) {}

  // Binds AMethod, a member function of T taking (TItfObject&, intptr_t, intptr_t,
  // intptr_t), to AObject, which must outlive its registration.
  template <auto AMethod, class T>
  [[nodiscard]] static TItfNotifyEvent Of(T& AObject) noexcept {
    static_assert(std::is_member_function_pointer_v<decltype(AMethod)>,
                  "Of<> binds a member function");
    static_assert(std::is_invocable_v<decltype(AMethod), T&, TItfObject&, std::intptr_t,
                                      std::intptr_t, std::intptr_t>,
                  "a listener takes (TItfObject&, intptr_t, intptr_t, intptr_t)");
    return TItfNotifyEvent(&CallMember<T, AMethod>, const_cast<std::remove_cv_t<T>*>(&AObject));
  }

  [[nodiscard]] constexpr bool IsSet() const noexcept { return FFunction != nullptr; }
  [[nodiscard]] constexpr void* Object() const noexcept { return FObject; }

  // REQUIRES: IsSet().
  void operator()(TItfObject& ASender, std::intptr_t ANotify, std::intptr_t AParam1,
                  std::intptr_t AParam2) const {
    FFunction(FObject, ASender, ANotify, AParam1, AParam2);
  }

  friend constexpr bool operator==(const TItfNotifyEvent&, const TItfNotifyEvent&) = default;

 private:
  template <class T, auto AMethod>
  static void CallMember(void* AObject, TItfObject& ASender, std::intptr_t ANotify,
                         std::intptr_t AParam1, std::intptr_t AParam2) {
    std::invoke(AMethod, *static_cast<T*>(AObject), ASender, ANotify, AParam1, AParam2);
  }

  TFunction FFunction = nullptr;
  void* FObject = nullptr;
};

class TItfObject {
 public:
  // Codes passed to the listeners. Derived classes add their own positive codes.
  static constexpr std::intptr_t kNotifyDestroying = -1;  // destroyed while listeners remain

  TItfObject() : TItfObject("TItfObject") {}
  TItfObject(const TItfObject&) = delete;
  TItfObject& operator=(const TItfObject&) = delete;
  // Every listener must have unregistered by now. If some remain, they are told with
  // kNotifyDestroying (unless CheckNoListeners did so already) through this class's own
  // Notify, and the misuse is written to standard error with the class name; nothing is
  // thrown. Owners that want the misuse raised call CheckNoListeners first.
  virtual ~TItfObject();

  // The name of the most derived class, as given at construction ("TLocalization").
  [[nodiscard]] std::string_view ClassName() const noexcept { return FClassName; }

  // Appends AListener. REQUIRES: AListener is set and not registered yet (assertion
  // failures; the second one's message is ClassName()).
  void RegisterListener(const TItfNotifyEvent& AListener);
  // Removes AListener if registered; later listeners move one place down.
  // REQUIRES: AListener is set.
  void UnregisterListener(const TItfNotifyEvent& AListener);
  // Position of AListener in registration order, or -1. REQUIRES: AListener is set.
  [[nodiscard]] std::ptrdiff_t IndexOfListener(const TItfNotifyEvent& AListener) const;
  [[nodiscard]] std::size_t ListenerCount() const noexcept { return FListeners.size(); }

  // Call just before destroying the object. Without listeners it does nothing. Otherwise
  // it calls Notify(kNotifyDestroying, 0, 0) and then raises EAssertionFailed whose message
  // starts with ClassName(); the object stays usable and its destructor stays quiet about
  // the notification already made.
  void CheckNoListeners();

 protected:
  // AClassName names the most derived class; it must outlive the object (a literal).
  explicit TItfObject(std::string_view AClassName) : FClassName(AClassName) {}

  // Calls every listener registered when the call starts, each once, from the last
  // registered to the first, with (*this, ANotify, AParam1, AParam2). A listener may
  // unregister itself or others during its call: listeners removed before their turn are
  // not called, and listeners registered during the notification (re-registered ones
  // included) are not called by it. An exception from a listener ends the notification
  // and propagates. REQUIRES: ANotify != 0.
  virtual void Notify(std::intptr_t ANotify, std::intptr_t AParam1, std::intptr_t AParam2);

 private:
  // A registration: the listener and a serial number unique within this object, so that a
  // listener removed and registered again counts as a new registration.
  struct TRegistration {
    TItfNotifyEvent Listener;
    std::uint64_t Serial;
  };

  [[nodiscard]] bool IsRegistered(std::uint64_t ASerial) const noexcept;

  std::string_view FClassName;
  std::vector<TRegistration> FListeners;  // in registration order
  std::uint64_t FNextSerial = 0;
  bool FDestroyingNotified = false;  // CheckNoListeners has sent kNotifyDestroying
};

}  // namespace gw::common

#endif  // GW_COMMON_DESKTOP_CUCLASSES_H_
