// The limits read from the configuration file at start-up.
#include "gateway/unLimits.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/common/TestFolder.h"

namespace gw::gateway {
namespace {

// Overwrites limits.ini in the folder on each call and reads the limits through a TIniFile on it.
// The test calls this twice on the same folder, so the second content replaces the first.
TGatewayLimits ReadFrom(const common::testing::TTestFolder& AFolder, const std::string& AContent) {
  std::ofstream(AFolder / "limits.ini", std::ios::binary) << AContent;
  return ReadGatewayLimits(TIniFile(AFolder / "limits.ini"));
}

TEST(GatewayLimitsReadTest, DefaultsSettingsAndEachApplicationsOwn) {
  const common::testing::TTestFolder folder;
  // An empty file leaves every limit at its default, and each default is listed here.
  const TGatewayLimits defaults = ReadFrom(folder, "");
  EXPECT_EQ(0, defaults.App.Timeout);
  EXPECT_EQ(16777216, defaults.App.MaxOutputSize);
  EXPECT_EQ(256, defaults.MaxProcesses);
  EXPECT_EQ(10, defaults.StopTimeout);
  EXPECT_EQ(60, defaults.Server.ReadTimeout);
  EXPECT_EQ(60, defaults.Server.SendTimeout);
  EXPECT_EQ(1000, defaults.Server.MaxConnections);
  EXPECT_EQ(511, defaults.Server.ListenQueue);
  EXPECT_EQ(67108864, defaults.Server.MaxBodySize);
  EXPECT_EQ(65536, defaults.Server.MaxHeaderSize);
  EXPECT_EQ(1, defaults.Server.DeferAccept);

  // The app_ prefix, in any letter case, makes [APP_Report] and [app_quiet] application sections,
  // and [Settings] supplies their fallbacks. [other] has no such prefix, so its Timeout=9 reaches
  // nothing.
  const TGatewayLimits limits = ReadFrom(folder,
                                         "[Settings]\nTimeout=30\nMaxOutputSize=1000\n"
                                         "MaxProcesses=0\nReadTimeout=5\n"
                                         "[APP_Report]\nTimeout=2\nMaxProcesses=3\n"
                                         "[app_quiet]\nPath=x\n"
                                         "[other]\nTimeout=9\n");
  EXPECT_EQ(0, limits.MaxProcesses);  // switched off, not defaulted
  EXPECT_EQ(5, limits.Server.ReadTimeout);
  const struct {
    const char* Section;
    std::int32_t Timeout;
    std::int64_t MaxOutputSize;
    std::int32_t MaxProcesses;
  } cases[] = {
      {"app_report", 2, 1000, 3},  // its own, found whatever the letter case
      {"App_Report", 2, 1000, 3},
      {"app_quiet", 30, 1000, 0},  // [Settings]' defaults; no cap of its own
      {"app_later", 30, 1000, 0},  // a section added after start-up
  };
  // ForApp takes a section name in any letter case. A name not in the file, such as app_later,
  // gets the same [Settings] values as app_quiet, which sets only Path.
  for (const auto& c : cases) {
    const TAppLimits app = limits.ForApp(c.Section);
    EXPECT_EQ(c.Timeout, app.Timeout) << c.Section;
    EXPECT_EQ(c.MaxOutputSize, app.MaxOutputSize) << c.Section;
    EXPECT_EQ(c.MaxProcesses, app.MaxProcesses) << c.Section;
  }
  // The two entries are app_report and app_quiet.
  EXPECT_EQ(2u, limits.Apps.size());  // [other] is no application
}

}  // namespace
}  // namespace gw::gateway
