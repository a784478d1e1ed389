/*
 * Checks that ShowMessageBox works only through the handler set by SetMessageBoxHandler: with an
 * empty handler it throws Exception, and otherwise it hands over text, caption and flags unchanged
 * and returns the handler's result.
 */
#include "common/desktop/cuMessageBox.h"

#include <gtest/gtest.h>

#include <string>

#include "common/cuExceptions.h"

namespace gw::common {
namespace {

TEST(MessageBoxTest, AsksThroughTheInstalledHandlerOnly) {
  SetMessageBoxHandler({});
  try {
    (void)ShowMessageBox("Quit?", "Confirm", 36);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ("No message box is available", e.Message());
  }
  std::string seen;
  SetMessageBoxHandler([&](const std::string& AText, const std::string& ACaption, int AFlags) {
    seen = AText + "|" + ACaption + "|" + std::to_string(AFlags);
    return 6;
  });
  EXPECT_EQ(6, ShowMessageBox("Quit?", "Confirm", 36));
  EXPECT_EQ("Quit?|Confirm|36", seen);
  // Clears the handler again, so later tests start without one.
  SetMessageBoxHandler({});
}

}  // namespace
}  // namespace gw::common
