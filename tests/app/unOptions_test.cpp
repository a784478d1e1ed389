#include "app/unOptions.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

namespace gw::app {
namespace {

using gw::common::TStringList;

std::string Join(const TStringList& AList) {
  std::string result;
  for (const auto& s : AList) result += "[" + s + "]";
  return result;
}

const char* ActionName(TOptionsAction AAction) {
  switch (AAction) {
    case TOptionsAction::oaRun:
      return "run";
    case TOptionsAction::oaShowHelp:
      return "help";
    case TOptionsAction::oaShowVersion:
      return "version";
  }
  return "?";
}

TEST(ParseCommandLine, TakesOutTheProgramsOwnOptionsAndSplitsAtTheEndOfOptions) {
  const struct {
    TStringList Args;
    const char* Action;
    bool NoWindow;
    const char *Options, *Operands;
  } kCases[] = {
      {{}, "run", false, "", ""},
      {{"conf/main.ini"}, "run", false, "[conf/main.ini]", ""},
      {{"--no-window"}, "run", true, "", ""},
      // --no-window may stand anywhere, and more than once
      {{"main.ini", "--no-window"}, "run", true, "[main.ini]", ""},
      {{"--no-window", "a.ini", "--no-window"}, "run", true, "[a.ini]", ""},
      // Qt's options and unknown ones stay in order for the next step
      {{"-platform", "offscreen", "a.ini", "-x"},
       "run",
       false,
       "[-platform][offscreen][a.ini][-x]",
       ""},
      {{"--help"}, "help", false, "", ""},
      {{"--version"}, "version", false, "", ""},
      {{"a.ini", "--version", "--no-window"}, "version", true, "[a.ini]", ""},
      // the first of --help and --version wins
      {{"--version", "--help"}, "version", false, "", ""},
      {{"--help", "--version"}, "help", false, "", ""},
      // help wins over an unknown option: nothing is checked before it answers
      {{"--bogus", "--help"}, "help", false, "[--bogus]", ""},
      // after "--" everything is an operand, the program's own options too
      {{"--", "-x.ini"}, "run", false, "", "[-x.ini]"},
      {{"--no-window", "--", "--help", "--no-window", "--"},
       "run",
       true,
       "",
       "[--help][--no-window][--]"},
      {{"-style", "fusion", "--", "-a.ini"}, "run", false, "[-style][fusion]", "[-a.ini]"},
      {{"--"}, "run", false, "", ""},
      // near misses of the program's options are no options of its own
      {{"-no-window", "--Help", "-version", "--no-window="},
       "run",
       false,
       "[-no-window][--Help][-version][--no-window=]",
       ""},
      {{""}, "run", false, "[]", ""},  // an empty argument is kept as the INI argument
  };
  for (const auto& c : kCases) {
    const TCommandLine got = ParseCommandLine(c.Args);
    const std::string label = Join(c.Args);
    EXPECT_STREQ(c.Action, ActionName(got.Action)) << label;
    EXPECT_EQ(c.NoWindow, got.NoWindow) << label;
    EXPECT_EQ(c.Options, Join(got.Options)) << label;
    EXPECT_EQ(c.Operands, Join(got.Operands)) << label;
  }
}

TEST(StartArguments, GivesTheArgumentsLeftOrNamesTheFirstUnknownOption) {
  const struct {
    TStringList OptionsLeft, Operands;
    const char *Expected, *Error;
  } kCases[] = {
      {{}, {}, "", nullptr},
      {{"main.ini"}, {}, "[main.ini]", nullptr},
      {{"main.ini", "extra"}, {}, "[main.ini][extra]", nullptr},  // extras are kept, unread
      {{}, {"-x.ini"}, "[-x.ini]", nullptr},
      {{"a.ini"}, {"-b"}, "[a.ini][-b]", nullptr},  // operands are never options
      {{""}, {}, "[]", nullptr},
      {{"-x"}, {}, nullptr, "unknown option '-x'"},
      {{"--bogus"}, {}, nullptr, "unknown option '--bogus'"},
      {{"-"}, {}, nullptr, "unknown option '-'"},
      // an option after the INI argument is unknown too, and the first one is named
      {{"a.ini", "-platform", "-x"}, {"b.ini"}, nullptr, "unknown option '-platform'"},
      {{"a-b.ini"}, {}, "[a-b.ini]", nullptr},  // a "-" inside a name is no option
  };
  for (const auto& c : kCases) {
    const std::string label = Join(c.OptionsLeft) + " -- " + Join(c.Operands);
    if (c.Error == nullptr) {
      EXPECT_EQ(c.Expected, Join(StartArguments(c.OptionsLeft, c.Operands))) << label;
      continue;
    }
    try {
      (void)StartArguments(c.OptionsLeft, c.Operands);
      ADD_FAILURE() << label << ": no error";
    } catch (const EUsage& e) {
      EXPECT_STREQ(c.Error, e.what()) << label;
      EXPECT_STREQ("EUsage", e.ClassName());
    }
  }
}

TEST(UsageText, NamesTheSynopsisTheOptionsAndTheDefaultIniFile) {
  const std::string text = UsageText("/opt/porvane/porvane.ini");
  EXPECT_EQ(0u, text.find("Usage: porvane [--no-window] [INI]\n")) << text;
  for (const char* part :
       {"--help", "--version", "--no-window", "\n  --  ", "\n  /opt/porvane/porvane.ini\n"})
    EXPECT_NE(std::string::npos, text.find(part)) << part;
  EXPECT_EQ('\n', text.back());
}

TEST(VersionText, IsTheProgramsNameAndADottedVersion) {
  EXPECT_TRUE(std::regex_match(VersionText(), std::regex("porvane [0-9]+(\\.[0-9]+)+\n")))
      << VersionText();
}

TEST(ReportUsageError, WritesTheMessageThenTheUsageAndGivesTwo) {
  std::ostringstream out;
  EXPECT_EQ(2, ReportUsageError(EUsage("unknown option '-x'"), "/a/p.ini", out));
  EXPECT_EQ("porvane: unknown option '-x'\n" + UsageText("/a/p.ini"), out.str());
}

}  // namespace
}  // namespace gw::app
