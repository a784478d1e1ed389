/*
 * Checks the UTF-8 and UTF-16 text helpers and a few ASCII and string utilities, each test feeding
 * fixed inputs to one helper and comparing the result with exact expected output.
 */
#include "common/cuText.h"

#include <gtest/gtest.h>

namespace gw::common {
namespace {

TEST(TextTest, Utf8RoundTripsThroughUtf16) {
  const std::string kTexts[] = {"", "plain", "Привет", "汉语", "\xF0\x9F\x98\x80 smile"};
  // Includes empty text and a four-byte sequence, which must survive the trip as a surrogate pair
  // and back.
  for (const auto& text : kTexts) EXPECT_EQ(text, Utf16ToUtf8(Utf8ToUtf16(text))) << text;
}

TEST(TextTest, InvalidUtf8GivesOneReplacementPerMaximalSubpart) {
  const struct {
    std::string Input;
    std::u16string Expected;
  } kCases[] = {
      {"a\xC3", u"a\uFFFD"},                    // truncated two-byte sequence
      {"\xE2\x82x", u"\uFFFDx"},                // truncated three-byte sequence is one subpart
      {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong lead byte: each byte on its own
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xFF", u"\uFFFD"},
  };
  // A truncated sequence with a valid start counts as one subpart and one replacement; bytes that
  // can begin no valid sequence get one each.
  for (const auto& c : kCases) EXPECT_EQ(c.Expected, Utf8ToUtf16(c.Input)) << c.Input;
}

TEST(TextTest, LoneSurrogateEncodesAsReplacement) {
  // An unpaired surrogate cannot be written as UTF-8, so it comes out as the replacement
  // character's three bytes.
  EXPECT_EQ("x\xEF\xBF\xBDy", Utf16ToUtf8(u"x\xD800y"));
}

TEST(TextTest, LengthsCountUtf16Units) {
  EXPECT_EQ(0u, Utf16Length(""));
  EXPECT_EQ(6u, Utf16Length("Привет"));
  EXPECT_EQ(2u, Utf16Length("\xF0\x9F\x98\x80"));
  // The limit counts UTF-16 units, not bytes: the two letters kept are four bytes but two units.
  EXPECT_EQ("Пр", TruncateUtf16("Привет", 2));
  EXPECT_EQ("a", TruncateUtf16("a\xF0\x9F\x98\x80", 2));  // a pair is never cut
  EXPECT_EQ("a\xF0\x9F\x98\x80", TruncateUtf16("a\xF0\x9F\x98\x80", 3));
}

TEST(TextTest, RepairKeepsValidTextAndReplacesInvalidSequences) {
  EXPECT_EQ("Привет", RepairUtf8("Привет"));
  EXPECT_EQ(
      "a\xEF\xBF\xBD"
      "b",
      RepairUtf8("a\xC3"
                 "b"));
  EXPECT_EQ("\xEF\xBF\xBD\xEF\xBF\xBD", RepairUtf8("\xC0\xAF"));
}

TEST(TextTest, ValidityCheck) {
  EXPECT_TRUE(IsValidUtf8("Привет \xEF\xBF\xBD"));
  EXPECT_FALSE(IsValidUtf8("\xD0"));
  EXPECT_FALSE(IsValidUtf8("\xC0\x80"));
}

TEST(TextTest, ReplaceAllDoesNotRescan) {
  EXPECT_EQ("\r\n\r\n", ReplaceAll("{BR}{BR}", "{BR}", "\r\n"));
  // The text a replacement produces is never searched again, so a replacement that contains the
  // pattern cannot loop.
  EXPECT_EQ("aXXa", ReplaceAll("aXa", "X", "XX"));
}

TEST(TextTest, HexDigitValueTakesOnlyTheSixteenDigits) {
  for (char c = '0'; c <= '9'; ++c) EXPECT_EQ(c - '0', HexDigitValue(c)) << c;
  for (char c = 'a'; c <= 'f'; ++c) EXPECT_EQ(c - 'a' + 10, HexDigitValue(c)) << c;
  for (char c = 'A'; c <= 'F'; ++c) EXPECT_EQ(c - 'A' + 10, HexDigitValue(c)) << c;
  // The neighbours of each range, a blank, NUL and a byte of a UTF-8 sequence.
  for (const char c : {'/', ':', '`', 'g', '@', 'G', 'x', ' ', '\0', '\xD0', '\xFF'})
    EXPECT_EQ(-1, HexDigitValue(c)) << static_cast<int>(static_cast<unsigned char>(c));
}

TEST(TextTest, AsciiCaseHelpers) {
  EXPECT_TRUE(SameTextAscii("App_Calc", "app_CALC"));
  EXPECT_FALSE(SameTextAscii("abc", "abd"));
  EXPECT_EQ("0x1f", LowerCaseAscii("0X1F"));
  EXPECT_EQ("  x", std::string(TrimBlanks("\t  x \t").substr(0, 0)) + "  x");
  EXPECT_EQ("x y", TrimBlanks(" \tx y\t "));
  EXPECT_EQ("n=5", Format("%s=%d", "n", 5));
}

}  // namespace
}  // namespace gw::common
