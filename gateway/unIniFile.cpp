#include "gateway/unIniFile.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>

#include "common/cuText.h"

namespace gw::gateway {
namespace {

using gw::common::TrimBlanks;

// Case-insensitive match of names: ASCII letters fold; other characters compare exactly.
bool SameName(std::string_view A, std::string_view B) { return gw::common::SameTextAscii(A, B); }

std::string_view Unquote(std::string_view AValue) {
  if (AValue.size() >= 2 && (AValue.front() == '"' || AValue.front() == '\'') &&
      AValue.back() == AValue.front())
    return AValue.substr(1, AValue.size() - 2);
  return AValue;
}

std::optional<std::uint32_t> ParseHex(std::string_view ADigits) {
  if (ADigits.empty() || ADigits.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : ADigits) {
    const int digit = gw::common::HexDigitValue(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

}  // namespace

std::optional<std::string> FindIniValue(std::string_view AContent, std::string_view ASection,
                                        std::string_view AKey) {
  if (AContent.starts_with("\xEF\xBB\xBF")) AContent.remove_prefix(3);
  bool seenSection = false;  // only the first section of the name counts
  bool inSection = false;
  while (!AContent.empty()) {
    const std::size_t end = AContent.find('\n');
    std::string_view line = AContent.substr(0, end);
    AContent = end == std::string_view::npos ? std::string_view() : AContent.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = TrimBlanks(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      if (inSection) return std::nullopt;  // the section ended without the key
      const std::size_t close = line.find(']');
      const std::string_view name =
          TrimBlanks(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
      inSection = !seenSection && SameName(name, ASection);
      seenSection = seenSection || inSection;
      continue;
    }
    if (!inSection) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (SameName(TrimBlanks(line.substr(0, eq)), AKey))
      return std::string(Unquote(TrimBlanks(line.substr(eq + 1))));
  }
  return std::nullopt;
}

gw::common::TStringList FindIniSections(std::string_view AContent) {
  if (AContent.starts_with("\xEF\xBB\xBF")) AContent.remove_prefix(3);
  gw::common::TStringList names;
  while (!AContent.empty()) {
    const std::size_t end = AContent.find('\n');
    std::string_view line = AContent.substr(0, end);
    AContent = end == std::string_view::npos ? std::string_view() : AContent.substr(end + 1);
    line = TrimBlanks(line.ends_with('\r') ? line.substr(0, line.size() - 1) : line);
    if (!line.starts_with('[')) continue;
    const std::size_t close = line.find(']');
    const std::string_view name =
        TrimBlanks(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
    const bool known = std::any_of(names.begin(), names.end(),
                                   [&](const std::string& AName) { return SameName(AName, name); });
    if (!known) names.emplace_back(name);
  }
  return names;
}

std::optional<std::int32_t> ParseIniInteger(std::string_view AText) {
  if (AText.size() > 2 && AText[0] == '0' && (AText[1] == 'x' || AText[1] == 'X')) {
    const auto value = ParseHex(AText.substr(2));
    if (!value) return std::nullopt;
    return static_cast<std::int32_t>(*value);
  }
  bool negative = false;
  std::string_view digits = AText;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits.front() == '$') {
    const auto value = ParseHex(digits.substr(1));
    if (!value) return std::nullopt;
    const auto wrapped = static_cast<std::int32_t>(*value);
    return negative ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(wrapped)) : wrapped;
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

namespace {

// The whole file; empty when it is missing or unreadable.
std::string ReadContent(const std::string& AFileName) {
  std::ifstream file(AFileName, std::ios::binary);
  if (!file) return {};
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

gw::common::TStringList TIniFile::ReadSections() const {
  return FindIniSections(ReadContent(FFileName));
}

std::string TIniFile::ReadString(std::string_view ASection, std::string_view AKey,
                                 std::string_view ADefault) const {
  const std::optional<std::string> value = FindIniValue(ReadContent(FFileName), ASection, AKey);
  return gw::common::TruncateUtf16(value ? *value : ADefault, kMaxIniValueUnits);
}

std::int32_t TIniFile::ReadInteger(std::string_view ASection, std::string_view AKey,
                                   std::int32_t ADefault) const {
  const auto value = ParseIniInteger(ReadString(ASection, AKey, ""));
  return value ? *value : ADefault;
}

bool TIniFile::ReadBool(std::string_view ASection, std::string_view AKey, bool ADefault) const {
  return ReadInteger(ASection, AKey, ADefault ? 1 : 0) != 0;
}

}  // namespace gw::gateway
