// cuText: texts as the system keeps them.
//
// Every text is a std::string holding UTF-8. Where a rule counts characters it counts
// UTF-16 code units, as the wire formats and limits of the gateway are defined in them;
// the helpers here convert and count. Invalid UTF-8 decodes with one U+FFFD for each
// maximal invalid subsequence; a lone surrogate encodes as EF BF BD. All functions are
// pure and thread-safe.
#ifndef GW_COMMON_CUTEXT_H_
#define GW_COMMON_CUTEXT_H_

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace gw::common {

using TStringList = std::vector<std::string>;

[[nodiscard]] std::u16string Utf8ToUtf16(std::string_view AText);
[[nodiscard]] std::string Utf16ToUtf8(std::u16string_view AText);
// Appends the UTF-8 form of one code point (a surrogate gives EF BF BD).
void AppendUtf8(std::string& AOut, char32_t ACodePoint);

// True when AText is well-formed UTF-8 (no surrogates, no overlong forms).
[[nodiscard]] bool IsValidUtf8(std::string_view AText);

// AText when it is well-formed UTF-8; otherwise its decoded form encoded again, with one
// U+FFFD for each maximal invalid subsequence.
[[nodiscard]] std::string RepairUtf8(std::string_view AText);

// Length of AText in UTF-16 code units (after the decoding described above).
[[nodiscard]] std::size_t Utf16Length(std::string_view AText);

// The longest prefix of AText whose UTF-16 length is at most AMaxUnits, never cutting a
// character in two (a character that needs a surrogate pair counts two units).
[[nodiscard]] std::string TruncateUtf16(std::string_view AText, std::size_t AMaxUnits);

// printf-style formatting into a std::string.
[[nodiscard]] std::string Format(const char* AFormat, ...) __attribute__((format(printf, 1, 2)));
// The same with the arguments as a va_list (left untouched for the caller's va_end).
[[nodiscard]] std::string VFormat(const char* AFormat, va_list AArgs)
    __attribute__((format(printf, 1, 0)));

// ASCII-only case folding and comparison (other characters compare exactly).
[[nodiscard]] std::string LowerCaseAscii(std::string_view AText);
[[nodiscard]] std::string UpperCaseAscii(std::string_view AText);
[[nodiscard]] bool SameTextAscii(std::string_view ALeft, std::string_view ARight);

// Replaces every occurrence of AFrom by ATo, left to right, without rescanning ATo.
[[nodiscard]] std::string ReplaceAll(std::string_view AText, std::string_view AFrom,
                                     std::string_view ATo);

// Removes blanks and tabs at both ends.
[[nodiscard]] std::string_view TrimBlanks(std::string_view AText);

// Value of one hexadecimal digit ("0"-"9", "a"-"f", "A"-"F"): 0 to 15; -1 for any other
// character.
[[nodiscard]] constexpr int HexDigitValue(char AChar) noexcept {
  if (AChar >= '0' && AChar <= '9') return AChar - '0';
  if (AChar >= 'a' && AChar <= 'f') return AChar - 'a' + 10;
  if (AChar >= 'A' && AChar <= 'F') return AChar - 'A' + 10;
  return -1;
}

}  // namespace gw::common

#endif  // GW_COMMON_CUTEXT_H_
