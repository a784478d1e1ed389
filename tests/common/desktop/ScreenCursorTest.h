// A fixture that installs screen-cursor handlers recording what the busy cursor asks a
// window to show, and removes them afterwards.
#ifndef GW_TESTS_COMMON_DESKTOP_SCREENCURSORTEST_H_
#define GW_TESTS_COMMON_DESKTOP_SCREENCURSORTEST_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/desktop/cuScreenCursor.h"

namespace gw::common::testing {

// Records what the busy cursor asks the window to show.
class TScreenCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetScreenCursorHandlers({[this] { return FShown; },
                             [this](std::int16_t ACursor) {
                               FShown = ACursor;
                               FShownLog.push_back(ACursor);
                             }});
  }
  void TearDown() override { SetScreenCursorHandlers({}); }
  std::int16_t FShown = 7;  // the window's own cursor before any push
  std::vector<std::int16_t> FShownLog;
};

}  // namespace gw::common::testing

#endif  // GW_TESTS_COMMON_DESKTOP_SCREENCURSORTEST_H_
