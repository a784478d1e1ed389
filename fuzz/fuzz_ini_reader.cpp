// The INI reader on arbitrary file contents.
//
// Checked for the sections the text names and the keys its lines name: section names are
// listed once each (letter case aside) and trimmed; a value holds no line feed; names
// match without regard to ASCII letter case; a leading byte-order mark changes nothing; a
// repeated section appended at the end changes nothing; a section that is not listed has
// no values; a value cut to a number of UTF-16 units is a prefix of it that keeps UTF-8
// whole. ParseIniInteger agrees with a plain reading of the integer rule, and reads back
// every number it gives once printed in decimal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cuText.h"
#include "fuzz/FuzzCheck.h"
#include "gateway/unIniFile.h"

namespace {

using gw::fuzz::Check;
using gw::gateway::FindIniValue;
using gw::gateway::ParseIniInteger;

constexpr std::size_t kMostNames = 8;

bool IsBlank(char AChar) { return AChar == ' ' || AChar == '\t'; }

std::string SwapAsciiCase(std::string_view AText) {
  std::string result(AText);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

// The names before "=" on the lines of AContent, trimmed; at most kMostNames.
std::vector<std::string> KeysOf(std::string_view AContent) {
  std::vector<std::string> keys;
  while (!AContent.empty() && keys.size() < kMostNames) {
    const std::size_t end = AContent.find('\n');
    const std::string_view line = AContent.substr(0, end);
    AContent = end == std::string_view::npos ? std::string_view() : AContent.substr(end + 1);
    if (const std::size_t eq = line.find('='); eq != std::string_view::npos)
      keys.emplace_back(gw::common::TrimBlanks(line.substr(0, eq)));
  }
  return keys;
}

// The integer rule read plainly: 0x/0X and up to 8 hex digits, [+-]$ and up to 8 hex
// digits, or [+-] and decimal digits within the 32-bit range.
std::optional<std::int32_t> PlainInteger(std::string_view AText) {
  const auto hex = [](std::string_view ADigits) -> std::optional<std::uint32_t> {
    if (ADigits.empty() || ADigits.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : ADigits) {
      const char* const digits = "0123456789abcdef";
      const char lower = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
      const char* at = std::char_traits<char>::find(digits, 16, lower);
      if (at == nullptr) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(at - digits);
    }
    return value;
  };
  if (AText.size() > 2 && AText[0] == '0' && (AText[1] == 'x' || AText[1] == 'X')) {
    const auto value = hex(AText.substr(2));
    if (!value) return std::nullopt;
    return static_cast<std::int32_t>(*value);
  }
  const bool negative = AText.starts_with('-');
  if (AText.starts_with('-') || AText.starts_with('+')) AText.remove_prefix(1);
  if (AText.starts_with('$')) {
    const auto value = hex(AText.substr(1));
    if (!value) return std::nullopt;
    return static_cast<std::int32_t>(negative ? 0u - *value : *value);
  }
  if (AText.empty()) return std::nullopt;
  if (!std::all_of(AText.begin(), AText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::size_t first = std::min(AText.find_first_not_of('0'), AText.size());
  const std::string_view significant = AText.substr(first);
  if (significant.size() > 10) return std::nullopt;
  const std::int64_t magnitude = significant.empty() ? 0 : std::stoll(std::string(significant));
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

void CheckInteger(std::string_view AText) {
  const std::optional<std::int32_t> value = ParseIniInteger(AText);
  Check(value == PlainInteger(AText), "ParseIniInteger disagrees with the integer rule", AText);
  if (value)
    Check(ParseIniInteger(std::to_string(*value)) == value, "printed integer reads back wrong",
          AText);
}

void CheckTruncation(const std::string& AValue, std::size_t AMaxUnits) {
  const std::string cut = gw::common::TruncateUtf16(AValue, AMaxUnits);
  Check(AValue.starts_with(cut), "cut value is no prefix", AValue);
  Check(gw::common::Utf16Length(cut) <= AMaxUnits, "cut value too long", AValue);
  if (gw::common::IsValidUtf8(AValue))
    Check(gw::common::IsValidUtf8(cut), "cut inside a character", AValue);
  if (gw::common::Utf16Length(AValue) <= AMaxUnits) Check(cut == AValue, "short value cut", AValue);
}

void CheckValue(std::string_view AContent, const std::string& ASection, const std::string& AKey) {
  const std::optional<std::string> value = FindIniValue(AContent, ASection, AKey);
  Check(FindIniValue(AContent, SwapAsciiCase(ASection), SwapAsciiCase(AKey)) == value,
        "letter case of the names matters", AContent);
  if (!AContent.starts_with("\xEF\xBB\xBF"))
    Check(FindIniValue("\xEF\xBB\xBF" + std::string(AContent), ASection, AKey) == value,
          "a byte-order mark changes the value", AContent);
  const std::string repeated =
      std::string(AContent) + "\n[" + ASection + "]\n" + AKey + "=repeated\n";
  Check(FindIniValue(repeated, ASection, AKey) == value, "a repeated section counts", AContent);
  if (!value) return;
  Check(value->find('\n') == std::string::npos, "value with a line feed", AContent);
  CheckInteger(*value);
  CheckTruncation(*value, value->size() % 7);
  CheckTruncation(*value, gw::gateway::kMaxIniValueUnits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string_view content = gw::fuzz::InputOf(AData, ASize);
  CheckInteger(content);
  const gw::common::TStringList sections = gw::gateway::FindIniSections(content);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const std::string& name = sections[i];
    Check(name.find('\n') == std::string::npos, "section name with a line feed", content);
    Check(name.empty() || (!IsBlank(name.front()) && !IsBlank(name.back())),
          "section name not trimmed", content);
    for (std::size_t j = 0; j < i; ++j)
      Check(!gw::common::SameTextAscii(sections[j], name), "section listed twice", content);
  }
  const std::vector<std::string> keys = KeysOf(content);
  const std::size_t sectionCount = std::min(sections.size(), kMostNames);
  for (std::size_t i = 0; i < sectionCount; ++i)
    for (const std::string& key : keys) CheckValue(content, sections[i], key);
  // A name no section has gives nothing.
  std::string missing = "missing";
  while (std::any_of(sections.begin(), sections.end(), [&](const std::string& AName) {
    return gw::common::SameTextAscii(AName, missing);
  }))
    missing += '_';
  for (const std::string& key : keys)
    Check(!FindIniValue(content, missing, key), "value of a section not listed", content);
  return 0;
}
