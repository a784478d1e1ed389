// IdHTTPRequestInfo: the record of one parsed HTTP request.
//
// The request loop (TIdHTTPRequestLoop) fills a TIdHTTPRequestInfo from the request line,
// the header lines and the body, then hands it to the request handler, which reads it.
// Texts are UTF-8; the request line and header lines were read as 7-bit text, so every
// byte of 128 or more in them stands as U+FFFD. The record belongs to the connection's
// thread for one request; a handler must not keep it.
#ifndef GW_HTTP_IDHTTPREQUESTINFO_H_
#define GW_HTTP_IDHTTPREQUESTINFO_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cuText.h"

namespace gw::http {

enum class THTTPCommandType {
  hcUnknown,
  hcHEAD,
  hcGET,
  hcPOST,
  hcDELETE,
  hcPUT,
  hcTRACE,
  hcOPTION
};

// The method named AMethod (without regard to case): "HEAD", "GET", "POST", "DELETE",
// "PUT", "TRACE", "OPTIONS"; hcUnknown for any other name.
[[nodiscard]] THTTPCommandType CommandTypeOf(std::string_view AMethod);

class TIdHTTPRequestInfo {
 public:
  // The request line as read, the method (upper case, after a POST override) and its type.
  [[nodiscard]] const std::string& RawHTTPCommand() const noexcept { return FRawHTTPCommand; }
  [[nodiscard]] const std::string& Command() const noexcept { return FCommand; }
  [[nodiscard]] THTTPCommandType CommandType() const noexcept { return FCommandType; }
  // The request line's text after its last blank ("HTTP/1.1") and its two numbers, -1
  // where they are not numbers.
  [[nodiscard]] const std::string& Version() const noexcept { return FVersion; }
  [[nodiscard]] int VersionMajor() const noexcept { return FVersionMajor; }
  [[nodiscard]] int VersionMinor() const noexcept { return FVersionMinor; }
  // VersionMajor > AMajor, or equal and VersionMinor >= AMinor.
  [[nodiscard]] bool IsVersionAtLeast(int AMajor, int AMinor) const noexcept;

  // The request target up to its first "?", not decoded.
  [[nodiscard]] const std::string& URI() const noexcept { return FURI; }
  // The decoded path of the target (UTF-8 percent-decoding), "*" for the target "*".
  [[nodiscard]] const std::string& Document() const noexcept { return FDocument; }
  // The target after its first "?", not decoded; empty without "?".
  [[nodiscard]] const std::string& QueryParams() const noexcept { return FQueryParams; }
  // A form body, one character per byte; empty for other requests. It is the start of
  // UnparsedParams (the text is held once) and lives as long as the record.
  [[nodiscard]] std::string_view FormParams() const noexcept {
    return std::string_view(FUnparsedParams).substr(0, FFormParamsLength);
  }
  // FormParams, then "&" and QueryParams when both are present.
  [[nodiscard]] const std::string& UnparsedParams() const noexcept { return FUnparsedParams; }
  // The parameters decoded once, one "name=value" entry per "&"-separated piece.
  [[nodiscard]] const gw::common::TStringList& Params() const noexcept { return FParams; }
  // A body that did not go to FormParams; absent when there was none.
  [[nodiscard]] const std::optional<std::string>& PostStream() const noexcept {
    return FPostStream;
  }

  [[nodiscard]] const std::string& RemoteIP() const noexcept { return FRemoteIP; }
  // Basic credentials from "Authorization", when sent.
  [[nodiscard]] bool AuthExists() const noexcept { return FAuthExists; }
  [[nodiscard]] const std::string& AuthUsername() const noexcept { return FAuthUsername; }
  [[nodiscard]] const std::string& AuthPassword() const noexcept { return FAuthPassword; }
  // The "name=value" pieces of every "Cookie" header, in order.
  [[nodiscard]] const gw::common::TStringList& Cookies() const noexcept { return FCookies; }

  // Every header line as received, continuation lines included.
  [[nodiscard]] const gw::common::TStringList& RawHeaders() const noexcept { return FRawHeaders; }
  // Header fields; an absent header gives an empty text.
  [[nodiscard]] const std::string& CacheControl() const noexcept { return FCacheControl; }
  [[nodiscard]] const std::string& Connection() const noexcept { return FConnection; }
  [[nodiscard]] const std::string& ContentVersion() const noexcept { return FContentVersion; }
  [[nodiscard]] const std::string& ContentDisposition() const noexcept {
    return FContentDisposition;
  }
  [[nodiscard]] const std::string& ContentEncoding() const noexcept { return FContentEncoding; }
  [[nodiscard]] const std::string& ContentLanguage() const noexcept { return FContentLanguage; }
  // "Content-Type" without its charset parameter, and the charset (see ParseContentType).
  [[nodiscard]] const std::string& ContentType() const noexcept { return FContentType; }
  [[nodiscard]] const std::string& CharSet() const noexcept { return FCharSet; }
  // "Content-Length" as a decimal number; -1 when absent or not a number.
  [[nodiscard]] std::int64_t ContentLength() const noexcept { return FContentLength; }
  [[nodiscard]] bool HasContentLength() const noexcept { return FContentLength >= 0; }
  [[nodiscard]] const std::string& ETag() const noexcept { return FETag; }
  [[nodiscard]] const std::string& Pragma() const noexcept { return FPragma; }
  [[nodiscard]] const std::string& TransferEncoding() const noexcept { return FTransferEncoding; }
  [[nodiscard]] const std::string& Accept() const noexcept { return FAccept; }
  [[nodiscard]] const std::string& AcceptCharSet() const noexcept { return FAcceptCharSet; }
  [[nodiscard]] const std::string& AcceptEncoding() const noexcept { return FAcceptEncoding; }
  [[nodiscard]] const std::string& AcceptLanguage() const noexcept { return FAcceptLanguage; }
  // "Host", or the host of an absolute target when the header is empty.
  [[nodiscard]] const std::string& Host() const noexcept { return FHost; }
  [[nodiscard]] const std::string& From() const noexcept { return FFrom; }
  [[nodiscard]] const std::string& Referer() const noexcept { return FReferer; }
  [[nodiscard]] const std::string& UserAgent() const noexcept { return FUserAgent; }
  [[nodiscard]] const std::string& Ranges() const noexcept { return FRanges; }
  // "X-HTTP-Method-Override".
  [[nodiscard]] const std::string& MethodOverride() const noexcept { return FMethodOverride; }

 private:
  friend class TIdHTTPRequestLoop;

  // Fills the header fields from FRawHeaders.
  void ProcessHeaders();

  std::string FRawHTTPCommand, FCommand;
  THTTPCommandType FCommandType = THTTPCommandType::hcUnknown;
  std::string FVersion;
  int FVersionMajor = -1, FVersionMinor = -1;
  std::string FURI, FDocument, FQueryParams, FUnparsedParams;
  std::size_t FFormParamsLength = 0;  // FormParams: this many bytes of FUnparsedParams
  gw::common::TStringList FParams;
  std::optional<std::string> FPostStream;
  std::string FRemoteIP;
  bool FAuthExists = false;
  std::string FAuthUsername, FAuthPassword;
  gw::common::TStringList FCookies;

  gw::common::TStringList FRawHeaders;
  std::string FCacheControl, FConnection, FContentVersion, FContentDisposition, FContentEncoding,
      FContentLanguage, FContentType, FCharSet;
  std::int64_t FContentLength = -1;
  std::string FETag, FPragma, FTransferEncoding, FAccept, FAcceptCharSet, FAcceptEncoding,
      FAcceptLanguage, FHost, FFrom, FReferer, FUserAgent, FRanges, FMethodOverride;
};

}  // namespace gw::http

#endif  // GW_HTTP_IDHTTPREQUESTINFO_H_
