// unScreenCursor: the busy cursor of the launcher, shown by the window.
//
// The launcher counts its busy cursor on whichever thread launches a program and asks the
// installed handlers to show a cursor; TScreenCursor answers at once and posts the change
// to the application's thread, where the cursor becomes Qt's override cursor (the
// hourglass is Qt::WaitCursor) and the default cursor removes the override again. Make it
// on the application's thread; it installs the handlers for its lifetime.
#ifndef GW_MONITOR_UNSCREENCURSOR_H_
#define GW_MONITOR_UNSCREENCURSOR_H_

#include <QObject>
#include <atomic>
#include <cstdint>

namespace gw::monitor {

// The Qt cursor shape for a cursor identifier of the launcher.
[[nodiscard]] Qt::CursorShape CursorShapeOf(std::int16_t ACursor);

class TScreenCursor {
 public:
  TScreenCursor();
  ~TScreenCursor();
  TScreenCursor(const TScreenCursor&) = delete;
  TScreenCursor& operator=(const TScreenCursor&) = delete;

 private:
  // On the application's thread: shows ACursor.
  void Show(std::int16_t ACursor);

  // Posted changes run in its thread and are dropped once it is gone.
  QObject FContext;
  // The cursor last asked for: what the launcher sees as shown.
  std::atomic<std::int16_t> FAsked;
  bool FOverridden = false;  // application thread only: our override cursor is set
};

}  // namespace gw::monitor

#endif  // GW_MONITOR_UNSCREENCURSOR_H_
