// URL decoding and the Content-Type rule on arbitrary text.
//
// The first byte picks the byte encoding URLDecode reads its bytes back with; the rest is
// the text. Checked: the decoded text is UTF-8; URLDecodeParam is URLDecode after "+"
// became a blank; every byte written as %XX decodes as the encoding reads those bytes;
// 7-bit text without "%" comes back unchanged. The same text as a Content-Type value:
// parsing and composing again gives the same media type and charset, no line break
// appears that was not there, and a response whose type is set from it writes one
// well-formed header whatever charset it names.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/cuText.h"
#include "fuzz/FuzzCheck.h"
#include "http/IdGlobal.h"
#include "http/IdHTTPRequestInfo.h"
#include "http/IdHTTPResponseInfo.h"
#include "http/IdIOHandler.h"
#include "http/IdURI.h"

namespace {

using gw::fuzz::Check;
using gw::http::TIdTextEncoding;
using gw::http::TIdURI;

TIdTextEncoding EncodingOf(unsigned char AChoice) {
  switch (AChoice % 8) {
    case 0:
      return nullptr;  // UTF-8 by default
    case 1:
      return gw::http::IndyTextEncoding_8Bit();
    case 2:
      return gw::http::IndyTextEncoding_ASCII();
    case 3:
      return gw::http::IndyTextEncoding_UTF16LE();
    case 4:
      return gw::http::IndyTextEncoding_UTF16BE();
    case 5:
      return gw::http::IndyTextEncoding_UTF7();
    case 6:
      return gw::http::EncodingOfCodePage(1251);
    default:
      return gw::http::EncodingOfCodePage(866);
  }
}

void CheckUrlDecode(std::string_view AText, const gw::http::IIdTextEncoding* AEncoding) {
  const std::string decoded = TIdURI::URLDecode(AText, AEncoding);
  Check(gw::common::IsValidUtf8(decoded), "URLDecode gave invalid UTF-8", AText);

  std::string blanks(AText);
  for (char& c : blanks)
    if (c == '+') c = ' ';
  Check(TIdURI::URLDecodeParam(AText, AEncoding) == TIdURI::URLDecode(blanks, AEncoding),
        "URLDecodeParam differs from URLDecode with blanks for '+'", AText);

  const gw::http::IIdTextEncoding& bytesAs =
      AEncoding != nullptr ? *AEncoding : *gw::http::IndyTextEncoding_UTF8();
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : AText) {
    const auto b = static_cast<unsigned char>(c);
    escaped += '%';
    escaped += kHex[b >> 4];
    escaped += kHex[b & 15];
  }
  Check(TIdURI::URLDecode(escaped, AEncoding) == bytesAs.GetString(AText),
        "escaped bytes do not decode as the encoding reads them", AText);

  if (gw::http::IsSevenBit(AText) && AText.find('%') == std::string_view::npos &&
      (AEncoding == nullptr || AEncoding->CodePage() == 0 || AEncoding->CodePage() == 1251 ||
       AEncoding->CodePage() == 866 || AEncoding->CodePage() == 20127 ||
       AEncoding->CodePage() == 65001))
    Check(decoded == AText, "7-bit text without escapes changed", AText);
}

bool HasLineBreak(std::string_view AText) {
  return AText.find_first_of("\r\n") != std::string_view::npos;
}

void CheckContentType(std::string_view AValue) {
  std::string type = "unset", charSet = "unset";
  gw::http::ParseContentType(AValue, type, charSet);
  if (AValue.empty()) {
    Check(type.empty() && charSet.empty(), "empty value left a type or charset");
    return;
  }
  if (!HasLineBreak(AValue))
    Check(!HasLineBreak(type) && !HasLineBreak(charSet), "line break made up", AValue);
  if (charSet == "unset") charSet.clear();  // left as it was: no charset, no text/ type

  const std::string composed = gw::http::ComposeContentType(type, charSet);
  std::string type2, charSet2;
  gw::http::ParseContentType(composed, type2, charSet2);
  Check(type2 == type, "media type changed when composed and parsed again", AValue);
  if (!charSet.empty() && !type.empty())
    Check(charSet2 == charSet, "charset changed when composed and parsed again", AValue);
}

// A response whose Content-Type is set from AValue, with a body in the charset it names.
void CheckResponseHeader(std::string_view AValue, std::string_view ABody) {
  auto transport = std::make_unique<gw::http::TIdMemoryTransport>(std::string());
  const gw::http::TIdMemoryTransport& memory = *transport;
  gw::http::TIdIOHandler connection(std::move(transport));
  const gw::http::TIdHTTPRequestInfo request;
  gw::http::TIdHTTPResponseInfo response(connection, request, [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1709633730));
  });
  response.SetContentType(AValue);
  response.SetContentText(std::string(ABody));
  response.WriteContent();
  const std::string& output = memory.Output();
  const std::size_t end = output.find("\r\n\r\n");
  Check(output.starts_with("HTTP/1.1 200 OK\r\n") && end != std::string::npos,
        "response without a status line and header", AValue);
  if (HasLineBreak(AValue)) return;
  const std::string_view header(output.data(), end + 2);
  for (std::size_t i = 0; i < header.size(); ++i)
    if (header[i] == '\n' || header[i] == '\r')
      Check(header.substr(i).starts_with("\r\n") || header[i - 1] == '\r',
            "bare line break in the header", AValue);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize == 0) return 0;
  const TIdTextEncoding encoding = EncodingOf(AData[0]);
  const std::string_view text = gw::fuzz::InputOf(AData + 1, ASize - 1);
  CheckUrlDecode(text, encoding.get());
  CheckContentType(text);
  // A body of the same bytes, decoded first as a handler would set it.
  CheckResponseHeader(text, gw::common::RepairUtf8(text));
  return 0;
}
