#include "common/desktop/cuScreenCursor.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "common/cuExceptions.h"

namespace gw::common {
namespace {

struct TScreenCursorState {
  // The count is atomic so that it can be read without the lock; changes of the count,
  // the remembering and the showing happen together under the lock, so that two launches
  // at once cannot remember each other's hourglass and leave it showing.
  std::mutex Lock;
  std::atomic<int> Count{0};
  std::int16_t Remembered = kCursorDefault;  // guarded by Lock
  TScreenCursorHandlers Handlers;            // guarded by Lock
};

TScreenCursorState& CursorState() {
  static TScreenCursorState state;
  return state;
}

}  // namespace

void SetScreenCursorHandlers(TScreenCursorHandlers AHandlers) {
  TScreenCursorState& state = CursorState();
  const std::lock_guard lock(state.Lock);
  state.Handlers = std::move(AHandlers);
}

int PushScreenCursor(std::int16_t ACursor) {
  TScreenCursorState& state = CursorState();
  const std::lock_guard lock(state.Lock);
  if (state.Count.load() == 0) {
    state.Remembered = state.Handlers.Get ? state.Handlers.Get() : kCursorDefault;
    if (state.Handlers.Set) state.Handlers.Set(ACursor);
  } else if (ACursor != kCursorHourGlass && state.Handlers.Set) {
    state.Handlers.Set(ACursor);
  }
  return ++state.Count;
}

void PopScreenCursor() {
  TScreenCursorState& state = CursorState();
  const std::lock_guard lock(state.Lock);
  GW_ASSERT(state.Count.load() > 0);
  if (--state.Count == 0 && state.Handlers.Set) state.Handlers.Set(state.Remembered);
}

int ScreenCursorCount() noexcept { return CursorState().Count.load(); }

}  // namespace gw::common
