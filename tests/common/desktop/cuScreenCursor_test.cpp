/*
 * Tests the counted screen cursor. PushScreenCursor returns the new depth, and nested hourglass
 * pushes show nothing new. Only the pop that brings the count back to zero restores a cursor. The
 * TScreenCursorTest fixture records each cursor actually shown in FShown and FShownLog.
 */
#include "common/desktop/cuScreenCursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "common/cuExceptions.h"
#include "tests/common/desktop/ScreenCursorTest.h"

namespace gw::common {
namespace {

using testing::TScreenCursorTest;

TEST_F(TScreenCursorTest, CountsNestedPushesAndRestoresTheCursor) {
  constexpr std::int16_t kOther = -21;
  EXPECT_EQ(1, PushScreenCursor(kCursorHourGlass));
  EXPECT_EQ(2, PushScreenCursor(kCursorHourGlass));  // nested hourglass: nothing shown
  EXPECT_EQ(3, PushScreenCursor(kOther));            // nested other cursor: shown
  EXPECT_EQ(3, ScreenCursorCount());
  PopScreenCursor();
  PopScreenCursor();
  EXPECT_EQ(kOther, FShown) << "only the last pop restores";
  PopScreenCursor();
  EXPECT_EQ(0, ScreenCursorCount());
  // Three cursors were shown in all: the first hourglass, kOther, and then 7, set by the final
  // pop.
  EXPECT_EQ((std::vector<std::int16_t>{kCursorHourGlass, kOther, 7}), FShownLog);
}

TEST_F(TScreenCursorTest, PopWithoutPushIsAnAssertionFailure) {
  EXPECT_THROW(PopScreenCursor(), EAssertionFailed);
  EXPECT_EQ(0, ScreenCursorCount());
  EXPECT_TRUE(FShownLog.empty());
}

TEST_F(TScreenCursorTest, ConcurrentPushesLeaveNoHourglassBehind) {
  auto worker = [] {
    for (int i = 0; i < 2000; ++i) {
      PushScreenCursor(kCursorHourGlass);
      PopScreenCursor();
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  // Two threads each interleave 2000 push/pop pairs, and they must still end at zero with 7 shown
  // last.
  EXPECT_EQ(0, ScreenCursorCount());
  EXPECT_EQ(7, FShown);
}

// Plain TEST without the fixture: the counting works with no window present.
TEST(ScreenCursor, CountsWithoutAWindow) {
  EXPECT_EQ(1, PushScreenCursor(kCursorHourGlass));
  EXPECT_EQ(2, PushScreenCursor(kCursorHourGlass));
  PopScreenCursor();
  PopScreenCursor();
  EXPECT_EQ(0, ScreenCursorCount());
}

}  // namespace
}  // namespace gw::common
