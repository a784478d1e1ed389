/*
 * Turns the header lines the request loop stored in a TIdHTTPRequestInfo into its typed fields,
 * and maps method names to THTTPCommandType. ProcessHeaders looks each field up by name in
 * FRawHeaders, so FRawHeaders must be filled before it runs. Content-Type is split into media type
 * and charset, and Content-Length is parsed into a number.
 */
#include "http/IdHTTPRequestInfo.h"

#include <charconv>

#include "http/IdGlobal.h"
#include "http/IdHeaderList.h"

namespace gw::http {
namespace {

// A decimal integer with an optional sign after trimming; -1 when the text is anything
// else or out of range.
std::int64_t DecimalOrMinusOne(std::string_view AText) {
  // Trims blanks and drops one leading '+', since from_chars accepts only '-'. So " +42 " gives
  // 42, "-5" gives -5, and "++5" and "12a" both give -1.
  AText = gw::common::TrimBlanks(AText);
  if (!AText.empty() && AText.front() == '+') AText.remove_prefix(1);
  std::int64_t value = -1;
  const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), value);
  // Empty text, a value outside the int64 range and trailing characters all give -1, the same
  // value as an absent header.
  if (AText.empty() || error != std::errc() || end != AText.data() + AText.size()) return -1;
  return value;
}

}  // namespace

THTTPCommandType CommandTypeOf(std::string_view AMethod) {
  using gw::common::SameTextAscii;
  if (SameTextAscii(AMethod, "HEAD")) return THTTPCommandType::hcHEAD;
  if (SameTextAscii(AMethod, "GET")) return THTTPCommandType::hcGET;
  if (SameTextAscii(AMethod, "POST")) return THTTPCommandType::hcPOST;
  if (SameTextAscii(AMethod, "DELETE")) return THTTPCommandType::hcDELETE;
  if (SameTextAscii(AMethod, "PUT")) return THTTPCommandType::hcPUT;
  if (SameTextAscii(AMethod, "TRACE")) return THTTPCommandType::hcTRACE;
  if (SameTextAscii(AMethod, "OPTIONS")) return THTTPCommandType::hcOPTION;
  return THTTPCommandType::hcUnknown;
}

bool TIdHTTPRequestInfo::IsVersionAtLeast(int AMajor, int AMinor) const noexcept {
  // Compares the major number first: 1.1 passes (1, 0) and 2.0 passes (1, 1). An unparsed version
  // of -1.-1 fails any non-negative minimum.
  return FVersionMajor > AMajor || (FVersionMajor == AMajor && FVersionMinor >= AMinor);
}

void TIdHTTPRequestInfo::ProcessHeaders() {
  const auto value = [this](std::string_view AName) { return IdHeaderValue(FRawHeaders, AName); };
  FCacheControl = value("Cache-control");
  FConnection = value("Connection");
  FContentVersion = value("Content-Version");
  FContentDisposition = value("Content-Disposition");
  FContentEncoding = value("Content-Encoding");
  FContentLanguage = value("Content-Language");
  ParseContentType(value("Content-Type"), FContentType, FCharSet);
  const std::string length = value("Content-Length");
  // An absent or empty Content-Length stays -1 without being parsed.
  FContentLength = length.empty() ? -1 : DecimalOrMinusOne(length);
  FETag = value("ETag");
  FPragma = value("Pragma");
  FTransferEncoding = value("Transfer-Encoding");
  FAccept = value("Accept");
  FAcceptCharSet = value("Accept-Charset");
  FAcceptEncoding = value("Accept-Encoding");
  FAcceptLanguage = value("Accept-Language");
  FHost = value("Host");
  FFrom = value("From");
  FReferer = value("Referer");
  FUserAgent = value("User-Agent");
  FRanges = value("Range");
  FMethodOverride = value("X-HTTP-Method-Override");
}

}  // namespace gw::http
