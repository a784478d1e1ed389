/*
 * Checks the dispatcher's request-parameter helpers: unescaping of values, separating the reserved
 * db, lang, session and resultseparator parameters from the rest, the quoted argument string and
 * its length, and refusal of NUL characters. It also checks the text built for the journal line
 * and for the parameters file. Each table row pairs one input with its expected fields, so a row
 * shows one rule.
 */
#include "gateway/unDispatch.h"

#include <gtest/gtest.h>

#include "common/cuExceptions.h"

namespace gw::gateway {
namespace {

using gw::common::TStringList;

TEST(DispatchTest, UnescapeParamValue) {
  const struct {
    const char* Input;
    const char* Expected;
  } kCases[] = {
      {"undefined", ""},
      {"null", ""},
      {"Null", "Null"},  // case-sensitive
      {"nullx", "nullx"},
      {"{BR}", "\r\n"},
      {"a{BR}b{BR}", "a\r\nb\r\n"},
      {"{QUOTE}x{QUOTE}", "\"x\""},
      {"{br}", "{br}"},
      {"{QU{BR}OTE}", "{QU\r\nOTE}"},  // inserted text is not rescanned
      {"", ""},
  };
  // Only the whole values "undefined" and "null" become empty; {BR} and {QUOTE} are replaced in
  // upper case only and in one pass.
  for (const auto& c : kCases) EXPECT_EQ(c.Expected, UnescapeParamValue(c.Input)) << c.Input;
}

TEST(DispatchTest, ReservedAndOtherParameters) {
  const struct {
    const char* Label;
    TStringList Params;
    const char* Account;
    const char* Lang;
    const char* Session;
    const char* Separator;
    // Each other parameter becomes a double-quoted item followed by a blank; an inner quote gets a
    // backslash before it and a trailing backslash is doubled.
    const char* Arguments;
    // ArgumentLength counts each other parameter's decoded text plus 3 regardless of escaping, and
    // in characters: x=И gives 3 + 3 = 6.
    std::size_t Length;
  } kCases[] = {
      {"plain", {"db=main", "a=1", "b=2"}, "main", "", "", "|", "\"a=1\" \"b=2\" ", 12},
      {"none", {}, "", "", "", "|", "", 0},
      {"doubled name", {"db=db=main", "a=a=a=1"}, "main", "", "", "|", "\"a=a=1\" ", 8},
      {"prefix case", {"DB=main"}, "", "", "", "|", "\"DB=main\" ", 10},
      {"later wins", {"db=a", "db=b"}, "b", "", "", "|", "", 0},
      {"undefined and null", {"db=undefined", "lang=null"}, "", "", "", "|", "", 0},
      {"quotes", {"session={QUOTE}x{QUOTE}"}, "", "", "\"x\"", "|", "", 0},
      {"separator BR", {"resultseparator={BR}"}, "", "", "", "\r\n", "", 0},
      {"separator empty", {"resultseparator="}, "", "", "", "", "", 0},
      {"separator null", {"resultseparator=null"}, "", "", "", "", "", 0},
      {"all reserved", {"lang=ru", "session=s1", "db=acc"}, "acc", "ru", "s1", "|", "", 0},
      {"no equals sign", {"flag"}, "", "", "", "|", "\"flag\" ", 7},
      {"plus stays", {"a=1+2"}, "", "", "", "|", "\"a=1+2\" ", 8},
      // The engine decoded %D0%98 to U+00D0 U+0098; the second decoding restores И.
      {"second decoding", {"x=\xC3\x90\xC2\x98"}, "", "", "", "|", "\"x=И\" ", 6},
      {"escape decoded again", {"v=a%41"}, "", "", "", "|", "\"v=aA\" ", 7},
      // A quote inside is escaped; the length counts the parameter plus 3 all the same.
      {"inner quote", {"q=say \"hi\""}, "", "", "", "|", "\"q=say \\\"hi\\\"\" ", 13},
      {"trailing backslash", {"p=C:\\dir\\"}, "", "", "", "|", "\"p=C:\\dir\\\\\" ", 12},
  };
  for (const auto& c : kCases) {
    const TRequestParams p = ParseRequestParams(c.Params);
    EXPECT_EQ(c.Account, p.Account) << c.Label;
    EXPECT_EQ(c.Lang, p.Lang) << c.Label;
    EXPECT_EQ(c.Session, p.Session) << c.Label;
    EXPECT_EQ(c.Separator, p.ResultSeparator) << c.Label;
    EXPECT_EQ(c.Arguments, p.ArgumentString()) << c.Label;
    EXPECT_EQ(c.Length, p.ArgumentLength()) << c.Label;
  }
}

// OtherParams keeps the non-reserved parameters in request order, without the quoting
// ArgumentString adds.
TEST(DispatchTest, OtherParametersKeepTheirDecodedText) {
  const TRequestParams p = ParseRequestParams({"db=x", "a=1", "q=\"x\"", "n"});
  EXPECT_EQ((TStringList{"a=1", "q=\"x\"", "n"}), p.OtherParams);
}

TEST(DispatchTest, ReservedArgumentsComeInAFixedOrderWithTheirValuesAsTheyAre) {
  // Values are passed through without escaping, and empty values still give their name and equals
  // sign.
  EXPECT_EQ((TStringList{"db=main", "lang=ru", "session=s \"1\" \\"}),
            ReservedArguments("main", "ru", "s \"1\" \\"));
  EXPECT_EQ((TStringList{"db=", "lang=", "session="}), ReservedArguments("", "", ""));
}

TEST(DispatchTest, NulCharacterIsRefused) {
  // %00 and %u0000 both decode to NUL, in an ordinary value, a reserved value and a bare
  // parameter; each must raise common::Exception with this message.
  for (const char* param : {"a=%00", "db=%00x", "%u0000"}) {
    try {
      (void)ParseRequestParams({param});
      ADD_FAILURE() << param;
    } catch (const gw::common::Exception& e) {
      EXPECT_EQ("Invalid characters in parameters", e.Message()) << param;
    }
  }
}

TEST(DispatchTest, AppFileName) {
  // Keeps the text after the last slash, so a path ending in a slash gives an empty name.
  EXPECT_EQ("report", AppFileName("/opt/gw/apps/report"));
  EXPECT_EQ("report.exe", AppFileName("report.exe"));
  EXPECT_EQ("", AppFileName("/opt/gw/"));
}

TEST(DispatchTest, JournalLine) {
  const auto time = gw::common::EncodeDateTime({2023, 9, 28, 14, 30, 5, 123});
  // The time with milliseconds, the program name and the argument string, each followed by a
  // blank.
  EXPECT_EQ("2023.09.28 14:30:05.123 report.exe \"db=main\" \"a=1\" \"b=2\" ",
            JournalLine(time, "report.exe", ParseRequestParams({"db=main", "a=1", "b=2"})));
  EXPECT_EQ("2023.09.28 14:30:05.123 report.exe ",
            JournalLine(time, "report.exe", ParseRequestParams({})));
  // Reserved parameters come first in the fixed order lang, session whatever their order in the
  // request, and the db that was not given is left out.
  EXPECT_EQ("2023.09.28 14:30:05.123 app \"lang=ru\" \"session=s\" \"x\" ",
            JournalLine(time, "app", ParseRequestParams({"session=s", "lang=ru", "x"})));
}

TEST(DispatchTest, ParamsFileContent) {
  // Each parameter is converted to the given code page and ended with CR LF; a character that code
  // page cannot hold becomes '?'.
  EXPECT_EQ("a=\xC6\r\nb\r\n", ParamsFileContent({"a=Ж", "b"}, 1251));
  EXPECT_EQ("x=?\r\n", ParamsFileContent({"x=汉"}, 1251));
  // For 65001 the text keeps its UTF-8 bytes behind a three-byte prefix.
  EXPECT_EQ(
      "\xEF\xBB\xBF"
      "a=Ж\r\n",
      ParamsFileContent({"a=Ж"}, 65001));
  // No parameters give empty content, without any prefix.
  EXPECT_EQ("", ParamsFileContent({}, 1251));
  // The argument form is quoted; the parameter form below is the same text without quotes.
  EXPECT_EQ("\"CommandLineParamsFile=/tmp/Halvern1ABCDEF.params\"",
            ParamsFileArgument("/tmp/Halvern1ABCDEF.params"));
  EXPECT_EQ("CommandLineParamsFile=/tmp/Halvern1ABCDEF.params",
            ParamsFileParameter("/tmp/Halvern1ABCDEF.params"));
}

}  // namespace
}  // namespace gw::gateway
