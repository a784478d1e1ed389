/*
 * Tests the charset-name table from IdCharsetTable and the lookups built on it. CharsetToCodePage
 * matches names regardless of ASCII case, and EncodingOfCharset turns a name into a text encoding.
 * Rows whose code page is 0, or is one that glibc iconv cannot convert, get the shared
 * byte-per-character encoding. Every other row must convert a sample both ways.
 */
#include "http/IdCharsets.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/cuCodePage.h"
#include "common/cuText.h"
#include "http/IdGlobal.h"

namespace gw::http {
namespace {

// Code pages of the table that glibc iconv has no converter for; their names still give
// the byte-per-character encoding rather than an error.
const std::set<int> kMissingInIconv = {20838, 20924, 52936};

TEST(CharsetTableTest, StartsWithTheEmptyNameAndHoldsEachNameOnce) {
  const auto table = IdCharsetTable();
  ASSERT_FALSE(table.empty());
  // Row 0 pairs the empty name with code page 0.
  EXPECT_EQ("", table[0].Name);
  EXPECT_EQ(0, table[0].CodePage);
  std::set<std::string> names;
  for (const auto& entry : table)
    EXPECT_TRUE(names.insert(gw::common::LowerCaseAscii(entry.Name)).second) << entry.Name;
  EXPECT_GT(table.size(), 800u);
}

TEST(CharsetTableTest, EveryRowIsFoundWithItsCodePageInAnyCase) {
  for (const auto& entry : IdCharsetTable()) {
    const std::string name(entry.Name);
    EXPECT_EQ(entry.CodePage, CharsetToCodePage(name)) << name;
    EXPECT_EQ(entry.CodePage, CharsetToCodePage(gw::common::UpperCaseAscii(name))) << name;
    EXPECT_EQ(entry.CodePage, CharsetToCodePage(gw::common::LowerCaseAscii(name))) << name;
  }
}

TEST(CharsetTableTest, EveryMappedCodePageConvertsOrFallsBackToBytes) {
  for (const auto& entry : IdCharsetTable()) {
    const std::string name(entry.Name);
    const TIdTextEncoding encoding = EncodingOfCharset(name);
    ASSERT_NE(nullptr, encoding) << name;
    // These rows must yield the shared 8-bit encoding object itself, compared by pointer.
    if (entry.CodePage == 0 || kMissingInIconv.count(entry.CodePage) != 0) {
      EXPECT_EQ(IndyTextEncoding_8Bit(), encoding) << name;
      continue;
    }
    EXPECT_TRUE(gw::common::IsKnownCodePage(entry.CodePage)) << name << " " << entry.CodePage;
    EXPECT_EQ(entry.CodePage, encoding->CodePage()) << name;
    // A round trip through GetBytes and GetString shows that a converter really opens for the code
    // page.
    EXPECT_EQ("HELLO, 1", encoding->GetString(encoding->GetBytes("HELLO, 1"))) << name;
  }
}

TEST(CharsetTableTest, KnownRowsHaveTheirCodePages) {
  const struct {
    const char* Name;
    int CodePage;
  } kCases[] = {
      {"US-ASCII", 20127},    {"ANSI_X3.4-1968", 20127},
      {"ASCII", 20127},       {"us", 20127},
      {"csASCII", 20127},     {"ISO-8859-1", 28591},
      {"ISO_8859-1", 28591},  {"latin1", 28591},
      {"l1", 28591},          {"CP819", 28591},
      {"csISOLatin1", 28591}, {"ISO-8859-5", 28595},
      {"cyrillic", 28595},    {"IBM866", 866},
      {"cp866", 866},         {"866", 866},
      {"KOI8-R", 20866},      {"csKOI8R", 20866},
      {"UTF-16LE", 1200},     {"UTF-16", 1200},
      {"UTF-16BE", 1201},     {"unicodeFFFE", 1201},
      {"UTF-7", 65000},       {"UTF-8", 65001},
      {"windows-1251", 1251}, {"windows-1252", 1252},
      {"cp1251", 0},          {"utf8", 0},
      {"Shift_JIS", 932},     {"GB2312", 936},
      {"Big5", 950},          {"EUC-KR", 51949},
      {"KOI8-U", 21866},      {"ISO-8859-15", 28605},
      {"ISO-8859-16", 0},     {"", 0},
  };
  // "cp1251", "utf8" and "ISO-8859-16" give 0: names absent from the table map to no code page.
  for (const auto& c : kCases) EXPECT_EQ(c.CodePage, CharsetToCodePage(c.Name)) << c.Name;
}

}  // namespace
}  // namespace gw::http
