#include "http/IdGlobal.h"

#include <vector>

#include "common/cuCodePage.h"
#include "common/cuText.h"
#include "http/IdCharsets.h"
#include "http/IdException.h"

namespace gw::http {

using gw::common::AppendUtf8;
using gw::common::Format;
using gw::common::kCodePageUtf8;
using gw::common::RepairUtf8;
using gw::common::Utf16ToUtf8;
using gw::common::Utf8ToUtf16;

namespace {

constexpr int kCodePageUtf16LE = 1200;
constexpr int kCodePageUtf16BE = 1201;
constexpr int kCodePageAscii = 20127;
constexpr int kCodePageUtf7 = 65000;

constexpr char16_t kReplacementUnit = 0xFFFD;

// The 7-bit and byte-per-character encodings: one byte per UTF-16 unit. A unit below
// ALimit is its own byte and other units are written as "?"; a byte below ALimit reads as
// the character of its number and other bytes as U+FFFD.
class TIdSingleUnitEncoding final : public IIdTextEncoding {
 public:
  TIdSingleUnitEncoding(char16_t ALimit, int ACodePage) : FLimit(ALimit), FCodePage(ACodePage) {}

  std::string GetBytes(std::string_view AText) const override {
    // 7-bit text (header lines, most answers) is its own bytes in both encodings.
    if (IsSevenBit(AText)) return std::string(AText);
    return GetBytesOfUnits(Utf8ToUtf16(AText));
  }
  std::size_t GetByteCount(std::string_view AText) const override {
    return gw::common::Utf16Length(AText);
  }
  std::string GetString(std::string_view ABytes) const override {
    // Exactly the room needed: a byte at or above the limit takes 2 more bytes (U+FFFD)
    // or, below 256, 1 more.
    std::size_t extra = 0;
    for (const char c : ABytes) extra += static_cast<unsigned char>(c) >= 0x80;
    if (extra == 0) return std::string(ABytes);
    std::string text;
    text.reserve(ABytes.size() + extra * (FLimit <= 0x80 ? 2 : 1));
    for (const char c : ABytes) {
      const auto byte = static_cast<unsigned char>(c);
      AppendUtf8(text, byte < FLimit ? char32_t{byte} : char32_t{kReplacementUnit});
    }
    return text;
  }
  std::string GetBytesOfUnits(std::u16string_view AUnits) const override {
    std::string bytes;
    bytes.reserve(AUnits.size());
    for (const char16_t unit : AUnits) bytes += unit < FLimit ? static_cast<char>(unit) : '?';
    return bytes;
  }
  int CodePage() const noexcept override { return FCodePage; }

 private:
  const char16_t FLimit;
  const int FCodePage;  // 0 for byte-per-character
};

class TIdUTF8Encoding final : public IIdTextEncoding {
 public:
  std::string GetBytes(std::string_view AText) const override { return RepairUtf8(AText); }
  std::string GetString(std::string_view ABytes) const override { return RepairUtf8(ABytes); }
  std::string GetBytesOfUnits(std::u16string_view AUnits) const override {
    return Utf16ToUtf8(AUnits);
  }
  int CodePage() const noexcept override { return kCodePageUtf8; }
};

class TIdUTF16Encoding final : public IIdTextEncoding {
 public:
  explicit TIdUTF16Encoding(bool ABigEndian) : FBigEndian(ABigEndian) {}

  std::string GetBytes(std::string_view AText) const override {
    return GetBytesOfUnits(Utf8ToUtf16(AText));
  }
  std::size_t GetByteCount(std::string_view AText) const override {
    return 2 * gw::common::Utf16Length(AText);
  }
  std::string GetString(std::string_view ABytes) const override {
    std::u16string units;
    units.reserve(ABytes.size() / 2 + 1);
    std::size_t i = 0;
    for (; i + 1 < ABytes.size(); i += 2) {
      const auto first = static_cast<unsigned char>(ABytes[i]);
      const auto second = static_cast<unsigned char>(ABytes[i + 1]);
      units += static_cast<char16_t>(FBigEndian ? first << 8 | second : second << 8 | first);
    }
    if (i < ABytes.size()) units += kReplacementUnit;  // a lone last byte
    return Utf16ToUtf8(units);
  }
  std::string GetBytesOfUnits(std::u16string_view AUnits) const override {
    std::string bytes;
    bytes.reserve(AUnits.size() * 2);
    for (const char16_t unit : AUnits) {
      const char high = static_cast<char>(unit >> 8);
      const char low = static_cast<char>(unit & 0xFF);
      bytes += FBigEndian ? high : low;
      bytes += FBigEndian ? low : high;
    }
    return bytes;
  }
  int CodePage() const noexcept override {
    return FBigEndian ? kCodePageUtf16BE : kCodePageUtf16LE;
  }

 private:
  const bool FBigEndian;
};

// A code page converted by the common code-page converter (iconv); also serves UTF-7.
class TIdMBCSEncoding final : public IIdTextEncoding {
 public:
  // REQUIRES: gw::common::IsKnownCodePage(ACodePage)
  explicit TIdMBCSEncoding(int ACodePage) : FCodePage(ACodePage) {}

  std::string GetBytes(std::string_view AText) const override {
    return gw::common::Utf8ToCodePage(AText, FCodePage);
  }
  std::string GetString(std::string_view ABytes) const override {
    return gw::common::CodePageToUtf8(ABytes, FCodePage);
  }
  int CodePage() const noexcept override { return FCodePage; }

 private:
  const int FCodePage;
};

// The header separators plus the characters that force quoting a parameter value.
bool IsSeparator(char AChar) {
  switch (AChar) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
    case '\t':
      return true;
    default:
      return false;
  }
}

// A character that ends an unquoted parameter value.
bool EndsToken(char AChar) {
  const auto c = static_cast<unsigned char>(AChar);
  return c < 0x20 || c == ' ' || c == 0x7F || IsSeparator(AChar);
}

struct TContentTypeParam {
  std::string Name;
  std::string Value;
  bool Quoted = false;
};

// Reads a quoted string starting at the opening quote at APos; a backslash takes the next
// character literally. Leaves APos after the closing quote (or at the end when the quote
// is never closed).
std::string ReadQuoted(std::string_view AText, std::size_t& APos) {
  std::string value;
  ++APos;  // the opening quote
  while (APos < AText.size()) {
    const char c = AText[APos++];
    if (c == '"') break;
    if (c == '\\' && APos < AText.size()) {
      value += AText[APos++];
      continue;
    }
    value += c;
  }
  return value;
}

// Splits the text after the media type's ";" into parameters. Each parameter ends at the
// next ";" outside a quoted value; text between the end of its value and that ";" is
// dropped, as are parameters without a name or with an empty unquoted value.
std::vector<TContentTypeParam> ParseParameters(std::string_view AText) {
  std::vector<TContentTypeParam> params;
  std::size_t pos = 0;
  while (pos < AText.size()) {
    const std::size_t stop = AText.find_first_of("=;", pos);
    if (stop == std::string_view::npos || AText[stop] == ';') {
      // a parameter without "=" has no value: it is dropped
      pos = stop == std::string_view::npos ? AText.size() : stop + 1;
      continue;
    }
    TContentTypeParam param;
    param.Name = std::string(gw::common::TrimBlanks(AText.substr(pos, stop - pos)));
    pos = stop + 1;
    while (pos < AText.size() && (AText[pos] == ' ' || AText[pos] == '\t')) ++pos;
    if (pos < AText.size() && AText[pos] == '"') {
      param.Quoted = true;
      param.Value = ReadQuoted(AText, pos);
    } else {
      const std::size_t start = pos;
      while (pos < AText.size() && !EndsToken(AText[pos])) ++pos;
      param.Value = std::string(AText.substr(start, pos - start));
    }
    const std::size_t next = AText.find(';', pos);
    pos = next == std::string_view::npos ? AText.size() : next + 1;
    if (param.Name.empty() || (param.Value.empty() && !param.Quoted)) continue;
    params.push_back(std::move(param));
  }
  return params;
}

bool IsXmlSubtype(std::string_view ASubtype) {
  const std::string subtype = gw::common::LowerCaseAscii(ASubtype);
  return subtype == "xml" || subtype == "xml-external-parsed-entity" ||
         (subtype.size() >= 4 && subtype.compare(subtype.size() - 4, 4, "+xml") == 0);
}

}  // namespace

std::size_t IIdTextEncoding::GetByteCount(std::string_view AText) const {
  return GetBytes(AText).size();
}

std::string IIdTextEncoding::GetBytesOfUnits(std::u16string_view AUnits) const {
  return GetBytes(Utf16ToUtf8(AUnits));
}

// Function-local statics: the first caller creates the instance, others wait for it.
TIdTextEncoding IndyTextEncoding_ASCII() {
  static const TIdTextEncoding instance =
      std::make_shared<TIdSingleUnitEncoding>(0x80, kCodePageAscii);
  return instance;
}

TIdTextEncoding IndyTextEncoding_8Bit() {
  static const TIdTextEncoding instance = std::make_shared<TIdSingleUnitEncoding>(0x100, 0);
  return instance;
}

TIdTextEncoding IndyTextEncoding_UTF8() {
  static const TIdTextEncoding instance = std::make_shared<TIdUTF8Encoding>();
  return instance;
}

TIdTextEncoding IndyTextEncoding_UTF16LE() {
  static const TIdTextEncoding instance = std::make_shared<TIdUTF16Encoding>(false);
  return instance;
}

TIdTextEncoding IndyTextEncoding_UTF16BE() {
  static const TIdTextEncoding instance = std::make_shared<TIdUTF16Encoding>(true);
  return instance;
}

TIdTextEncoding IndyTextEncoding_UTF7() {
  static const TIdTextEncoding instance = [] {
    if (!gw::common::IsKnownCodePage(kCodePageUtf7))
      throw EIdException(Format("Invalid codepage (%d)", kCodePageUtf7));
    return std::make_shared<TIdMBCSEncoding>(kCodePageUtf7);
  }();
  return instance;
}

TIdTextEncoding EncodingOfCodePage(int ACodePage) {
  switch (ACodePage) {
    case kCodePageUtf16LE:
      return IndyTextEncoding_UTF16LE();
    case kCodePageUtf16BE:
      return IndyTextEncoding_UTF16BE();
    case kCodePageAscii:
      return IndyTextEncoding_ASCII();
    case kCodePageUtf7:
      return IndyTextEncoding_UTF7();
    case kCodePageUtf8:
      return IndyTextEncoding_UTF8();
    default:
      if (!gw::common::IsKnownCodePage(ACodePage))
        throw EIdException(Format("Invalid codepage (%d)", ACodePage));
      return std::make_shared<TIdMBCSEncoding>(ACodePage);
  }
}

TIdTextEncoding EncodingOfCharset(std::string_view AName) {
  if (AName.empty()) return IndyTextEncoding_8Bit();
  const int codePage = CharsetToCodePage(AName);
  if (codePage != 0) {
    try {
      return EncodingOfCodePage(codePage);
    } catch (const gw::common::Exception&) {
      // a code page iconv does not have: read the bytes one per character instead
    }
  }
  return IndyTextEncoding_8Bit();
}

bool IsSevenBit(std::string_view ABytes) noexcept {
  unsigned char any = 0;
  for (const char c : ABytes) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

void ParseContentType(std::string_view AValue, std::string& AContentType, std::string& ACharSet) {
  if (AValue.empty()) {
    AContentType.clear();
    ACharSet.clear();
    return;
  }
  const std::size_t semicolon = AValue.find(';');
  const std::string_view mediaType = gw::common::TrimBlanks(AValue.substr(0, semicolon));
  std::vector<TContentTypeParam> params;
  if (semicolon != std::string_view::npos) params = ParseParameters(AValue.substr(semicolon + 1));

  // Every charset parameter leaves the list; the first one gives the charset.
  bool haveCharSet = false;
  std::string charSet;
  std::string contentType(mediaType);
  for (const auto& param : params) {
    if (gw::common::SameTextAscii(param.Name, "charset")) {
      if (!haveCharSet) charSet = param.Value;
      haveCharSet = true;
      continue;
    }
    contentType += "; " + param.Name + "=" + QuoteHeaderValue(param.Value, param.Quoted);
  }
  AContentType = mediaType.empty() ? std::string() : std::move(contentType);

  if (haveCharSet) {
    ACharSet = std::move(charSet);
  } else if (mediaType.size() >= 5 && gw::common::SameTextAscii(mediaType.substr(0, 5), "text/")) {
    ACharSet = IsXmlSubtype(mediaType.substr(5)) ? "us-ascii" : "ISO-8859-1";
  }
}

std::string ComposeContentType(std::string_view AContentType, std::string_view ACharSet) {
  if (AContentType.empty()) return {};
  std::string value(AContentType);
  if (!ACharSet.empty()) value += "; charset=" + QuoteHeaderValue(ACharSet);
  return value;
}

std::string QuoteHeaderValue(std::string_view AValue, bool AForceQuotes) {
  bool quote = AForceQuotes;
  for (const char c : AValue) quote = quote || EndsToken(c);  // EndsToken covers '"' and '\'
  if (!quote) return std::string(AValue);
  std::string quoted = "\"";
  for (const char c : AValue) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace gw::http
