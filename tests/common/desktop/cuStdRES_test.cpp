/*
 * Checks the built-in string table behind StdLanguages and FindStdString. It covers the twenty-one
 * languages in fixed order with their ids, codes and own names, and a complete, ordered, trimmed,
 * valid UTF-8 set of texts per language. It checks that translations keep the placeholders,
 * accelerators and line breaks of English, and that unknown ids or languages give empty results.
 */
#include "common/desktop/cuStdRES.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "common/cuText.h"

namespace gw::common {
namespace {

// Counts non-overlapping matches, resuming the search just past each one. For example, "%%%" holds
// "%%" once, and "%1 of %2" holds "%" twice, so the "%" check also covers the placeholders.
std::size_t Count(std::string_view AText, std::string_view APart) {
  std::size_t count = 0;
  for (std::size_t at = AText.find(APart); at != std::string_view::npos;
       at = AText.find(APart, at + APart.size()))
    ++count;
  return count;
}

// Builds a failure label such as "de-DE 2073".
std::string Label(const TStdLanguage& ALanguage, std::int32_t AId) {
  return std::string(ALanguage.Code) + " " + std::to_string(AId);
}

TEST(StdResTest, LanguagesAreTheTwentyOneOfTheTable) {
  const struct {
    std::uint16_t Language;
    const char* Code;
    const char* Name;
  } kExpected[] = {
      {1033, "en-US", "English"},      {1026, "bg-BG", "Български"},
      {2052, "zh-CN", "汉语"},         {1028, "zh-TW", "繁體中文"},
      {1030, "da-DK", "Dansk"},        {1031, "de-DE", "Deutsch"},
      {1034, "es-ES", "Español"},      {1036, "fr-FR", "Français"},
      {1050, "hr-HR", "Hrvatski"},     {1040, "it-IT", "Italiano"},
      {1041, "ja-JP", "日本語"},       {1043, "nl-NL", "Nederlands"},
      {1044, "nb-NO", "Norsk bokmål"}, {1045, "pl-PL", "Polski"},
      {1046, "pt-BR", "Português"},    {1048, "ro-RO", "Română"},
      {1049, "ru-RU", "Русский"},      {1060, "sl-SI", "Slovenski jezik"},
      {1053, "sv-SE", "Svenska"},      {1058, "uk-UA", "Українська"},
      {1025, "ar-SA", "العربية"},
  };
  const auto languages = StdLanguages();
  // ASSERT rather than EXPECT, because the loop below indexes kExpected by the count of languages,
  // so a size mismatch must stop the test.
  ASSERT_EQ(std::size(kExpected), languages.size());
  for (std::size_t i = 0; i < languages.size(); ++i) {
    const auto& expected = kExpected[i];
    EXPECT_EQ(expected.Language, languages[i].Language) << expected.Code;
    // Name ids run consecutively from kStdLanguageNameFirst in table order.
    EXPECT_EQ(kStdLanguageNameFirst + static_cast<std::int32_t>(i), languages[i].NameId)
        << expected.Code;
    EXPECT_EQ(expected.Code, languages[i].Code);
    EXPECT_EQ(expected.Name, languages[i].Name) << expected.Code;
    // Names are stored without a language: every language, known or not, finds them.
    for (const std::uint16_t language :
         {std::uint16_t{1033}, std::uint16_t{1049}, std::uint16_t{1055}})
      EXPECT_EQ(expected.Name, FindStdString(languages[i].NameId, language)) << expected.Code;
  }
}

TEST(StdResTest, EveryLanguageHasEveryTextInOrder) {
  for (const TStdLanguage& language : StdLanguages()) {
    ASSERT_EQ(kStdTextCount, language.Texts.size()) << language.Code;
    for (std::size_t i = 0; i < kStdTextCount; ++i) {
      const TStdString& entry = language.Texts[i];
      // Texts are stored densely: entry i carries id kStdTextFirst + i, so a gap or a swap in any
      // language fails here.
      const std::int32_t id = kStdTextFirst + static_cast<std::int32_t>(i);
      EXPECT_EQ(id, entry.Id) << Label(language, id);
      EXPECT_FALSE(entry.Text.empty()) << Label(language, id);
      EXPECT_TRUE(IsValidUtf8(entry.Text)) << Label(language, id);
      // A text equal to its trimmed self has no leading or trailing blanks.
      EXPECT_EQ(entry.Text, TrimBlanks(entry.Text)) << Label(language, id);
      EXPECT_EQ(entry.Text, FindStdString(id, language.Language)) << Label(language, id);
    }
    // Looking up kStdLanguageOwnName in a language yields that language's own name, the same
    // string its table entry carries.
    EXPECT_EQ(language.Name, FindStdString(kStdLanguageOwnName, language.Language))
        << language.Code;
  }
}

// Placeholders, accelerators, the quoted name of 2073 and the paragraph break of 2067 are
// what the program relies on; they must survive every translation.
TEST(StdResTest, TranslationsKeepPlaceholdersAcceleratorsAndBreaks) {
  for (const TStdLanguage& language : StdLanguages()) {
    for (std::int32_t id = kStdTextFirst; id <= kStdTextLast; ++id) {
      // English is the reference; it is also compared with itself, which always passes.
      const std::string_view english = FindStdString(id, kLanguageEnglish);
      const std::string_view text = FindStdString(id, language.Language);
      for (const std::string_view part : {"%1", "%2", "%", "&", "\r", "\n"})
        EXPECT_EQ(Count(english, part), Count(text, part)) << Label(language, id) << " " << part;
    }
    EXPECT_EQ(1u, Count(FindStdString(2073, language.Language), "\"%1\"")) << language.Code;
    EXPECT_EQ(1u, Count(FindStdString(2067, language.Language), "\r\n\r\n")) << language.Code;
  }
}

TEST(StdResTest, OtherLanguagesAreTranslated) {
  for (const TStdLanguage& language : StdLanguages()) {
    if (language.Language == kLanguageEnglish) continue;
    std::size_t same = 0;
    for (std::int32_t id = kStdTextFirst; id <= kStdTextLast; ++id)
      if (FindStdString(id, language.Language) == FindStdString(id, kLanguageEnglish)) ++same;
    // Only words such as "OK", "Error" or "Forum" may read as in English.
    EXPECT_LE(same, 3u) << language.Code;
    // These four ids must differ from English in every other language, even where the tolerance of
    // three identical texts would allow it.
    for (const std::int32_t id : {kStdLanguageOwnName, kStdFileNotFound, kStdPathNotFound, 2079})
      EXPECT_NE(FindStdString(id, kLanguageEnglish), FindStdString(id, language.Language))
          << Label(language, id);
  }
}

TEST(StdResTest, EnglishTextsKeepTheirNoBreakSpaces) {
  const struct {
    std::int32_t Id;
    std::size_t NoBreakSpaces;
  } kCases[] = {{2029, 1}, {2039, 1}, {2066, 2}, {2067, 6}, {2068, 1}, {2070, 1}};
  for (const auto& c : kCases)
    EXPECT_EQ(c.NoBreakSpaces, Count(FindStdString(c.Id, kLanguageEnglish), "\u00A0")) << c.Id;
  // No other English text may hold a no-break space: the six cases add up to 1+1+2+6+1+1 = 12,
  // which is the expected total.
  std::size_t total = 0;
  for (std::int32_t id = kStdTextFirst; id <= kStdTextLast; ++id)
    total += Count(FindStdString(id, kLanguageEnglish), "\u00A0");
  EXPECT_EQ(12u, total);
}

TEST(StdResTest, UnknownIdsAndLanguagesFindNothing) {
  // 1055 is absent from the table and 0 is no language, so both find nothing, even for an id that
  // English has.
  EXPECT_EQ("", FindStdString(kStdFileNotFound, 1055));
  EXPECT_EQ("", FindStdString(kStdFileNotFound, 0));
  // Ids without any English text, including a negative one, also give an empty result.
  EXPECT_EQ("", FindStdString(1999, kLanguageEnglish));
  EXPECT_EQ("", FindStdString(2080, kLanguageEnglish));
  EXPECT_EQ("", FindStdString(-2077, kLanguageEnglish));
}

}  // namespace
}  // namespace gw::common
