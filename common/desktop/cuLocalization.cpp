#include "common/desktop/cuLocalization.h"

#include <cstdlib>

#include "common/cuExceptions.h"
#include "common/cuText.h"
#include "common/desktop/cuStdRES.h"

namespace gw::common {

void TLocalization::SetActiveLanguage(std::uint16_t AValue) {
  if (FActiveLanguage.exchange(AValue, std::memory_order_relaxed) != AValue)
    Notify(kNotifyLanguageChanged, 0, 0);
}

void TLocalization::SetDefaultLanguage(std::uint16_t AValue) {
  if (FDefaultLanguage.exchange(AValue, std::memory_order_relaxed) != AValue)
    Notify(kNotifyLanguageChanged, 0, 0);
}

TLocalization& Localization() {
  // Created on first use, so it exists before any caller can reach it whatever the order
  // in which the program's units start; destroyed after main returns.
  static TLocalization instance;
  return instance;
}

std::string LoadLanguageString(std::int32_t AId, std::uint16_t ALanguage) {
  GW_ASSERT(AId != 0);
  GW_ASSERT(ALanguage != 0);
  return std::string(FindStdString(AId, ALanguage));
}

std::string GetLanguageString(std::int32_t AId) {
  return GetLanguageString(AId, Localization(), LoadLanguageString);
}

std::string GetLanguageString(std::int32_t AId, const TLocalization& ALocalization,
                              const TLanguageStringLoader& ALoad) {
  GW_ASSERT(AId != 0);
  // Each language is read once: another thread may change a language meanwhile, and the
  // two reads of one field could then disagree.
  const std::uint16_t active = ALocalization.ActiveLanguage();
  const std::uint16_t fallback = ALocalization.DefaultLanguage();
  GW_ASSERT(active != 0);
  std::string text = ALoad(AId, active);
  if (text.empty() && fallback != 0 && fallback != active) text = ALoad(AId, fallback);
  return text;
}

std::string FormatLanguageString(std::int32_t AId, std::initializer_list<std::string_view> AArgs) {
  GW_ASSERT(AArgs.size() >= 1);
  GW_ASSERT(AArgs.size() <= 9);
  std::string text = GetLanguageString(AId);
  char placeholder[] = "%0";
  for (const std::string_view arg : AArgs) {
    ++placeholder[1];
    // Searching the text as it stands after the earlier arguments is deliberate: an
    // argument may carry a placeholder for a later one.
    const std::size_t at = text.find(placeholder);
    GW_ASSERT_MSG(at != std::string::npos, text);
    text.replace(at, 2, arg);
  }
  return text;
}

namespace {

struct TLocaleLanguage {
  std::string_view Code;  // lower-case language part of a locale name
  std::uint16_t Language;
};

constexpr TLocaleLanguage kLocaleLanguages[] = {
    {"en", 1033}, {"bg", 1026}, {"zh", 2052}, {"da", 1030}, {"de", 1031}, {"es", 1034},
    {"fr", 1036}, {"hr", 1050}, {"it", 1040}, {"ja", 1041}, {"nl", 1043}, {"nb", 1044},
    {"no", 1044}, {"nn", 1044}, {"pl", 1045}, {"pt", 1046}, {"ro", 1048}, {"ru", 1049},
    {"sl", 1060}, {"sv", 1053}, {"uk", 1058}, {"ar", 1025},
};

constexpr std::uint16_t kChineseTraditional = 1028;

}  // namespace

// A locale name reads language[_territory][.codeset][@modifier]; a "-" between language and
// territory (the tag form "zh-TW") is taken like "_".
std::uint16_t LanguageOfLocale(std::string_view ALocale) {
  const std::size_t languageEnd = ALocale.find_first_of("_-.@");
  const std::string language = LowerCaseAscii(ALocale.substr(0, languageEnd));
  std::string territory;
  if (languageEnd != std::string_view::npos &&
      (ALocale[languageEnd] == '_' || ALocale[languageEnd] == '-')) {
    const std::string_view rest = ALocale.substr(languageEnd + 1);
    territory = UpperCaseAscii(rest.substr(0, rest.find_first_of(".@")));
  }
  if (language == "zh" && (territory == "TW" || territory == "HK")) return kChineseTraditional;
  for (const TLocaleLanguage& entry : kLocaleLanguages)
    if (entry.Code == language) return entry.Language;
  return kLanguageEnglish;
}

std::uint16_t LanguageOfEnvironment(std::string_view ALcAll, std::string_view ALcMessages,
                                    std::string_view ALang) {
  for (const std::string_view value : {ALcAll, ALcMessages, ALang})
    if (!value.empty()) return LanguageOfLocale(value);
  return kLanguageEnglish;
}

std::uint16_t SelectLanguageFromEnvironment() {
  const auto variable = [](const char* AName) -> std::string_view {
    const char* value = std::getenv(AName);
    return value == nullptr ? std::string_view() : std::string_view(value);
  };
  const std::uint16_t active =
      LanguageOfEnvironment(variable("LC_ALL"), variable("LC_MESSAGES"), variable("LANG"));
  TLocalization& localization = Localization();
  localization.SetDefaultLanguage(kLanguageEnglish);
  localization.SetActiveLanguage(active);
  return active;
}

}  // namespace gw::common
