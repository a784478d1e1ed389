// cuScreenCursor: the busy-cursor count and how a window shows it.
//
// Work that keeps the user waiting (a program launch) pushes the hourglass for its length
// and pops it on every path; a window shows the cursor through the handlers it installs,
// and without a window only the count changes. All functions may be called from any
// thread.
#ifndef GW_COMMON_DESKTOP_CUSCREENCURSOR_H_
#define GW_COMMON_DESKTOP_CUSCREENCURSOR_H_

#include <cstdint>
#include <functional>

namespace gw::common {

// Cursor identifiers of the windowing toolkit.
inline constexpr std::int16_t kCursorDefault = 0;
inline constexpr std::int16_t kCursorHourGlass = -11;

// How a window shows the screen cursor: Get returns the cursor shown now, Set shows
// another. They are called while the cursor state is locked, on the thread that pushes or
// pops, so they must return at once (a window posts the change to its own thread) and
// must not push or pop themselves. Either may be empty.
struct TScreenCursorHandlers {
  std::function<std::int16_t()> Get;
  std::function<void(std::int16_t ACursor)> Set;
};
// Installs the window's handlers; empty handlers (the default) show nothing.
void SetScreenCursorHandlers(TScreenCursorHandlers AHandlers);

// The busy-cursor count. The first push remembers the cursor shown and shows ACursor; a
// nested push shows ACursor unless it is the hourglass; the pop that brings the count back
// to 0 shows the remembered cursor again. Push returns the new count. Pop at 0 raises
// EAssertionFailed and changes nothing.
int PushScreenCursor(std::int16_t ACursor);
void PopScreenCursor();
[[nodiscard]] int ScreenCursorCount() noexcept;

// Pushes the hourglass for its lifetime and pops it on every path out of the scope.
class TBusyCursor {
 public:
  TBusyCursor() { PushScreenCursor(kCursorHourGlass); }
  ~TBusyCursor() {
    try {
      PopScreenCursor();
    } catch (...) {
      // Cannot happen: the push in the constructor raised the count.
    }
  }
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;
};

}  // namespace gw::common

#endif  // GW_COMMON_DESKTOP_CUSCREENCURSOR_H_
