// cuLocalization: the user-interface languages and the lookup of standard strings.
//
// TLocalization holds the active and the default language (numeric language identifiers,
// 1033 for English; 0 means none) and tells its listeners with code 1 when one changes.
// Localization() is the process-wide instance; SelectLanguageFromEnvironment sets both
// languages once at startup from the locale variables. The lookups read the two languages
// and the constant table of cuStdRES, so once the languages are set they may run on any
// thread; languages are set, and listeners registered, from one thread.
#ifndef GW_COMMON_DESKTOP_CULOCALIZATION_H_
#define GW_COMMON_DESKTOP_CULOCALIZATION_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/desktop/cuClasses.h"

namespace gw::common {

class TLocalization : public TItfObject {
 public:
  static constexpr std::intptr_t kNotifyLanguageChanged = 1;

  // Both languages 0.
  TLocalization() : TItfObject("TLocalization") {}

  [[nodiscard]] std::uint16_t ActiveLanguage() const noexcept {
    return FActiveLanguage.load(std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint16_t DefaultLanguage() const noexcept {
    return FDefaultLanguage.load(std::memory_order_relaxed);
  }
  // Stores AValue; when it differs from the current value, notifies every listener once
  // with kNotifyLanguageChanged and parameters 0. An equal value notifies nobody.
  void SetActiveLanguage(std::uint16_t AValue);
  void SetDefaultLanguage(std::uint16_t AValue);

 private:
  // Atomic so that lookups on other threads read a whole value even if the window changes
  // a language while they run.
  std::atomic<std::uint16_t> FDefaultLanguage{0};
  std::atomic<std::uint16_t> FActiveLanguage{0};
};

// The process-wide instance: created on first use (before any lookup can run), destroyed
// when the program ends.
[[nodiscard]] TLocalization& Localization();

// The text of AId in ALanguage, empty when the table has none. The language names 2000 to
// 2020 are found in every language. REQUIRES: AId != 0, ALanguage != 0 (assertion failures).
[[nodiscard]] std::string LoadLanguageString(std::int32_t AId, std::uint16_t ALanguage);

// The text of AId in Localization()'s active language, else in its default language (when
// that is set and differs from the active one); empty when neither has it.
// REQUIRES: AId != 0, an active language is set (assertion failures).
[[nodiscard]] std::string GetLanguageString(std::int32_t AId);

// The same rule for ALocalization's languages, with ALoad in place of LoadLanguageString.
using TLanguageStringLoader = std::function<std::string(std::int32_t AId, std::uint16_t ALanguage)>;
[[nodiscard]] std::string GetLanguageString(std::int32_t AId, const TLocalization& ALocalization,
                                            const TLanguageStringLoader& ALoad);

// GetLanguageString(AId) with "%1" to "%9" replaced by the arguments: for each argument k in
// turn, the first "%k" of the text so far gives way to it, so a placeholder that an earlier
// argument brought in is replaced like one of the text's own.
// REQUIRES: 1 to 9 arguments; every "%k" present (assertion failures; the missing
// placeholder's failure carries the text as its message).
// Example: FormatLanguageString(kStdFileNotFound, {"/gw/app"}) in English gives
// "File not found: /gw/app".
[[nodiscard]] std::string FormatLanguageString(std::int32_t AId,
                                               std::initializer_list<std::string_view> AArgs);

// The language identifier for a POSIX locale name such as "ru_RU.UTF-8", "zh_TW" or "de":
// the language part decides (the territory only for Chinese: zh_TW and zh_HK give 1028,
// other zh 2052); letters compare without regard to case. "C", "POSIX", empty and unknown
// names give 1033 (English).
[[nodiscard]] std::uint16_t LanguageOfLocale(std::string_view ALocale);

// The language of the first non-empty of the three locale variables, as LanguageOfLocale.
[[nodiscard]] std::uint16_t LanguageOfEnvironment(std::string_view ALcAll,
                                                  std::string_view ALcMessages,
                                                  std::string_view ALang);

// Startup: sets Localization()'s default language to 1033 and its active language from
// LC_ALL, LC_MESSAGES and LANG (LanguageOfEnvironment). Call once, on the main thread,
// before any lookup. Returns the active language.
std::uint16_t SelectLanguageFromEnvironment();

}  // namespace gw::common

#endif  // GW_COMMON_DESKTOP_CULOCALIZATION_H_
