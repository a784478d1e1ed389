/*
 * Tests TLocalization's language state and notifications, the string lookup and formatting built
 * on the process-wide Localization(), and the mapping from locale names and environment values to
 * language codes. Tests that change the global languages derive from TGlobalLanguageTest, which
 * saves both languages in SetUp and sets them back in TearDown. TLocaleEnvironmentTest does the
 * same for LC_ALL, LC_MESSAGES and LANG. A lookup tries the active language first, then the
 * default language, but only when the default is set and differs.
 */
#include "common/desktop/cuLocalization.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/cuExceptions.h"
#include "common/desktop/cuStdRES.h"

namespace gw::common {
namespace {

using ::testing::StartsWith;

// A second language with its own texts in the table, used alongside kLanguageEnglish.
constexpr std::uint16_t kRussian = 1049;
constexpr std::uint16_t kTurkish = 1055;  // a real language the table does not carry

// Counts the notifications of one TLocalization.
struct TLanguageWatcher {
  std::vector<std::intptr_t> Codes;
  void Changed(TItfObject&, std::intptr_t ANotify, std::intptr_t, std::intptr_t) {
    Codes.push_back(ANotify);
  }
  [[nodiscard]] TItfNotifyEvent Event() {
    return TItfNotifyEvent::Of<&TLanguageWatcher::Changed>(*this);
  }
};

// Setting either language to its current value sends nothing. Each real change sends
// kNotifyLanguageChanged to every listener, so one active change and one default change give two
// codes.
TEST(LocalizationTest, SettingALanguageNotifiesOnlyOnChange) {
  TLocalization localization;
  TLanguageWatcher first, second;
  localization.RegisterListener(first.Event());
  localization.RegisterListener(second.Event());
  EXPECT_EQ(0, localization.ActiveLanguage());
  EXPECT_EQ(0, localization.DefaultLanguage());

  localization.SetActiveLanguage(0);  // its current value
  localization.SetDefaultLanguage(0);
  EXPECT_TRUE(first.Codes.empty());

  localization.SetActiveLanguage(kRussian);
  EXPECT_EQ(kRussian, localization.ActiveLanguage());
  EXPECT_EQ(std::vector<std::intptr_t>{TLocalization::kNotifyLanguageChanged}, first.Codes);
  EXPECT_EQ(first.Codes, second.Codes);

  localization.SetActiveLanguage(kRussian);
  localization.SetDefaultLanguage(kLanguageEnglish);
  EXPECT_EQ(kLanguageEnglish, localization.DefaultLanguage());
  EXPECT_EQ(kRussian, localization.ActiveLanguage());
  EXPECT_EQ(2u, first.Codes.size());
  EXPECT_EQ(2u, second.Codes.size());

  localization.UnregisterListener(first.Event());
  localization.UnregisterListener(second.Event());
}

// The failure message starts with TLocalization's own class name.
TEST(LocalizationTest, RegisteringTwiceFailsWithTheClassName) {
  TLocalization localization;
  TLanguageWatcher watcher;
  localization.RegisterListener(watcher.Event());
  try {
    localization.RegisterListener(watcher.Event());
    ADD_FAILURE() << "no exception";
  } catch (const EAssertionFailed& e) {
    EXPECT_THAT(e.Message(), StartsWith("TLocalization ("));
  }
  localization.UnregisterListener(watcher.Event());
}

// Sets the process-wide languages for one test and puts the old ones back.
class TGlobalLanguageTest : public ::testing::Test {
 protected:
  // The process-wide languages are shared by every test in the binary, so they are saved here and
  // put back afterwards.
  void SetUp() override {
    FSavedActive = Localization().ActiveLanguage();
    FSavedDefault = Localization().DefaultLanguage();
  }
  void TearDown() override {
    Localization().SetActiveLanguage(FSavedActive);
    Localization().SetDefaultLanguage(FSavedDefault);
  }
  static void Use(std::uint16_t AActive, std::uint16_t ADefault) {
    Localization().SetActiveLanguage(AActive);
    Localization().SetDefaultLanguage(ADefault);
  }

 private:
  std::uint16_t FSavedActive = 0;
  std::uint16_t FSavedDefault = 0;
};

// LoadLanguageString reads exactly one language, with no fallback. A language the table lacks, or
// an id with no text, gives "". Id 0 and language 0 are assertion failures.
TEST_F(TGlobalLanguageTest, LoadLanguageStringReadsOneLanguage) {
  EXPECT_EQ("File not found: %1", LoadLanguageString(kStdFileNotFound, kLanguageEnglish));
  EXPECT_EQ("Файл не\u00A0найден: %1", LoadLanguageString(kStdFileNotFound, kRussian));
  EXPECT_EQ("", LoadLanguageString(kStdFileNotFound, kTurkish));
  EXPECT_EQ("", LoadLanguageString(2080, kLanguageEnglish));
  EXPECT_EQ("", LoadLanguageString(1, kLanguageEnglish));
  // The language names are found in every language.
  EXPECT_EQ("Deutsch", LoadLanguageString(2005, kRussian));
  EXPECT_EQ("Deutsch", LoadLanguageString(2005, kTurkish));
  EXPECT_THROW((void)LoadLanguageString(0, kLanguageEnglish), EAssertionFailed);
  EXPECT_THROW((void)LoadLanguageString(kStdFileNotFound, 0), EAssertionFailed);
}

// GetLanguageString falls back from the active language to the default one. With no default, or no
// text in either language, it gives "". An active language of 0 is an assertion failure even when
// a default is set.
TEST_F(TGlobalLanguageTest, GetLanguageStringFallsBackToTheDefaultLanguage) {
  Use(kRussian, kLanguageEnglish);
  EXPECT_EQ("Файл не\u00A0найден: %1", GetLanguageString(kStdFileNotFound));
  Use(kTurkish, kLanguageEnglish);
  EXPECT_EQ("File not found: %1", GetLanguageString(kStdFileNotFound));
  Use(kTurkish, 0);
  EXPECT_EQ("", GetLanguageString(kStdFileNotFound));
  Use(kRussian, kLanguageEnglish);
  EXPECT_EQ("", GetLanguageString(2080));
  EXPECT_THROW((void)GetLanguageString(0), EAssertionFailed);
  Use(0, kLanguageEnglish);
  EXPECT_THROW((void)GetLanguageString(kStdFileNotFound), EAssertionFailed);
}

// An injected loader records each language asked, so the lookup order can be checked without the
// real table. Only 1033 returns text here. Active 1049 with default 1033 asks both and returns
// "english". Equal languages, or a default of 0, stop after one empty lookup.
TEST(LocalizationLookupTest, LooksUpTheDefaultLanguageOnlyWhenItDiffers) {
  const struct {
    std::uint16_t Active, Default;
    const char* Expected;
    std::vector<std::uint16_t> Asked;  // languages the loader is asked, in order
  } kCases[] = {
      {1049, 1033, "english", {1049, 1033}},  // missing in the active language
      {1033, 1049, "english", {1033}},        // found in the active language
      {1049, 1049, "", {1049}},               // same language: one lookup
      {1049, 0, "", {1049}},                  // no default language
  };
  for (const auto& c : kCases) {
    TLocalization localization;
    localization.SetActiveLanguage(c.Active);
    localization.SetDefaultLanguage(c.Default);
    std::vector<std::uint16_t> asked;
    const auto load = [&asked](std::int32_t AId, std::uint16_t ALanguage) -> std::string {
      EXPECT_EQ(42, AId);
      asked.push_back(ALanguage);
      return ALanguage == 1033 ? "english" : "";
    };
    EXPECT_EQ(c.Expected, GetLanguageString(42, localization, load))
        << c.Active << "/" << c.Default;
    EXPECT_EQ(c.Asked, asked) << c.Active << "/" << c.Default;
  }
}

// Arguments fill %1 to %9 in order, replacing the first occurrence at the time each is filled. The
// text inserted for a placeholder is not rescanned for that same placeholder, but later ones can
// match inside it. Worked case for {"%2", "2.0"}: %1 becomes "%2", so the text holds two "%2"s.
// The first of them, the inserted one, becomes "2.0", and the template's own "%2" stays.
TEST_F(TGlobalLanguageTest, FormatLanguageStringFillsThePlaceholders) {
  Use(kLanguageEnglish, kLanguageEnglish);
  EXPECT_EQ("File not found: C:\\gw\\app.exe",
            FormatLanguageString(kStdFileNotFound, {"C:\\gw\\app.exe"}));
  EXPECT_EQ("Path not found: /gw/missing/",
            FormatLanguageString(kStdPathNotFound, {"/gw/missing/"}));
  EXPECT_EQ("Save changes in \"report.txt\"?", FormatLanguageString(2073, {"report.txt"}));
  EXPECT_EQ("About\u00A0Porvane", FormatLanguageString(2070, {"Porvane"}));
  // Each placeholder is filled once: an argument holding its own placeholder stays as it is.
  EXPECT_EQ("File not found: %1", FormatLanguageString(kStdFileNotFound, {"%1"}));
  // A placeholder brought in by the first argument is filled by the second.
  EXPECT_EQ(
      "The newer version of\u00A0the program is\u00A0available: 2.0. "
      "You currently use the version: %2.\r\n\r\n"
      "Press OK\u00A0to\u00A0go\u00A0on\u00A0the program download page",
      FormatLanguageString(2067, {"%2", "2.0"}));
  EXPECT_EQ(
      "The newer version of\u00A0the program is\u00A0available: 2.1. "
      "You currently use the version: 2.0.\r\n\r\n"
      "Press OK\u00A0to\u00A0go\u00A0on\u00A0the program download page",
      FormatLanguageString(2067, {"2.1", "2.0"}));

  Use(kRussian, kLanguageEnglish);
  EXPECT_EQ("Путь не\u00A0найден: /gw", FormatLanguageString(kStdPathNotFound, {"/gw"}));
}

// No arguments, or more than nine, are refused. Nine arguments pass when each finds its
// placeholder: here the first argument brings %2 to %9 and the empty ones fill them. An argument
// without a placeholder fails with a message that begins with the text formatted so far. A missing
// text is an assertion failure as well.
TEST_F(TGlobalLanguageTest, FormatLanguageStringMisuseIsAnAssertionFailure) {
  Use(kLanguageEnglish, kLanguageEnglish);
  EXPECT_THROW((void)FormatLanguageString(kStdFileNotFound, {}), EAssertionFailed);
  EXPECT_THROW((void)FormatLanguageString(kStdFileNotFound,
                                          {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}),
               EAssertionFailed);
  EXPECT_EQ("File not found: a",
            FormatLanguageString(kStdFileNotFound,
                                 {"a%2%3%4%5%6%7%8%9", "", "", "", "", "", "", "", ""}));
  try {
    (void)FormatLanguageString(kStdFileNotFound, {"a", "b"});
    ADD_FAILURE() << "no exception";
  } catch (const EAssertionFailed& e) {
    EXPECT_THAT(e.Message(), StartsWith("File not found: a ("));
  }
  EXPECT_THROW((void)FormatLanguageString(2080, {"a"}), EAssertionFailed);  // no such text
}

// The language prefix before "_", "-", "." or "@" is compared regardless of case. Chinese gives
// 1028 for the TW and HK regions and 2052 otherwise; "no", "nb" and "nn" share 1044. C, POSIX, the
// empty name, unmapped languages such as tr and sr, and prefixes that are not exactly two letters
// before a separator all give 1033.
TEST(LanguageOfLocaleTest, MapsLocaleNamesToLanguages) {
  const struct {
    const char* Locale;
    std::uint16_t Expected;
  } kCases[] = {
      {"en_US.UTF-8", 1033},
      {"en_GB", 1033},
      {"bg_BG.UTF-8", 1026},
      {"zh_TW.UTF-8", 1028},
      {"zh_HK.Big5HKSCS", 1028},
      {"zh-TW", 1028},
      {"zh_CN.UTF-8", 2052},
      {"zh_SG", 2052},
      {"zh", 2052},
      {"da_DK.UTF-8", 1030},
      {"de_DE.UTF-8", 1031},
      {"de_AT@euro", 1031},
      {"es_ES.UTF-8", 1034},
      {"es_MX", 1034},
      {"fr_FR.UTF-8", 1036},
      {"fr_CA", 1036},
      {"hr_HR.UTF-8", 1050},
      {"it_IT.UTF-8", 1040},
      {"ja_JP.UTF-8", 1041},
      {"nl_NL.UTF-8", 1043},
      {"nl_BE", 1043},
      {"nb_NO.UTF-8", 1044},
      {"no_NO", 1044},
      {"nn_NO.UTF-8", 1044},
      {"pl_PL.UTF-8", 1045},
      {"pt_BR.UTF-8", 1046},
      {"pt_PT", 1046},
      {"ro_RO.UTF-8", 1048},
      {"ru_RU.UTF-8", 1049},
      {"ru_UA.KOI8-U", 1049},
      {"RU_ru.utf8", 1049},
      {"ru", 1049},
      {"sl_SI.UTF-8", 1060},
      {"sv_SE.UTF-8", 1053},
      {"sv_FI", 1053},
      {"uk_UA.UTF-8", 1058},
      {"ar_SA.UTF-8", 1025},
      {"ar_EG", 1025},
      {"C", 1033},
      {"C.UTF-8", 1033},
      {"POSIX", 1033},
      {"", 1033},
      {"tr_TR.UTF-8", 1033},
      {"sr_RS@latin", 1033},
      {"zhx", 1033},
      {"english", 1033},
      {"ukr", 1033},
      {"_RU", 1033},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.Expected, LanguageOfLocale(c.Locale)) << c.Locale;
}

// The first non-empty argument decides, even when it is "C", which maps to 1033. All three empty
// also gives 1033.
TEST(LanguageOfLocaleTest, TakesTheFirstNonEmptyVariable) {
  EXPECT_EQ(1031, LanguageOfEnvironment("de_DE.UTF-8", "ru_RU.UTF-8", "fr_FR.UTF-8"));
  EXPECT_EQ(1049, LanguageOfEnvironment("", "ru_RU.UTF-8", "fr_FR.UTF-8"));
  EXPECT_EQ(1036, LanguageOfEnvironment("", "", "fr_FR.UTF-8"));
  EXPECT_EQ(1033, LanguageOfEnvironment("C", "ru_RU.UTF-8", "fr_FR.UTF-8"));
  EXPECT_EQ(1033, LanguageOfEnvironment("", "", ""));
}

// Sets the three locale variables for one test and restores them.
class TLocaleEnvironmentTest : public TGlobalLanguageTest {
 protected:
  // Saves each variable as it was, with nullopt marking an unset one, so TearDown can restore the
  // value or remove the variable.
  void SetUp() override {
    TGlobalLanguageTest::SetUp();
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      FSaved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (FSaved[i])
        ::setenv(kNames[i], FSaved[i]->c_str(), 1);
      else
        ::unsetenv(kNames[i]);
    }
    TGlobalLanguageTest::TearDown();
  }

  // FSaved is filled and read in this order, so its indices line up with these names.
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

 private:
  std::vector<std::optional<std::string>> FSaved;
};

// An empty LC_ALL is passed over, so LC_MESSAGES decides. The call sets the active language, sets
// the default to kLanguageEnglish and returns the chosen code. With all three variables unset, the
// choice is kLanguageEnglish.
TEST_F(TLocaleEnvironmentTest, SelectLanguageFromEnvironmentSetsBothLanguages) {
  Use(0, 0);
  ::setenv("LC_ALL", "", 1);
  ::setenv("LC_MESSAGES", "uk_UA.UTF-8", 1);
  ::setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(1058, SelectLanguageFromEnvironment());
  EXPECT_EQ(1058, Localization().ActiveLanguage());
  EXPECT_EQ(kLanguageEnglish, Localization().DefaultLanguage());
  EXPECT_EQ("Файл не\u00A0знайдено: /x", FormatLanguageString(kStdFileNotFound, {"/x"}));

  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LANG");
  EXPECT_EQ(kLanguageEnglish, SelectLanguageFromEnvironment());
  EXPECT_EQ(kLanguageEnglish, Localization().ActiveLanguage());
}

}  // namespace
}  // namespace gw::common
