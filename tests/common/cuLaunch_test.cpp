/*
 * Tests the file launcher on real files in a per-process folder under the temporary directory:
 * LaunchFile's shell-style failure codes and messages, detached starts whose end status arrives
 * through a callback, and the hourglass cursor each launch shows and then takes back. The fixture
 * sets English (1033) as both default and active language, so message texts compare exactly.
 * TearDown clears the cursor handlers and removes the folder. Detached tests wait up to thirty
 * seconds on a promise that the end callback fills, and only then read what the child wrote.
 */
#include "common/cuLaunch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "common/cuCommandLine.h"
#include "common/cuExceptions.h"
#include "common/desktop/cuLocalization.h"
#include "common/desktop/cuScreenCursor.h"
#include "tests/common/desktop/ScreenCursorTest.h"

namespace gw::common {
namespace {

using testing::TScreenCursorTest;

class TLaunchTest : public ::testing::Test {
 protected:
  // "plain" has an interpreter line but no execute permission; "script.txt" is executable but has
  // no interpreter line, so the two fail in different ways.
  void SetUp() override {
    Localization().SetDefaultLanguage(1033);
    Localization().SetActiveLanguage(1033);
    // The pid in the name keeps parallel test processes from sharing one folder.
    FFolder =
        std::filesystem::temp_directory_path() / ("cuLaunch_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(FFolder / "dir");
    WriteFile("plain", "#!/bin/sh\n", 0644);
    WriteFile("script.txt", "no interpreter line\n", 0755);
  }
  void TearDown() override {
    // Empty handlers, so no cursor handler set by a test outlives it.
    SetScreenCursorHandlers({});
    std::filesystem::remove_all(FFolder);
  }
  void WriteFile(const std::string& AName, const std::string& AText, mode_t AMode) {
    // The temporary ofstream is flushed and closed at the end of this statement, so chmod runs on
    // a complete file.
    std::ofstream(FFolder / AName) << AText;
    ::chmod(PathOf(AName).c_str(), AMode);
  }
  std::string PathOf(const std::string& AName) const { return (FFolder / AName).string(); }
  std::filesystem::path FFolder;
};

// Each bad target maps to its own code: a missing path part, a missing file, a folder or
// non-executable file, a file that cannot be run, or a verb with no handler.
TEST_F(TLaunchTest, FailuresGiveTheShellCodes) {
  const struct {
    std::string File, Verb;
    int Code;
  } kCases[] = {
      {PathOf("missing-folder/app"), "", kLaunchPathNotFound},
      {PathOf("plain/app"), "", kLaunchPathNotFound},  // a file where a folder should be
      {PathOf("missing"), "", kLaunchFileNotFound},
      {PathOf("dir"), "", kLaunchAccessDenied},
      {PathOf("dir") + "/", "", kLaunchAccessDenied},
      {PathOf("plain"), "", kLaunchAccessDenied},  // no execute permission
      {PathOf("script.txt"), "", kLaunchBadFormat},
      {"/bin/true", "print", kLaunchNoAssociation},
  };
  for (const auto& c : kCases) {
    int code = -1;
    // With raising off, failure shows only as false plus the stored code, and no cursor may stay
    // shown.
    EXPECT_FALSE(LaunchFile(c.File, "", c.Verb, kShowHidden, false, &code)) << c.File;
    EXPECT_EQ(c.Code, code) << c.File;
    EXPECT_EQ(0, ScreenCursorCount()) << c.File;
  }
}

// With raising on, folders and non-executable files read as "File not found" although their codes
// say access denied; only the format and verb failures give the numeric ShellExecute text.
TEST_F(TLaunchTest, FailuresRaiseDescriptiveErrors) {
  const struct {
    std::string File, Verb, Message;
  } kCases[] = {
      {PathOf("missing-folder/app"), "", "Path not found: " + PathOf("missing-folder/app")},
      {PathOf("missing"), "", "File not found: " + PathOf("missing")},
      {PathOf("dir"), "", "File not found: " + PathOf("dir")},
      {PathOf("dir") + "/", "", "Path not found: " + PathOf("dir") + "/"},
      {PathOf("plain"), "", "File not found: " + PathOf("plain")},
      {PathOf("script.txt"), "",
       "ShellExecute error (11) to launch \"" + PathOf("script.txt") + "\""},
      {"/bin/true", "edit", "ShellExecute error (31) to launch \"/bin/true\""},
  };
  for (const auto& c : kCases) {
    int code = -1;
    try {
      LaunchFile(c.File, "", c.Verb, kShowHidden, true, &code);
      ADD_FAILURE() << "no error for " << c.File;
    } catch (const Exception& e) {
      EXPECT_EQ(c.Message, e.Message()) << c.File;
      EXPECT_STREQ("Exception", e.ClassName()) << c.File;
    }
    // The code must be stored even though the call ends by throwing.
    EXPECT_NE(-1, code) << "the code is stored before the error: " << c.File;
    EXPECT_EQ(0, ScreenCursorCount()) << c.File;
  }
}

// /bin/sh runs a script with the output path as $0; it writes the arguments bracketed, where its
// three standard streams lead and its session id, via a temporary file renamed at the end, so the
// file is complete once it exists.
TEST_F(TLaunchTest, StartsDetachedWithTheArgumentsIntact) {
  const std::string out = PathOf("out.txt");
  const TStringList kArguments = {"two words", "q\"uote", "back\\", "", "\"\\\"", "\xD0\x98"};
  // The script writes its arguments, where its standard streams lead and its session.
  const std::string script =
      "out=$0; streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
      "{ printf '[%s]' \"$@\"; echo; echo \"$streams\"; cut -d' ' -f6 /proc/$$/stat; } "
      "> \"$out.tmp\"; mv \"$out.tmp\" \"$out\"";
  // Every piece is quoted with QuoteArgument, so splitting the string back must give the exact
  // texts, including the empty one and quotes next to backslashes.
  std::string parameters =
      QuoteArgument("-c") + " " + QuoteArgument(script) + " " + QuoteArgument(out);
  for (const auto& a : kArguments) parameters += " " + QuoteArgument(a);

  std::promise<int> ended;
  std::future<int> status = ended.get_future();
  int code = -1;
  // The callback receives the raw wait status once the child ends.
  const pid_t pid = LaunchFileDetached("/bin/sh", parameters, "open", kShowHidden, true, &code,
                                       [&ended](int AStatus) { ended.set_value(AStatus); });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kLaunchStarted, code);
  EXPECT_EQ(0, ScreenCursorCount());
  ASSERT_EQ(std::future_status::ready, status.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ("exit code 0", DescribeWaitStatus(status.get()));
  int s = 0;
  // waitpid must fail here because the launcher has already reaped the child, so no zombie is left
  // behind.
  EXPECT_EQ(-1, ::waitpid(pid, &s, WNOHANG)) << "reaped in the background";

  std::ifstream file(out);
  std::stringstream text;
  text << file.rdbuf();
  // Three /dev/null lines for the child's standard streams, then a session id equal to its pid,
  // meaning it leads a session of its own.
  EXPECT_EQ("[two words][q\"uote][back\\][][\"\\\"][\xD0\x98]\n/dev/null\n/dev/null\n/dev/null\n" +
                std::to_string(pid) + "\n",
            text.str());
}

// LaunchDetached must fail with the same message as a raising LaunchFile on the same target; if
// LaunchFile does not raise, the placeholder text makes the comparison fail.
TEST_F(TLaunchTest, LaunchDetachedRaisesWhatLaunchFileRaises) {
  const std::string kFiles[] = {
      PathOf("missing-folder/app"), PathOf("missing"), PathOf("dir"),
      PathOf("dir") + "/",          PathOf("plain"),   PathOf("script.txt")};
  for (const auto& file : kFiles) {
    std::string expected = "no error from LaunchFile";
    try {
      LaunchFile(file, "", "", kShowHidden, true);
    } catch (const Exception& e) {
      expected = e.Message();
    }
    try {
      LaunchDetached(file, {"a"});
      ADD_FAILURE() << "no error for " << file;
    } catch (const Exception& e) {
      EXPECT_EQ(expected, e.Message()) << file;
      EXPECT_STREQ("Exception", e.ClassName()) << file;
    }
    EXPECT_EQ(0, ScreenCursorCount()) << file;
  }
}

TEST_F(TLaunchTest, LaunchDetachedPassesTheListAsItIs) {
  const std::string out = PathOf("list.txt");
  // Texts a command line would split, unquote or unescape arrive untouched.
  const TStringList kArguments = {"two words", "\"q\"", "back\\", "", "\t", "a\\\"b"};
  // No quoting here: the list reaches the child as its arguments, so blanks, quotes, a tab and an
  // empty string must arrive unchanged.
  TStringList arguments = {"-c", "printf '[%s]' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out};
  arguments.insert(arguments.end(), kArguments.begin(), kArguments.end());
  std::promise<int> ended;
  std::future<int> status = ended.get_future();
  const pid_t pid =
      LaunchDetached("/bin/sh", arguments, [&ended](int AStatus) { ended.set_value(AStatus); });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(0, ScreenCursorCount());
  ASSERT_EQ(std::future_status::ready, status.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ("exit code 0", DescribeWaitStatus(status.get()));
  std::ifstream file(out);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ("[two words][\"q\"][back\\][][\t][a\\\"b]", text.str());
}

// Only '/' counts; a trailing backslash is no delimiter.
TEST(EndsWithPathDelimiter, LooksAtTheLastCharacter) {
  const struct {
    std::string_view Text;
    bool Expected;
  } kCases[] = {
      {"", false}, {"/", true}, {"/gw/apps/", true}, {"/gw/app", false}, {"C:\\apps\\", false}};
  for (const auto& c : kCases) EXPECT_EQ(c.Expected, EndsWithPathDelimiter(c.Text)) << c.Text;
}

// Even a launch that fails leaves the hourglass followed by 7 in the log of cursors shown.
TEST_F(TScreenCursorTest, ALaunchShowsTheHourglassAndRestoresTheCursor) {
  int code = 0;
  EXPECT_FALSE(LaunchFile("/nonexistent-folder-h4b/app", "", "", kShowHidden, false, &code));
  EXPECT_EQ((std::vector<std::int16_t>{kCursorHourGlass, 7}), FShownLog);
}

// The failed and the successful detached launches each add an hourglass-then-7 pair; the test
// waits for the child to end before comparing the log.
TEST_F(TScreenCursorTest, ADetachedLaunchShowsTheHourglassAndRestoresTheCursor) {
  EXPECT_THROW(LaunchDetached("/nonexistent-folder-h4b/app", {}), Exception);
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  LaunchDetached("/bin/true", {}, [&ended](int) { ended.set_value(); });
  EXPECT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ((std::vector<std::int16_t>{kCursorHourGlass, 7, kCursorHourGlass, 7}), FShownLog);
}

}  // namespace
}  // namespace gw::common
