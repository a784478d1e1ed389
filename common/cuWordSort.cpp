/*
 * Compares two UTF-8 texts by converting them to UTF-16 and walking both unit by unit on a key of
 * class (punctuation, digit, letter) and case-folded unit. CompareKeys runs once skipping hyphens
 * and, only on a tie, once more counting them.
 */
#include "common/cuWordSort.h"

#include <compare>
#include <string>

#include "common/cuText.h"

namespace gw::common {
namespace {

// Sort key of one UTF-16 unit in the word sort: class (punctuation 0, digit 1, letter 2)
// and the case-folded unit.
struct TSortKey {
  int Class;
  char16_t Weight;
  auto operator<=>(const TSortKey&) const = default;
};

char16_t FoldCase(char16_t AUnit) {
  if (AUnit >= u'A' && AUnit <= u'Z') return static_cast<char16_t>(AUnit + 0x20);
  if (AUnit >= 0x00C0 && AUnit <= 0x00DE && AUnit != 0x00D7)
    return static_cast<char16_t>(AUnit + 0x20);                                        // Latin-1
  if (AUnit >= 0x0410 && AUnit <= 0x042F) return static_cast<char16_t>(AUnit + 0x20);  // А-Я
  if (AUnit >= 0x0400 && AUnit <= 0x040F) return static_cast<char16_t>(AUnit + 0x50);  // Ѐ-Џ
  return AUnit;
}

// ASCII non-digits are letters only when they fold into a-z; above ASCII, only the listed symbol
// ranges are punctuation, so every other unit, letters of any script included, gets class 2.
TSortKey KeyOf(char16_t AUnit) {
  const char16_t folded = FoldCase(AUnit);
  if (AUnit >= u'0' && AUnit <= u'9') return {1, folded};
  if (AUnit < 0x80) return {(folded >= u'a' && folded <= u'z') ? 2 : 0, folded};
  const bool symbol = (AUnit >= 0x00A0 && AUnit <= 0x00BF) || AUnit == 0x00D7 || AUnit == 0x00F7 ||
                      (AUnit >= 0x2000 && AUnit <= 0x206F) || (AUnit >= 0x3000 && AUnit <= 0x303F);
  return {symbol ? 0 : 2, folded};
}

int CompareKeys(std::u16string_view ALeft, std::u16string_view ARight, bool AIgnoreHyphens) {
  std::size_t i = 0, j = 0;
  for (;;) {
    if (AIgnoreHyphens) {
      while (i < ALeft.size() && ALeft[i] == u'-') ++i;
      while (j < ARight.size() && ARight[j] == u'-') ++j;
    }
    // When either side runs out, the result is -1 if only the left ended, 1 if only the right, 0
    // if both: "ab" sorts before "abc".
    if (i == ALeft.size() || j == ARight.size())
      return (i == ALeft.size() ? 0 : 1) - (j == ARight.size() ? 0 : 1);
    const auto order = KeyOf(ALeft[i]) <=> KeyOf(ARight[j]);
    if (order != 0) return order < 0 ? -1 : 1;
    ++i;
    ++j;
  }
}

}  // namespace

int CompareWordSort(std::string_view ALeft, std::string_view ARight) {
  const std::u16string a = Utf8ToUtf16(ALeft), b = Utf8ToUtf16(ARight);
  // For "a-b" against "ab" the first pass ties; the second meets '-' (class 0) against 'b' (class
  // 2), so "a-b" sorts first.
  if (const int order = CompareKeys(a, b, true); order != 0) return order;
  // Equal but for hyphens: let the hyphens decide, so that the order stays total.
  return CompareKeys(a, b, false);
}

}  // namespace gw::common
