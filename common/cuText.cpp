/*
 * Converts, checks and measures UTF-8 text, plus printf-style formatting and ASCII-only helpers.
 * DecodeOne is the one decoder behind Utf8ToUtf16, IsValidUtf8, Utf16Length and TruncateUtf16, so
 * they all split invalid bytes the same way. AppendUtf8 is the encoder Utf16ToUtf8 uses.
 * RepairUtf8 chains the two conversions. No state is shared between calls.
 */
#include "common/cuText.h"

#include <cstdarg>
#include <cstdio>

namespace gw::common {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character at APos; advances APos past it. Returns U+FFFD for a maximal
// invalid subsequence (the Unicode "substitution of maximal subparts" practice).
char32_t DecodeOne(std::string_view AText, std::size_t& APos) {
  // Reads bytes unsigned so that the range tests below see values 0x80 to 0xFF, not negative
  // chars.
  const auto byte = [&](std::size_t AIndex) { return static_cast<unsigned char>(AText[AIndex]); };
  const unsigned char b0 = byte(APos);
  if (b0 < 0x80) {
    ++APos;
    return b0;
  }
  int need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // Leads C0 and C1 could only start overlong two-byte forms, so they fall to the invalid branch
  // with F5 to FF and stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // Narrowing the second byte rejects overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4) already at that byte.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++APos;
    return kReplacement;
  }
  std::size_t i = APos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    // A sequence cut off by the end of the text yields one U+FFFD for all of its bytes.
    if (i >= AText.size()) {
      APos = i;
      return kReplacement;
    }
    const unsigned char b = byte(i);
    const unsigned char min = k == 0 ? lo : 0x80;
    const unsigned char max = k == 0 ? hi : 0xBF;
    if (b < min || b > max) {
      // Example: E0 80 gives U+FFFD with APos on the 80, which then decodes as a second U+FFFD on
      // its own.
      APos = i;  // the offending byte starts the next subsequence
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  APos = i;
  return cp;
}

}  // namespace

void AppendUtf8(std::string& AOut, char32_t ACodePoint) {
  // Surrogates and out-of-range values become U+FFFD, so the output is always well-formed UTF-8.
  if (ACodePoint >= 0xD800 && ACodePoint <= 0xDFFF) ACodePoint = kReplacement;
  if (ACodePoint > 0x10FFFF) ACodePoint = kReplacement;
  if (ACodePoint < 0x80) {
    AOut += static_cast<char>(ACodePoint);
  } else if (ACodePoint < 0x800) {
    AOut += static_cast<char>(0xC0 | (ACodePoint >> 6));
    AOut += static_cast<char>(0x80 | (ACodePoint & 0x3F));
  } else if (ACodePoint < 0x10000) {
    AOut += static_cast<char>(0xE0 | (ACodePoint >> 12));
    AOut += static_cast<char>(0x80 | ((ACodePoint >> 6) & 0x3F));
    AOut += static_cast<char>(0x80 | (ACodePoint & 0x3F));
  } else {
    AOut += static_cast<char>(0xF0 | (ACodePoint >> 18));
    AOut += static_cast<char>(0x80 | ((ACodePoint >> 12) & 0x3F));
    AOut += static_cast<char>(0x80 | ((ACodePoint >> 6) & 0x3F));
    AOut += static_cast<char>(0x80 | (ACodePoint & 0x3F));
  }
}

std::u16string Utf8ToUtf16(std::string_view AText) {
  std::u16string out;
  out.reserve(AText.size());
  for (std::size_t pos = 0; pos < AText.size();) {
    const char32_t cp = DecodeOne(AText, pos);
    if (cp >= 0x10000) {
      // Example: U+1F600 leaves 0xF600 after subtracting 0x10000, giving the pair D83D DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view AText) {
  std::string out;
  out.reserve(AText.size());
  for (std::size_t i = 0; i < AText.size(); ++i) {
    char32_t cp = AText[i];
    // Only a high surrogate directly followed by a low one is combined. D83D DE00 gives 0x10000 +
    // 0xF400 + 0x200 = U+1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < AText.size() && AText[i + 1] >= 0xDC00 &&
        AText[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (AText[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, cp);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

bool IsValidUtf8(std::string_view AText) {
  for (std::size_t pos = 0; pos < AText.size();) {
    const std::size_t start = pos;
    // A real U+FFFD in the input decodes to the same value as an error, so the consumed bytes are
    // compared with that character's own encoding.
    if (DecodeOne(AText, pos) == kReplacement && AText.substr(start, pos - start) != "\xEF\xBF\xBD")
      return false;
  }
  return true;
}

std::string RepairUtf8(std::string_view AText) {
  // Encoding the UTF-16 form again replaces each maximal invalid subsequence with U+FFFD.
  return IsValidUtf8(AText) ? std::string(AText) : Utf16ToUtf8(Utf8ToUtf16(AText));
}

std::size_t Utf16Length(std::string_view AText) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < AText.size();) units += DecodeOne(AText, pos) >= 0x10000 ? 2 : 1;
  return units;
}

std::string TruncateUtf16(std::string_view AText, std::size_t AMaxUnits) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < AText.size()) {
    std::size_t next = pos;
    // An invalid byte counts as one unit, but the returned prefix keeps the original bytes.
    // Example: "a" plus U+1F600 with AMaxUnits 2 stops after "a", since 1 + 2 > 2.
    const std::size_t width = DecodeOne(AText, next) >= 0x10000 ? 2 : 1;
    if (units + width > AMaxUnits) break;
    units += width;
    pos = next;
  }
  return std::string(AText.substr(0, pos));
}

std::string VFormat(const char* AFormat, va_list AArgs) {
  va_list measure;
  // vsnprintf consumes its va_list, so both the measuring pass and the writing pass work on
  // copies. This leaves AArgs usable by the caller.
  va_copy(measure, AArgs);
  const int size = std::vsnprintf(nullptr, 0, AFormat, measure);
  va_end(measure);
  std::string out;
  // A size of 0, or a negative size on a format error, gives an empty string.
  if (size > 0) {
    // The extra byte holds vsnprintf's terminating NUL and is cut off again by the later resize.
    out.resize(static_cast<std::size_t>(size) + 1);
    va_list write;
    va_copy(write, AArgs);
    std::vsnprintf(out.data(), out.size(), AFormat, write);
    va_end(write);
    out.resize(static_cast<std::size_t>(size));
  }
  return out;
}

std::string Format(const char* AFormat, ...) {
  va_list args;
  va_start(args, AFormat);
  std::string out = VFormat(AFormat, args);
  va_end(args);
  return out;
}

std::string LowerCaseAscii(std::string_view AText) {
  std::string out(AText);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string UpperCaseAscii(std::string_view AText) {
  std::string out(AText);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool SameTextAscii(std::string_view ALeft, std::string_view ARight) {
  if (ALeft.size() != ARight.size()) return false;
  for (std::size_t i = 0; i < ALeft.size(); ++i) {
    char a = ALeft[i], b = ARight[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string ReplaceAll(std::string_view AText, std::string_view AFrom, std::string_view ATo) {
  // An empty AFrom would match at every position without advancing, so the text is returned
  // unchanged.
  if (AFrom.empty()) return std::string(AText);
  std::string out;
  out.reserve(AText.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = AText.find(AFrom, pos)) != std::string_view::npos;
       pos = hit + AFrom.size()) {
    out.append(AText.substr(pos, hit - pos));
    out.append(ATo);
  }
  out.append(AText.substr(pos));
  return out;
}

// The result views the caller's text and must not outlive it. Only spaces and tabs are removed,
// not line breaks.
std::string_view TrimBlanks(std::string_view AText) {
  while (!AText.empty() && (AText.front() == ' ' || AText.front() == '\t')) AText.remove_prefix(1);
  while (!AText.empty() && (AText.back() == ' ' || AText.back() == '\t')) AText.remove_suffix(1);
  return AText;
}

}  // namespace gw::common
