#include "http/IdURI.h"

#include <algorithm>
#include <optional>
#include <type_traits>

#include "common/cuCodePage.h"
#include "common/cuText.h"

namespace gw::http {
namespace {

// Every backslash in the path part reads as a slash: from the start, or from after a
// colon and the two slashes or backslashes that may follow it, up to the first "?" or "#".
// Only a colon before the "?" or "#" counts, so that a colon in the query cannot keep the
// path's backslashes from being read as slashes. The query and fragment stay as they are.
std::string NormalizeSlashes(std::string_view AURI) {
  std::string uri(AURI);
  const std::size_t end = std::min(uri.find_first_of("?#"), uri.size());
  std::size_t start = 0;
  const std::size_t colon = uri.find(':');
  if (colon < end) {
    start = colon + 1;
    for (int i = 0; i < 2 && start < end && (uri[start] == '/' || uri[start] == '\\'); ++i) ++start;
  }
  for (std::size_t i = start; i < end; ++i)
    if (uri[i] == '\\') uri[i] = '/';
  return uri;
}

// Value of a hexadecimal text of UTF-16 units (or of ASCII bytes, which are their own
// units); nothing when it is empty or holds a non-hex character.
template <typename TUnit>
std::optional<unsigned> ParseHex(std::basic_string_view<TUnit> ADigits) {
  if (ADigits.empty()) return std::nullopt;
  unsigned value = 0;
  for (const TUnit c : ADigits) {
    const auto unit = static_cast<std::make_unsigned_t<TUnit>>(c);
    const int digit = unit < 0x80 ? gw::common::HexDigitValue(static_cast<char>(unit)) : -1;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<unsigned>(digit);
  }
  return value;
}

// The bytes of a text's UTF-16 units AUnits (or of ASCII text, whose bytes are its own
// units): each %XX escape one byte, each %uXXXX escape the unit in AByteEncoding, every
// other unit its low 8 bits ("+" a blank when APlusIsBlank).
template <typename TUnit>
std::string DecodeUnits(std::basic_string_view<TUnit> AUnits, bool APlusIsBlank,
                        const IIdTextEncoding& AByteEncoding) {
  std::string bytes;
  bytes.reserve(AUnits.size());
  std::size_t i = 0;
  while (i < AUnits.size()) {
    const TUnit unit = AUnits[i];
    if (unit != '%') {
      bytes += APlusIsBlank && unit == '+' ? ' ' : static_cast<char>(unit & 0xFF);
      ++i;
      continue;
    }
    if (i + 1 < AUnits.size() && (AUnits[i + 1] == 'u' || AUnits[i + 1] == 'U')) {
      const auto digits = AUnits.substr(i + 2, 4);
      if (const auto value = ParseHex(digits))
        bytes += AByteEncoding.GetBytesOfUnits(std::u16string(1, static_cast<char16_t>(*value)));
      i += 2 + digits.size();
      continue;
    }
    const auto digits = AUnits.substr(i + 1, 2);
    if (const auto value = ParseHex(digits)) bytes += static_cast<char>(*value);
    i += 1 + digits.size();
  }
  return bytes;
}

// Encodings that read every byte below 128 as the character of its number.
bool ReadsAsciiAsItself(const IIdTextEncoding& AEncoding) {
  const int codePage = AEncoding.CodePage();
  return codePage == 0 || codePage == 20127 || codePage == gw::common::kCodePageUtf8;
}

std::string Decode(std::string_view ASrc, const IIdTextEncoding* AByteEncoding, bool APlusIsBlank) {
  TIdTextEncoding utf8;
  if (AByteEncoding == nullptr) {
    utf8 = IndyTextEncoding_UTF8();
    AByteEncoding = utf8.get();
  }
  // Walked in UTF-16 code units, so that "characters" and their low 8 bits are counted as
  // the rule defines them; ASCII text is its own units and needs no conversion.
  std::string bytes;
  if (IsSevenBit(ASrc)) {
    bytes = DecodeUnits(ASrc, APlusIsBlank, *AByteEncoding);
  } else {
    const std::u16string units = gw::common::Utf8ToUtf16(ASrc);
    bytes = DecodeUnits(std::u16string_view(units), APlusIsBlank, *AByteEncoding);
  }
  if (ReadsAsciiAsItself(*AByteEncoding) && IsSevenBit(bytes)) return bytes;
  return AByteEncoding->GetString(bytes);
}

}  // namespace

void TIdURI::SetURI(std::string_view AURI) {
  *this = TIdURI();
  FURI = std::string(AURI);
  std::string rest = NormalizeSlashes(AURI);

  // A "://" inside the query or the fragment does not make the text absolute.
  std::size_t scheme = rest.find("://");
  if (scheme > rest.find_first_of("?#")) scheme = std::string::npos;
  if (scheme != std::string::npos) {
    FProtocol = rest.substr(0, scheme);
    rest.erase(0, scheme + 3);
  }
  CutParamsAndBookmark(rest);
  if (scheme == std::string::npos) {
    SetPathAndDocument(rest);
    return;
  }
  const std::size_t slash = rest.find('/');
  SetAuthority(rest.substr(0, slash));
  SetPathAndDocument(slash == std::string::npos ? std::string() : rest.substr(slash + 1));
  FPath = "/" + FPath;
}

void TIdURI::CutParamsAndBookmark(std::string& ARest) {
  // Params (with a bookmark inside them) or else a bookmark come off the end.
  const std::size_t question = ARest.find('?');
  if (question != std::string::npos) {
    FParams = ARest.substr(question + 1);
    ARest.erase(question);
    const std::size_t hash = FParams.find('#');
    if (hash != std::string::npos) {
      FBookmark = FParams.substr(hash + 1);
      FParams.erase(hash);
    }
  } else if (const std::size_t hash = ARest.find('#'); hash != std::string::npos) {
    FBookmark = ARest.substr(hash + 1);
    ARest.erase(hash);
  }
}

void TIdURI::SetAuthority(std::string AAuthority) {
  if (const std::size_t at = AAuthority.rfind('@'); at != std::string::npos) {
    const std::string userInfo = AAuthority.substr(0, at);
    AAuthority.erase(0, at + 1);
    const std::size_t colon = userInfo.find(':');
    FUsername = userInfo.substr(0, colon);
    if (colon != std::string::npos) FPassword = userInfo.substr(colon + 1);
  }
  std::size_t portColon;
  const std::size_t closeBracket = AAuthority.find(']');
  if (!AAuthority.empty() && AAuthority[0] == '[' && closeBracket != std::string::npos) {
    FIPVersion = TIdIPVersion::ipvIPv6;
    FHost = AAuthority.substr(1, closeBracket - 1);
    portColon = AAuthority.find(':', closeBracket);
  } else {
    portColon = AAuthority.find(':');
    FHost = AAuthority.substr(0, portColon);
  }
  if (portColon != std::string::npos) FPort = AAuthority.substr(portColon + 1);
}

void TIdURI::SetPathAndDocument(const std::string& APath) {
  const std::size_t lastSlash = APath.rfind('/');
  if (lastSlash == std::string::npos) {
    FDocument = APath;
  } else {
    FPath = APath.substr(0, lastSlash + 1);
    FDocument = APath.substr(lastSlash + 1);
  }
}

std::string TIdURI::URLDecode(std::string_view ASrc, const IIdTextEncoding* AByteEncoding) {
  return Decode(ASrc, AByteEncoding, false);
}

std::string TIdURI::URLDecodeParam(std::string_view ASrc, const IIdTextEncoding* AByteEncoding) {
  return Decode(ASrc, AByteEncoding, true);
}

}  // namespace gw::http
