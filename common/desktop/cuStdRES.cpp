/*
 * Defines the English texts and the list of all 21 languages, each pairing its numeric language
 * identifier, name identifier, locale name and own name with its text array from cuStdRESTables.
 * Lookups go through FindStdString: language names are answered straight from this list by name
 * identifier, and every other identifier is searched in the texts of the language asked for. All
 * data is constant-initialized, so the string views handed out point into static storage and stay
 * valid for the whole run.
 */
#include "common/desktop/cuStdRES.h"

#include <algorithm>

#include "common/desktop/cuStdRESTables.h"

namespace gw::common {

// The table is written as UTF-8 literals. "\u00A0" is a no-break space: it keeps a short
// word with the next one, or a caption in one piece, where a line could break.

constinit const TStdTexts kStdTextsEnglish = {{
    {2021, "English"},
    {2022, "Language"},
    {2023, "OK"},
    {2024, "Cancel"},
    {2025, "Close"},
    {2026, "Apply"},
    {2027, "Reset"},
    {2028, "Save"},
    {2029, "Do\u00A0not Save"},
    {2030, "Question"},
    {2031, "Confirmation"},
    {2032, "Warning"},
    {2033, "Error"},
    {2034, "&File"},
    {2035, "New"},
    {2036, "Open..."},
    {2037, "Reopen"},
    {2038, "Save"},
    {2039, "Save\u00A0As..."},
    {2040, "Close"},
    {2041, "Save All"},
    {2042, "Close All"},
    {2043, "Page Setup..."},
    {2044, "Print..."},
    {2045, "Exit"},
    {2046, "&Edit"},
    {2047, "Undo"},
    {2048, "Redo"},
    {2049, "Cut"},
    {2050, "Copy"},
    {2051, "Paste"},
    {2052, "Delete"},
    {2053, "Select All"},
    {2054, "&View"},
    {2055, "Tool Bar"},
    {2056, "&Service"},
    {2057, "Se&ttings..."},
    {2058, "Settings"},
    {2059, "&Help"},
    {2060, "Contents"},
    {2061, "Online Help"},
    {2062, "Check for Updates"},
    {2063, "Program Home Page"},
    {2064, "Contact Developers"},
    {2065, "Program Forum"},
    {2066, "The information about the program is\u00A0not found on\u00A0the website"},
    {2067,
     "The newer version of\u00A0the program is\u00A0available: %1. "
     "You currently use the version: %2.\r\n\r\n"
     "Press OK\u00A0to\u00A0go\u00A0on\u00A0the program download page"},
    {2068, "Excellent! You have the latest version of\u00A0the program"},
    {2069, "About"},
    {2070, "About\u00A0%1"},
    {2071, "Untitled"},
    {2072, "read-only"},
    {2073, "Save changes in \"%1\"?"},
    {2074, "< &Back"},
    {2075, "&Next >"},
    {2076, "Done"},
    {2077, "File not found: %1"},
    {2078, "Path not found: %1"},
    {2079, "Operation cancelled"},
}};

namespace {

// Name identifier, language identifier, locale name, the language's own name, its texts.
constinit const TStdLanguage kStdLanguages[] = {
    {1033, 2000, "en-US", "English", kStdTextsEnglish},
    {1026, 2001, "bg-BG", "Български", kStdTextsBulgarian},
    {2052, 2002, "zh-CN", "汉语", kStdTextsChineseSimplified},
    {1028, 2003, "zh-TW", "繁體中文", kStdTextsChineseTraditional},
    {1030, 2004, "da-DK", "Dansk", kStdTextsDanish},
    {1031, 2005, "de-DE", "Deutsch", kStdTextsGerman},
    {1034, 2006, "es-ES", "Español", kStdTextsSpanish},  // traditional sort
    {1036, 2007, "fr-FR", "Français", kStdTextsFrench},
    {1050, 2008, "hr-HR", "Hrvatski", kStdTextsCroatian},
    {1040, 2009, "it-IT", "Italiano", kStdTextsItalian},
    {1041, 2010, "ja-JP", "日本語", kStdTextsJapanese},
    {1043, 2011, "nl-NL", "Nederlands", kStdTextsDutch},
    {1044, 2012, "nb-NO", "Norsk bokmål", kStdTextsNorwegian},
    {1045, 2013, "pl-PL", "Polski", kStdTextsPolish},
    {1046, 2014, "pt-BR", "Português", kStdTextsPortuguese},
    {1048, 2015, "ro-RO", "Română", kStdTextsRomanian},
    {1049, 2016, "ru-RU", "Русский", kStdTextsRussian},
    {1060, 2017, "sl-SI", "Slovenski jezik", kStdTextsSlovenian},
    {1053, 2018, "sv-SE", "Svenska", kStdTextsSwedish},
    {1058, 2019, "uk-UA", "Українська", kStdTextsUkrainian},
    {1025, 2020, "ar-SA", "العربية", kStdTextsArabic},
};

// FindStdString indexes names by identifier, so it needs exactly one entry per name identifier,
// listed in identifier order. This checks the count, so adding a language without widening
// kStdLanguageNameFirst to kStdLanguageNameLast fails to compile.
static_assert(std::size(kStdLanguages) == kStdLanguageNameLast - kStdLanguageNameFirst + 1);

}  // namespace

// The span covers the static array, so it stays valid for the whole run and any thread may read
// it.
std::span<const TStdLanguage> StdLanguages() noexcept { return kStdLanguages; }

// Language names never depend on ALanguage: for AId 2005 the index is 5, which gives "Deutsch"
// even when ALanguage is 1033.
std::string_view FindStdString(std::int32_t AId, std::uint16_t ALanguage) noexcept {
  // The names are stored once, without a language, so every language finds them; a
  // language menu can then list the names whatever language is active.
  if (AId >= kStdLanguageNameFirst && AId <= kStdLanguageNameLast)
    return kStdLanguages[AId - kStdLanguageNameFirst].Name;
  // This scans the 21 entries by numeric identifier. An identifier that is not listed, such as
  // 1035, gives an empty view, with no fallback to English.
  const auto* language = std::find_if(
      std::begin(kStdLanguages), std::end(kStdLanguages),
      [ALanguage](const TStdLanguage& AEntry) { return AEntry.Language == ALanguage; });
  if (language == std::end(kStdLanguages)) return {};
  // The texts are searched one by one for the identifier, so an id that no entry holds, such as
  // 2080 or a negative one, ends in the empty view below.
  const auto text = std::find_if(language->Texts.begin(), language->Texts.end(),
                                 [AId](const TStdString& AString) { return AString.Id == AId; });
  // The returned view points into constant static data, so callers may keep it after the call.
  return text == language->Texts.end() ? std::string_view() : text->Text;
}

}  // namespace gw::common
