/*
 * Checks the gateway's INI reading. FindIniValue and FindIniSections work on text held in memory,
 * ParseIniInteger works on one value, and TIniFile works on a file written into a temporary folder
 * for each test. The table tests run every row through the function under test and stream the
 * inputs into the failure message. The file tests show typed reads falling back to their defaults,
 * changes to the file showing at the next read even once its text is kept, and long values cut by
 * UTF-16 units.
 */
#include "gateway/unIniFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace gw::gateway {
namespace {

TEST(IniFileTest, FindsValuesByTheFormatRules) {
  // One text serves every row of kCases. It mixes CRLF and LF line ends, has comment lines
  // starting with ';' and '#', and a line with no '='. It also holds a key repeated in another
  // letter case, a section repeated in another letter case, and a section name with non-ASCII
  // letters.
  const std::string kIni =
      "\xEF\xBB\xBF; comment\r\n"
      "[Settings]\r\n"
      "  Port = 8080 \r\n"
      "# another comment\n"
      "LogPath=\"..\\logs\"\n"
      "Quoted='x y'\n"
      "Mixed=\"x'\n"
      "Empty=\n"
      "no equals sign\n"
      "port=9999\n"
      "[app_calc]\n"
      "Path=apps/calc\n"
      "[APP_CALC]\n"
      "Path=second/section\n"
      "Standing=1\n"
      "[app_отчёт]\n"
      "Path=apps/report\n";
  // A row expects std::nullopt where the lookup must find nothing. A line with no '=', or a
  // comment line, defines no key even when the whole line is given as the key.
  const struct {
    const char* Section;
    const char* Key;
    std::optional<std::string> Expected;
  } kCases[] = {
      {"Settings", "Port", "8080"},         // blanks trimmed, BOM skipped
      {"SETTINGS", "port", "8080"},         // names ignore case; the first key wins
      {"Settings", "LogPath", "..\\logs"},  // double quotes removed
      {"Settings", "Quoted", "x y"},        // single quotes removed
      {"Settings", "Mixed", "\"x'"},        // no matching pair: kept
      {"Settings", "Empty", ""},
      {"Settings", "no equals sign", std::nullopt},
      {"Settings", "; comment", std::nullopt},
      {"app_calc", "Path", "apps/calc"},
      {"app_calc", "Standing", std::nullopt},  // only the first of a repeated section counts
      {"app_отчёт", "Path", "apps/report"},
      {"missing", "Path", std::nullopt},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.Expected, FindIniValue(kIni, c.Section, c.Key)) << c.Section << "/" << c.Key;
}

// Names come out in first-seen order, and a later one that differs only in letter case is dropped.
// In the last row " [ app_a ] " is trimmed to app_a, "[APP_A]" is dropped as a repeat, "[app_b"
// still gives app_b without its ']', and ";[app_c]" is a comment. A key before any section gives
// no name.
TEST(IniFileTest, SectionsInFileOrderEachOnce) {
  const struct {
    std::string Content;
    gw::common::TStringList Expected;
  } cases[] = {
      {"", {}},
      {"key=1\n", {}},
      {"\xEF\xBB\xBF[Settings]\r\nPort=1\r\n[app_echo]\nPath=x\n", {"Settings", "app_echo"}},
      {" [ app_a ] \n[APP_A]\n[app_b\n;[app_c]\n", {"app_a", "app_b"}},  // once; unclosed
  };
  for (const auto& c : cases) EXPECT_EQ(c.Expected, FindIniSections(c.Content)) << c.Content;
}

// "$" and "0x"/"0X" both mark hex. "0xFFFFFFFF" fills exactly 32 bits and is taken as two's
// complement, giving -1, while "0x123456789" needs 36 bits and gives nothing. "2147483648" is one
// past the int32 maximum. The minimum is written as -2147483647 - 1 because the literal 2147483648
// does not fit an int.
TEST(IniFileTest, IntegerRule) {
  const struct {
    const char* Text;
    std::optional<std::int32_t> Expected;
  } kCases[] = {
      {"51500", 51500},
      {"-12", -12},
      {"+7", 7},
      {"0x1F90", 8080},
      {"0X1f90", 8080},
      {"$1F90", 8080},
      {"0xFFFFFFFF", -1},
      {"0x", std::nullopt},
      {"0xG1", std::nullopt},
      {"", std::nullopt},
      {"true", std::nullopt},
      {"12a", std::nullopt},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"0x123456789", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.Expected, ParseIniInteger(c.Text)) << c.Text;
}

// Each test gets its own folder under the system temp directory, named with the process id and the
// test name, so parallel runs and separate tests never share test.ini. TearDown removes the folder
// with everything in it.
class TIniFileReadTest : public testing::Test {
 protected:
  void SetUp() override {
    FFolder = std::filesystem::temp_directory_path() /
              ("porvane_ini_" + std::to_string(::getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(FFolder);
  }
  void TearDown() override { std::filesystem::remove_all(FFolder); }
  // Overwrites test.ini on every call, in binary mode so "\n" stays as written. The temporary
  // ofstream closes at the end of its statement, so the file is complete before the path is
  // returned.
  std::string Write(const std::string& AContent) {
    const auto path = FFolder / "test.ini";
    std::ofstream(path, std::ios::binary) << AContent;
    return path.string();
  }
  std::filesystem::path FFolder;
};

// ReadBool goes through the integer rule. "false" is no integer, so the default comes back either
// way, while 0 reads false and 5 reads true. Port's 0x1F90 is 8080 by the hex rule. Bad and
// Missing both fall back to 51500.
TEST_F(TIniFileReadTest, TypedReadsAndDefaults) {
  const TIniFile ini(Write("[Settings]\nLog=false\nOff=0\nOn=5\nPort=0x1F90\nBad=x\n"));
  EXPECT_TRUE(ini.ReadBool("Settings", "Log", true));  // a word is no integer: default
  EXPECT_FALSE(ini.ReadBool("Settings", "Log", false));
  EXPECT_FALSE(ini.ReadBool("Settings", "Off", true));
  EXPECT_TRUE(ini.ReadBool("Settings", "On", false));
  EXPECT_EQ(8080, ini.ReadInteger("Settings", "Port", 51500));
  EXPECT_EQ(51500, ini.ReadInteger("Settings", "Bad", 51500));
  EXPECT_EQ(51500, ini.ReadInteger("Settings", "Missing", 51500));
  EXPECT_EQ("dflt", ini.ReadString("Nowhere", "Path", "dflt"));
}

// A file that does not exist is no error: each read returns the default it was given.
TEST_F(TIniFileReadTest, MissingFileGivesDefaults) {
  const TIniFile ini((FFolder / "absent.ini").string());
  EXPECT_EQ(51500, ini.ReadInteger("Settings", "Port", 51500));
  EXPECT_TRUE(ini.ReadBool("Settings", "Log", true));
  EXPECT_EQ("", ini.ReadString("app_x", "Path", ""));
}

// There is no wait here, so the file is read just after it changed.
TEST_F(TIniFileReadTest, ReadsTheFileAfreshEveryTime) {
  const TIniFile ini(Write("[app_a]\nPath=one\n"));
  EXPECT_EQ("one", ini.ReadString("app_a", "Path", ""));
  Write("[app_a]\nPath=two\n");
  EXPECT_EQ("two", ini.ReadString("app_a", "Path", ""));
}

// The text of a file that has been still for a while is kept between reads; every kind of
// edit must still show at the next read.
TEST_F(TIniFileReadTest, EditsOfASettledFileShowAtTheNextRead) {
  // Edit labels the case in SCOPED_TRACE, Apply changes the file at the given path, and Expected
  // is Path's value after the change ("" once the file is gone, from the default).
  const struct {
    const char* Edit;
    std::function<void(const std::filesystem::path&)> Apply;
    std::string Expected;
  } kCases[] = {
      {"rewritten in place, same size",
       [](const std::filesystem::path& APath) {
         // Opening with in|out writes over the existing bytes without truncating. "TWO" is as long
         // as "one", so the file keeps its size and only its content differs.
         std::ofstream(APath, std::ios::binary | std::ios::in | std::ios::out)
             << "[app_a]\nPath=TWO\n";
       },
       "TWO"},
      {"replaced by a rename",
       [](const std::filesystem::path& APath) {
         const auto other = APath.string() + ".new";
         std::ofstream(other, std::ios::binary) << "[app_a]\nPath=three\n";
         // The rename puts a different file under the same name.
         std::filesystem::rename(other, APath);
       },
       "three"},
      {"removed", [](const std::filesystem::path& APath) { std::filesystem::remove(APath); }, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Edit);
    // Writes the file anew for each case, since the "removed" case deletes it.
    const TIniFile ini(Write("[app_a]\nPath=one\n"));
    // The 2.1 s wait lets the file settle, so the two reads that follow go through the kept text.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ("one", ini.ReadString("app_a", "Path", ""));
    EXPECT_EQ("one", ini.ReadString("app_a", "Path", ""));  // now from the kept text
    c.Apply(ini.FileName());
    EXPECT_EQ(c.Expected, ini.ReadString("app_a", "Path", ""));
  }
}

// Values are cut at 2047 UTF-16 units, not bytes. Each "ж" is two UTF-8 bytes but one UTF-16 unit,
// so 1500 of them (3000 bytes) stay whole. The four-byte UTF-8 sequence after 2046 'b's needs two
// units, of which only one would fit, so it is dropped entirely and 2046 remain.
TEST_F(TIniFileReadTest, LongValuesAreCutAt2047Units) {
  const std::string longAscii(3000, 'a');
  std::string cyrillic;
  for (int i = 0; i < 1500; ++i) cyrillic += "ж";
  const std::string pairs = std::string(2046, 'b') + "\xF0\x9F\x98\x80";  // pair at 2047-2048
  const TIniFile ini(Write("[s]\na=" + longAscii + "\nb=" + cyrillic + "\nc=" + pairs + "\n"));
  EXPECT_EQ(std::string(2047, 'a'), ini.ReadString("s", "a", ""));
  EXPECT_EQ(cyrillic, ini.ReadString("s", "b", ""));                // 1500 units: whole
  EXPECT_EQ(std::string(2046, 'b'), ini.ReadString("s", "c", ""));  // the pair is not cut
}

}  // namespace
}  // namespace gw::gateway
