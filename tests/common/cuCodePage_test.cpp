/*
 * Checks the conversions between UTF-8 and byte strings in numbered code pages: round trips in
 * single-byte, multi-byte, UTF-16, UTF-32 and stateful pages, and the question-mark and U+FFFD
 * rules for text that cannot be written or read. It also covers the refusal of unknown page
 * numbers, the process-wide ANSI page setting and the chunked TCodePageDecoder. Most table rows
 * are checked in both directions, so a single row tests writing and reading together. The ANSI
 * page test changes shared state and sets kDefaultAnsiCodePage again at its end, so later tests in
 * the same process see the default.
 */
#include "common/cuCodePage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cuExceptions.h"

namespace gw::common {
namespace {

// One row of the round-trip table: the same text as UTF-8 and as the page's bytes, usable only
// where that text has exactly one encoding in the page.
struct TRoundTripCase {
  int CodePage;
  std::string Text;   // UTF-8
  std::string Bytes;  // in the code page
};

// Each row is compared both ways, so Bytes must be the exact output of Utf8ToCodePage and not
// merely some valid encoding of Text.
TEST(CodePageTest, ConvertsBothWaysInCommonPages) {
  const TRoundTripCase kCases[] = {
      {1251, "Привет", "\xCF\xF0\xE8\xE2\xE5\xF2"},
      {1251, "Ж€№", "\xC6\x88\xB9"},
      {1251, "abc", "abc"},
      {1252, "café €", "caf\xE9 \x80"},
      {866, "Привет", "\x8F\xE0\xA8\xA2\xA5\xE2"},
      {20866, "Привет", "\xF0\xD2\xC9\xD7\xC5\xD4"},
      {28591, "é\xC2\x80ÿ", "\xE9\x80\xFF"},
      {28595, "Ж", "\xB6"},
      {437, "╚", "\xC8"},
      {37, "AB 1", "\xC1\xC2\x40\xF1"},  // EBCDIC: 7-bit text is not its own bytes
      {37, "\xC2\xA0", "\x41"},
      {1200, "Aж", std::string("A\0\x36\x04", 4)},
      {1201, "Aж", std::string("\0A\x04\x36", 4)},
      {65001, "Привет", "Привет"},
      {65000, "A€", "A+IKw-"},
      {12000, "A", std::string("A\0\0\0", 4)},
      {932, "日本", "\x93\xFA\x96\x7B"},
      {51949, "한", "\xC7\xD1"},
  };
  // The failure label carries the page number and the text, because many rows share a page or a
  // text.
  for (const auto& c : kCases) {
    EXPECT_EQ(c.Bytes, Utf8ToCodePage(c.Text, c.CodePage)) << c.CodePage << " " << c.Text;
    EXPECT_EQ(c.Text, CodePageToUtf8(c.Bytes, c.CodePage)) << c.CodePage << " " << c.Text;
  }
}

TEST(CodePageTest, UndefinedByteReadsAsItsOwnNumberAndWritesBack) {
  // 0x98 has no character in 1251; it must survive a round trip.
  EXPECT_EQ("\xC2\x98", CodePageToUtf8("\x98", 1251));
  EXPECT_EQ("\x98", Utf8ToCodePage("\xC2\x98", 1251));
  // All 256 byte values in order, so that every listed page, undefined bytes included, must give
  // back the very same bytes after reading and writing.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (const int codePage : {1250, 1251, 1252, 1253, 1255, 1257, 866, 20866, 28591, 28595})
    EXPECT_EQ(all, Utf8ToCodePage(CodePageToUtf8(all, codePage), codePage)) << codePage;
}

TEST(CodePageTest, MissingCharacterBecomesOneQuestionMarkPerUtf16Unit) {
  const struct {
    int CodePage;
    std::string Text, Bytes;
  } kCases[] = {
      {1251, "aé", "a?"},
      {1251, "x😀y", "x??y"},  // a surrogate pair is two units
      {1251, "中", "?"},
      {1252, "Ж", "?"},
      {20866, "€", "?"},
      {28591, "Ж😀", "???"},
      {932, "Ж😀é", "\x84\x47???"},  // 932 has Ж but no emoji and no é
      {37, "AЖ", "\xC1\x6F"},       // EBCDIC writes its own "?"
      {20290, "Hl", "\xC8\x6F"},    // a Katakana page without small "l"
      {50220, "日Ж😀", "\x1B$BF|'(\x1B(B??"},
  };
  // Only the writing direction is checked, since a '?' cannot be read back into the lost
  // character.
  for (const auto& c : kCases)
    EXPECT_EQ(c.Bytes, Utf8ToCodePage(c.Text, c.CodePage)) << c.CodePage << " " << c.Text;
}

// Reading never throws on bad input; each bad sequence becomes U+FFFD, written in UTF-8 as EF BF
// BD.
TEST(CodePageTest, InvalidInputReadsAsReplacementCharacter) {
  EXPECT_EQ(
      "a\xEF\xBF\xBD"
      "b",
      CodePageToUtf8("a\xFF"
                     "b",
                     65001));
  // A three-byte UTF-8 sequence cut short at the end gives one U+FFFD for the whole fragment, not
  // one per byte.
  EXPECT_EQ("a\xEF\xBF\xBD", CodePageToUtf8("a\xE0\xA0", 65001));
  EXPECT_EQ("\xEF\xBF\xBD", CodePageToUtf8("\x93", 932));  // lead byte without its trail
  // Page 1200 reads two bytes at a time; the third byte has no partner and becomes one U+FFFD
  // after the "A".
  EXPECT_EQ("A\xEF\xBF\xBD", CodePageToUtf8(std::string("A\0B", 3), 1200));  // odd byte left
  // a lone surrogate costs its own unit only: the text after it stays aligned
  EXPECT_EQ(
      "\xEF\xBF\xBD"
      "AB",
      CodePageToUtf8(std::string("\x00\xD8"
                                 "A\0B\0",
                                 6),
                     1200));
  // Utf8ToCodePage first reads invalid UTF-8 as U+FFFD, which 1251 cannot write, so the result is
  // one '?'.
  EXPECT_EQ("?", Utf8ToCodePage("\xFF", 1251));  // invalid UTF-8 is U+FFFD first
}

// All three entry points refuse these numbers; only the direct conversion's message is compared
// exactly, and it holds the number as given, e.g. "Invalid codepage (-1)".
TEST(CodePageTest, UnknownCodePageRaisesInvalidCodepage) {
  for (const int codePage : {0, -1, 1, 12345, 99999}) {
    EXPECT_FALSE(IsKnownCodePage(codePage)) << codePage;
    try {
      (void)CodePageToUtf8("x", codePage);
      ADD_FAILURE() << codePage;
    } catch (const Exception& e) {
      EXPECT_EQ("Invalid codepage (" + std::to_string(codePage) + ")", e.Message());
    }
    EXPECT_THROW((void)Utf8ToCodePage("x", codePage), Exception) << codePage;
    // The decoder's constructor throws too, so no decoder is ever built for an unknown page.
    EXPECT_THROW(TCodePageDecoder{codePage}, Exception) << codePage;
  }
}

// A page can be known without being accepted as the ANSI page: 932 passes IsKnownCodePage but is
// neither single-byte nor supported.
TEST(CodePageTest, SupportedAnsiCodePagesAreSingleByteOrUtf8) {
  for (const int codePage : {1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 866, 437, 850,
                             20866, 21866, 28591, 28592, 28595, 28605, 65001})
    EXPECT_TRUE(IsSupportedAnsiCodePage(codePage)) << codePage;
  for (const int codePage : {0, 1200, 1201, 932, 936, 65000, 50220, 12000, 31337})
    EXPECT_FALSE(IsSupportedAnsiCodePage(codePage)) << codePage;
  EXPECT_TRUE(IsKnownCodePage(932));
  EXPECT_FALSE(IsSingleByteCodePage(932));
  EXPECT_EQ("CP1251", CodePageIconvName(1251));
  // An unknown page gives an empty iconv name rather than an exception.
  EXPECT_EQ("", CodePageIconvName(31337));
}

TEST(CodePageTest, AnsiCodePageDefaultsTo1251AndRefusesUnsupportedPages) {
  EXPECT_EQ(1251, AnsiCodePage());
  SetAnsiCodePage(866);
  EXPECT_EQ(866, AnsiCodePage());
  // A refused page throws EAssertionFailed and leaves the earlier setting, 866, in place.
  EXPECT_THROW(SetAnsiCodePage(932), EAssertionFailed);
  EXPECT_EQ(866, AnsiCodePage());
  // Puts the default back so later tests see 1251 again.
  SetAnsiCodePage(kDefaultAnsiCodePage);
}

// Feeds AChunks one by one and collects the text, Finish included.
std::string DecodeChunks(int ACodePage, const std::vector<std::string>& AChunks) {
  // One decoder for all chunks, so bytes held back from one Decode call are completed by the next.
  TCodePageDecoder decoder(ACodePage);
  std::string text;
  for (const auto& chunk : AChunks) text += decoder.Decode(chunk);
  // Finish turns any fragment still held into U+FFFD, so the result covers the whole input.
  return text + decoder.Finish();
}

// Chunk boundaries fall inside UTF-8 and double-byte characters, a UTF-16 unit, an escape sequence
// of 50220 and the base64 run of 65000; the decoder must hold partial bytes until the rest
// arrives.
TEST(CodePageDecoderTest, KeepsCharactersSplitBetweenChunksWhole) {
  const struct {
    int CodePage;
    std::vector<std::string> Chunks;
    std::string Text;
  } kCases[] = {
      {65001, {"\xD0", "\x9F"}, "П"},
      {65001, {"a\xF0\x9F", "\x98", "\x80z"}, "a😀z"},
      {65001, {"\xE2\x82"}, "\xEF\xBF\xBD"},  // incomplete at the end: one U+FFFD
      {65001,
       {"\xFF", "a"},
       "\xEF\xBF\xBD"
       "a"},
      {65001, {"\xE0\x80", "\x80"}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {1251, {"\xCF\xF0", "\xE8\x98"}, "При\xC2\x98"},
      {932, {"\x93", "\xFA"}, "日"},
      {1200, {"A", std::string("\0\x36", 2), std::string("\x04", 1)}, "Aж"},
      {50220, {"\x1B$B", "F|", "\x1B(Bx"}, "日x"},
      {65000, {"+IK", "w-a"}, "€a"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.Text, DecodeChunks(c.CodePage, c.Chunks)) << c.CodePage;
}

TEST(CodePageDecoderTest, DecodeReturnsOnlyWholeCharacters) {
  TCodePageDecoder decoder(65001);
  EXPECT_EQ("a", decoder.Decode("a\xD0"));
  EXPECT_EQ("П", decoder.Decode("\x9F"));
  // A lone lead byte yields nothing yet; it waits inside the decoder.
  EXPECT_EQ("", decoder.Decode("\xD0"));
  EXPECT_EQ("\xEF\xBF\xBD", decoder.Finish());
  // Finish has cleared the held byte, so this call starts fresh, and the second Finish has nothing
  // left to report.
  EXPECT_EQ("b", decoder.Decode("b"));  // usable again after Finish
  EXPECT_EQ("", decoder.Finish());
}

}  // namespace
}  // namespace gw::common
