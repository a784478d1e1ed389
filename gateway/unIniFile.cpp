/*
 * Reads settings from INI-format text: pure functions find a key's value, list the section names
 * and parse integers in decimal and two hex forms. TIniFile applies them to one file on disk
 * through Content, which rereads the file only when its stamp (device, inode, size, modification
 * and change times) differs from the cached one. A text is cached only once both times are at
 * least two seconds old, and FLock guards only the stamp and the cached pointer, never the file
 * reads. ReadBool goes through ReadInteger, which goes through ReadString, so truncation and
 * defaults apply to all three.
 */
#include "gateway/unIniFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>

#include "common/cuHandles.h"
#include "common/cuText.h"

namespace gw::gateway {
namespace {

using gw::common::TrimBlanks;

// Case-insensitive match of names: ASCII letters fold; other characters compare exactly.
bool SameName(std::string_view ALeft, std::string_view ARight) {
  return gw::common::SameTextAscii(ALeft, ARight);
}

// Strips one pair of matching quotes, double or single: "\"80\"" gives 80, "\"80'" stays as is,
// and a lone quote character stays too because two are needed.
std::string_view Unquote(std::string_view AValue) {
  if (AValue.size() >= 2 && (AValue.front() == '"' || AValue.front() == '\'') &&
      AValue.back() == AValue.front())
    return AValue.substr(1, AValue.size() - 2);
  return AValue;
}

std::optional<std::uint32_t> ParseHex(std::string_view ADigits) {
  // At most 8 digits, so the value always fits 32 bits unsigned: "FFFFFFFF" gives 4294967295,
  // while an empty text or 9 digits give nothing.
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
  // A leading UTF-8 byte-order mark is skipped, so a first section header right after it is still
  // recognised.
  if (AContent.starts_with("\xEF\xBB\xBF")) AContent.remove_prefix(3);
  bool seenSection = false;  // only the first section of the name counts
  bool inSection = false;
  while (!AContent.empty()) {
    const std::size_t end = AContent.find('\n');
    std::string_view line = AContent.substr(0, end);
    // A last line without LF is handled too; the loop ends once the rest is empty.
    AContent = end == std::string_view::npos ? std::string_view() : AContent.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = TrimBlanks(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // A later section of the same name is never searched, so a key only there is not found.
      if (inSection) return std::nullopt;  // the section ended without the key
      const std::size_t close = line.find(']');
      const std::string_view name =
          TrimBlanks(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
      inSection = !seenSection && SameName(name, ASection);
      seenSection = seenSection || inSection;
      continue;
    }
    if (!inSection) continue;
    // Lines before any section and lines without '=' are ignored; the first '=' splits, so "a=b=c"
    // gives key "a" and value "b=c".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The first matching key in the section wins. Example: "[Main]\n Port = \"80\" \r\n" with
    // section "main" and key "port" gives 80, as the value is trimmed, then unquoted.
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
    // Comment lines are not checked here, but they cannot start with '['; "[]" adds an empty name.
    if (!line.starts_with('[')) continue;
    const std::size_t close = line.find(']');
    const std::string_view name =
        TrimBlanks(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
    // Names that differ only in ASCII letter case count once, spelled as first seen, in file
    // order.
    const bool known = std::any_of(names.begin(), names.end(),
                                   [&](const std::string& AName) { return SameName(AName, name); });
    if (!known) names.emplace_back(name);
  }
  return names;
}

std::optional<std::int32_t> ParseIniInteger(std::string_view AText) {
  // Needs at least one digit after "0x" and allows no sign; a value above 0x7FFFFFFF wraps, so
  // "0xFFFFFFFF" gives -1. "0x" alone falls through to the decimal path and fails on 'x'.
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
    // The sign applies after the wrap in 32-bit unsigned arithmetic: "-$10" gives -16 and
    // "$FFFFFFFF" gives -1.
    return negative ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(wrapped)) : wrapped;
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // The limit is one above the largest int32, so "-2147483648" parses; checking after each digit
    // also keeps the 64-bit value from overflowing on long input.
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  // Rejects "2147483648" without a minus sign; blanks, "+" alone and an empty text were already
  // rejected.
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

namespace {

// A file whose last change is younger than this may change again within the file
// system's time granularity without its stamp showing it; its text is read afresh until it
// has been still for this long.
constexpr std::chrono::seconds kSettledAge{2};

bool SameTime(const timespec& ALeft, const timespec& ARight) noexcept {
  return ALeft.tv_sec == ARight.tv_sec && ALeft.tv_nsec == ARight.tv_nsec;
}

std::chrono::system_clock::time_point TimeOf(const timespec& ATime) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ATime.tv_sec) + std::chrono::nanoseconds(ATime.tv_nsec)));
}

// The whole file and its stamp, read through one descriptor; nothing when the file cannot
// be opened.
std::optional<std::pair<std::string, struct stat>> ReadWithStat(const std::string& AFileName) {
  const gw::common::TUniqueFd file(::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  // The stamp comes from the same descriptor that is read, so it describes the file that was
  // opened, even if the path is replaced meanwhile.
  if (!file.Valid() || ::fstat(file.Get(), &status) != 0) return std::nullopt;
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(file.Get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    // A failed read returns nothing, and the part read so far is dropped.
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return std::make_pair(std::move(content), status);
}

}  // namespace

bool TIniFile::TFileStamp::operator==(const TFileStamp& AOther) const noexcept {
  // Device and inode catch a file replaced under the same name; the times are compared to the
  // nanosecond.
  return Device == AOther.Device && Inode == AOther.Inode && Size == AOther.Size &&
         SameTime(Modified, AOther.Modified) && SameTime(Changed, AOther.Changed);
}

std::shared_ptr<const std::string> TIniFile::Content() const {
  const auto stampOf = [](const struct stat& AStatus) {
    return TFileStamp{AStatus.st_dev, AStatus.st_ino, AStatus.st_size, AStatus.st_mtim,
                      AStatus.st_ctim};
  };
  // Taken before the stat and the read, so a change made during them gives a negative or short age
  // and is not cached.
  const auto now = std::chrono::system_clock::now();
  struct stat status {};
  // A failed stat skips the cache and goes on to read, which then most likely fails too.
  if (::stat(FFileName.c_str(), &status) == 0) {
    const std::scoped_lock lock(FLock);
    if (FContent && stampOf(status) == FStamp) return FContent;
  }
  auto read = ReadWithStat(FFileName);
  // A file that cannot be opened reads as empty text, and neither the stamp nor the cached text
  // changes.
  if (!read) return std::make_shared<const std::string>();
  auto content = std::make_shared<const std::string>(std::move(read->first));
  const TFileStamp stamp = stampOf(read->second);
  const bool settled =
      now - TimeOf(stamp.Modified) >= kSettledAge && now - TimeOf(stamp.Changed) >= kSettledAge;
  const std::scoped_lock lock(FLock);
  FStamp = stamp;
  // An unsettled text clears the cache, so the next call reads again even with an equal stamp.
  // Concurrent callers may each read; the last store wins, and texts already returned stay valid
  // through their shared pointers.
  FContent = settled ? content : nullptr;
  return content;
}

gw::common::TStringList TIniFile::ReadSections() const { return FindIniSections(*Content()); }

std::string TIniFile::ReadString(std::string_view ASection, std::string_view AKey,
                                 std::string_view ADefault) const {
  const std::optional<std::string> value = FindIniValue(*Content(), ASection, AKey);
  // The default is truncated as well as a found value, to at most kMaxIniValueUnits UTF-16 units.
  return gw::common::TruncateUtf16(value ? *value : ADefault, kMaxIniValueUnits);
}

std::int32_t TIniFile::ReadInteger(std::string_view ASection, std::string_view AKey,
                                   std::int32_t ADefault) const {
  // A missing key gives "", which fails to parse, so both missing and unparsable values give
  // ADefault.
  const auto value = ParseIniInteger(ReadString(ASection, AKey, ""));
  return value ? *value : ADefault;
}

bool TIniFile::ReadBool(std::string_view ASection, std::string_view AKey, bool ADefault) const {
  // Any non-zero integer is true ("2" and "-1" included); words such as "yes" do not parse and
  // give ADefault.
  return ReadInteger(ASection, AKey, ADefault ? 1 : 0) != 0;
}

}  // namespace gw::gateway
