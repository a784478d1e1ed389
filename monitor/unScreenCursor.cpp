/*
 * Connects the launcher's cursor requests to Qt's override cursor. The Set handler stores the
 * cursor in an atomic and queues Show on FContext's thread, so it returns at once on any thread.
 * Get answers from that atomic, not from what is on screen. Show keeps at most one override of its
 * own on Qt's stack, tracked by FOverridden, and the destructor pops it.
 */
#include "monitor/unScreenCursor.h"

#include <QApplication>
#include <QCursor>

#include "common/desktop/cuScreenCursor.h"

namespace gw::monitor {

namespace {

// The toolkit's application-starting cursor (an arrow with an hourglass).
constexpr std::int16_t kCursorAppStart = -19;

}  // namespace

Qt::CursorShape CursorShapeOf(std::int16_t ACursor) {
  switch (ACursor) {
    case gw::common::kCursorHourGlass:
      return Qt::WaitCursor;
    case kCursorAppStart:
      return Qt::BusyCursor;
    default:
      return Qt::ArrowCursor;
  }
}

TScreenCursor::TScreenCursor() : FAsked(gw::common::kCursorDefault) {
  gw::common::TScreenCursorHandlers handlers;
  // Get returns the cursor last asked for, even before the queued Show has run.
  handlers.Get = [this] { return FAsked.load(); };
  handlers.Set = [this](std::int16_t ACursor) {
    FAsked.store(ACursor);
    // Queued to FContext, so Show runs on the thread that made the object. A change still pending
    // when FContext is destroyed is dropped.
    QMetaObject::invokeMethod(
        &FContext, [this, ACursor] { Show(ACursor); }, Qt::QueuedConnection);
  };
  gw::common::SetScreenCursorHandlers(std::move(handlers));
}

TScreenCursor::~TScreenCursor() {
  gw::common::SetScreenCursorHandlers({});
  // Pops the one override this object pushed, so the application's cursor is restored.
  if (FOverridden) QApplication::restoreOverrideCursor();
}

void TScreenCursor::Show(std::int16_t ACursor) {
  if (ACursor == gw::common::kCursorDefault) {
    if (FOverridden) QApplication::restoreOverrideCursor();
    FOverridden = false;
  } else if (FOverridden) {
    QApplication::changeOverrideCursor(QCursor(CursorShapeOf(ACursor)));
  } else {
    QApplication::setOverrideCursor(QCursor(CursorShapeOf(ACursor)));
    FOverridden = true;
  }
}

}  // namespace gw::monitor
