// cuStdRES: the standard string table compiled into the program.
//
// The table holds the names of 21 languages (identifiers 2000 to 2020, the same in every
// language) and 59 standard user-interface texts (2021 to 2079) in each of those languages.
// Identifier 2021 of a language is its own name. "&" marks a menu or button accelerator;
// "%1" and "%2" are filled in by FormatLanguageString (cuLocalization). Texts are UTF-8.
// The table is constant data, initialized before any code runs: any thread may read it.
#ifndef GW_COMMON_DESKTOP_CUSTDRES_H_
#define GW_COMMON_DESKTOP_CUSTDRES_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace gw::common {

inline constexpr std::int32_t kStdLanguageNameFirst = 2000;  // the name of the first language
inline constexpr std::int32_t kStdLanguageNameLast = 2020;
inline constexpr std::int32_t kStdTextFirst = 2021;
inline constexpr std::int32_t kStdTextLast = 2079;
inline constexpr std::size_t kStdTextCount = kStdTextLast - kStdTextFirst + 1;  // 59

// Identifiers that the program reads by name.
inline constexpr std::int32_t kStdLanguageOwnName = 2021;  // "English" in English
inline constexpr std::int32_t kStdFileNotFound = 2077;     // "File not found: %1"
inline constexpr std::int32_t kStdPathNotFound = 2078;     // "Path not found: %1"

inline constexpr std::uint16_t kLanguageEnglish = 1033;

// One text of a language.
struct TStdString {
  std::int32_t Id;
  std::string_view Text;
};

// One language of the table.
struct TStdLanguage {
  std::uint16_t Language;  // numeric language identifier, 1033 for English (United States)
  std::int32_t NameId;     // 2000 to 2020
  std::string_view Code;   // standard locale name, "en-US"
  std::string_view Name;   // the language's name in itself, "English"
  std::span<const TStdString> Texts;  // identifiers 2021 to 2079 in ascending order
};

// The 21 languages, in the order of their name identifiers.
[[nodiscard]] std::span<const TStdLanguage> StdLanguages() noexcept;

// The text of AId in ALanguage, or an empty view when the table has none. The language
// names 2000 to 2020 are found with any language identifier; they read the same in every
// language.
[[nodiscard]] std::string_view FindStdString(std::int32_t AId, std::uint16_t ALanguage) noexcept;

}  // namespace gw::common

#endif  // GW_COMMON_DESKTOP_CUSTDRES_H_
