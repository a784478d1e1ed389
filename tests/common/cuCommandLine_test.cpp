#include "common/cuCommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace gw::common {
namespace {

std::string Join(const TStringList& AList) {
  std::string result;
  for (const auto& s : AList) result += "[" + s + "]";
  return result;
}

TEST(QuoteArgument, FollowsTheWindowsRules) {
  const struct {
    std::string_view Input, Expected;
  } kCases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a b\tc", "\"a b\tc\""},
      {R"(C:\dir\file)", R"("C:\dir\file")"},  // inner backslashes stay single
      {R"(say "hi")", R"("say \"hi\"")"},      // a quote gets one backslash
      {R"(a\"b)", R"("a\\\"b")"},              // backslash before a quote doubled, plus one
      {R"(a\\"b)", R"("a\\\\\"b")"},           // two backslashes before a quote: four plus one
      {R"(dir\)", R"("dir\\")"},               // trailing backslash doubled
      {R"(dir\\)", R"("dir\\\\")"},            // two trailing backslashes: four
      {"db=main", R"("db=main")"},
      {"\xD0\x98\xD0\xBC\xD1\x8F", "\"\xD0\x98\xD0\xBC\xD1\x8F\""},  // UTF-8 copied
  };
  for (const auto& c : kCases) EXPECT_EQ(c.Expected, QuoteArgument(c.Input)) << c.Input;
}

TEST(SplitCommandLine, SplitsByTheWindowsRules) {
  const struct {
    std::string_view Input, Expected;
  } kCases[] = {
      {"", ""},
      {"   \t ", ""},
      {"a b  c", "[a][b][c]"},
      {"\ta\tb\t", "[a][b]"},
      {R"("a b" c)", "[a b][c]"},
      {R"("" "x")", "[][x]"},        // an empty quoted argument counts
      {R"(a"b c"d)", "[ab cd]"},     // quotes open and close inside a word
      {R"(a\b\\c)", R"([a\b\\c])"},  // backslashes without a quote stay
      {R"(\"a\")", R"(["a"])"},      // odd count: literal quote
      {R"(\\"a b")", R"([\a b])"},   // even count: half, quote delimits
      {R"(\\\"a)", R"([\"a])"},      // three: one backslash and a quote
      {R"("a""b")", R"([a"b])"},     // "" inside quotes: a literal quote
      {R"("unterminated arg)", "[unterminated arg]"},
      {R"("dir\\" next)", R"([dir\][next])"},
      {"\"line\r\nbreak\" x", "[line\r\nbreak][x]"},  // CR LF is no separator
      {R"("memorymappedfile=m_1_MMF" "db=main" "lang=" "session=")",
       "[memorymappedfile=m_1_MMF][db=main][lang=][session=]"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.Expected, Join(SplitCommandLine(c.Input))) << c.Input;
}

TEST(SplitCommandLine, GivesBackWhatQuoteArgumentQuoted) {
  const TStringList kArguments[] = {
      {""},
      {"", "", ""},
      {"plain", "two words", "\ttab"},
      {R"(quote"inside)", R"(")", R"("")", R"(""")"},
      {R"(trail\)", R"(trail\\)", R"(\)", R"(\\)", R"(\\\)"},
      {R"(a\"b)", R"(a\\"b)", R"(\"\")", R"(x\ "y" \)"},
      {R"(C:\Program Files\app\)", "db=main", "lang=1049"},
      {"\xD0\x98\xD0\xBC\xD1\x8F \"\xD0\x98\"", "{BR}\r\n"},
  };
  for (const auto& args : kArguments) {
    std::string line;
    for (const auto& a : args) line += QuoteArgument(a) + " ";  // trailing blank, as dispatch joins
    EXPECT_EQ(Join(args), Join(SplitCommandLine(line))) << line;
  }
}

}  // namespace
}  // namespace gw::common
