// IdHTTPResponseInfo: the response to one request, and its writing to the connection.
//
// The request loop makes one TIdHTTPResponseInfo per request (status 200 "OK") and hands
// it to the request handler, which fills it and may send it with WriteContent; the loop
// sends whatever is left unsent. WriteHeader composes the header lines in a fixed order and
// sends the status line and header in one write; WriteContent sends the body (ContentText
// in the encoding of CharSet, or ContentStream) as a second write. Texts are UTF-8. The
// record belongs to the connection's thread for one request.
#ifndef GW_HTTP_IDHTTPRESPONSEINFO_H_
#define GW_HTTP_IDHTTPRESPONSEINFO_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "common/cuDateTime.h"
#include "common/cuText.h"
#include "http/IdException.h"
#include "http/IdGlobal.h"
#include "http/IdHTTPRequestInfo.h"
#include "http/IdIOHandler.h"

namespace gw::http {

// A second WriteHeader for one response: "Header has already been written."
GW_HTTP_EXCEPTION(EIdHTTPHeaderAlreadyWritten, EIdException);

// The clock the response reads its Date from; an empty function is the system clock.
using TIdClock = std::function<std::chrono::system_clock::time_point()>;

// The standard reason text of a status code; "Unknown Response Code" for codes not known.
[[nodiscard]] std::string_view ResponseTextOf(int AResponseNo);

// AValue (a local date-time) as an HTTP date in GMT, "Tue, 05 Mar 2024 10:15:30 GMT",
// moved to UTC by AUtcOffsetSeconds, the local offset east of UTC.
[[nodiscard]] std::string FormatHTTPDate(gw::common::TDateTime AValue, long AUtcOffsetSeconds);

class TIdHTTPResponseInfo {
 public:
  // AConnection and ARequest must outlive the record.
  TIdHTTPResponseInfo(TIdIOHandler& AConnection, const TIdHTTPRequestInfo& ARequest,
                      TIdClock AClock = {});
  TIdHTTPResponseInfo(const TIdHTTPResponseInfo&) = delete;
  TIdHTTPResponseInfo& operator=(const TIdHTTPResponseInfo&) = delete;

  // Status code; setting it also sets ResponseText to the standard text, and 404 also
  // sets CloseConnection.
  [[nodiscard]] int ResponseNo() const noexcept { return FResponseNo; }
  void SetResponseNo(int AValue);
  [[nodiscard]] const std::string& ResponseText() const noexcept { return FResponseText; }
  void SetResponseText(std::string AValue) { FResponseText = std::move(AValue); }

  // The body as text, encoded in CharSet when written.
  [[nodiscard]] const std::string& ContentText() const noexcept { return FContentText; }
  void SetContentText(std::string AValue) { FContentText = std::move(AValue); }
  // The body as bytes, used when ContentText is empty; written from its beginning.
  [[nodiscard]] std::istream* ContentStream() const noexcept { return FContentStream.get(); }
  void SetContentStream(std::unique_ptr<std::istream> AValue) {
    FContentStream = std::move(AValue);
  }

  // Media type without its charset. The setter splits a full Content-Type value
  // ("text/plain; charset=windows-1251") into ContentType and CharSet.
  [[nodiscard]] const std::string& ContentType() const noexcept { return FContentType; }
  void SetContentType(std::string_view AValue);
  [[nodiscard]] const std::string& CharSet() const noexcept { return FCharSet; }
  void SetCharSet(std::string AValue) { FCharSet = std::move(AValue); }
  // Body length in bytes; -1 (the default) lets WriteHeader compute it.
  [[nodiscard]] std::int64_t ContentLength() const noexcept { return FContentLength; }
  void SetContentLength(std::int64_t AValue) noexcept { FContentLength = AValue; }

  // Setting it also sets Connection: "close" for true, "keep-alive" for false.
  [[nodiscard]] bool CloseConnection() const noexcept { return FCloseConnection; }
  void SetCloseConnection(bool AValue);
  [[nodiscard]] const std::string& Connection() const noexcept { return FConnection; }
  void SetConnection(std::string AValue) { FConnection = std::move(AValue); }

  [[nodiscard]] const std::string& CacheControl() const noexcept { return FCacheControl; }
  void SetCacheControl(std::string AValue) { FCacheControl = std::move(AValue); }
  // Complete extra header lines ("Name: value"), sent as they are.
  [[nodiscard]] gw::common::TStringList& CustomHeaders() noexcept { return FCustomHeaders; }
  [[nodiscard]] const std::string& ServerSoftware() const noexcept { return FServerSoftware; }
  void SetServerSoftware(std::string AValue) { FServerSoftware = std::move(AValue); }

  // Local date-times; 0 means not set. Date defaults to the clock's now when written.
  [[nodiscard]] gw::common::TDateTime Date() const noexcept { return FDate; }
  void SetDate(gw::common::TDateTime AValue) noexcept { FDate = AValue; }
  void SetExpires(gw::common::TDateTime AValue) noexcept { FExpires = AValue; }
  void SetLastModified(gw::common::TDateTime AValue) noexcept { FLastModified = AValue; }

  // Header fields sent only when not empty.
  void SetContentVersion(std::string AValue) { FContentVersion = std::move(AValue); }
  void SetContentDisposition(std::string AValue) { FContentDisposition = std::move(AValue); }
  void SetContentEncoding(std::string AValue) { FContentEncoding = std::move(AValue); }
  void SetContentLanguage(std::string AValue) { FContentLanguage = std::move(AValue); }
  void SetETag(std::string AValue) { FETag = std::move(AValue); }
  void SetPragma(std::string AValue) { FPragma = std::move(AValue); }
  [[nodiscard]] const std::string& TransferEncoding() const noexcept { return FTransferEncoding; }
  void SetTransferEncoding(std::string AValue) { FTransferEncoding = std::move(AValue); }
  void SetLocation(std::string AValue) { FLocation = std::move(AValue); }
  void SetAcceptPatch(std::string AValue) { FAcceptPatch = std::move(AValue); }
  void SetAcceptRanges(std::string AValue) { FAcceptRanges = std::move(AValue); }
  // One "WWW-Authenticate" / "Proxy-Authenticate" line per entry.
  [[nodiscard]] gw::common::TStringList& WWWAuthenticate() noexcept { return FWWWAuthenticate; }
  [[nodiscard]] gw::common::TStringList& ProxyAuthenticate() noexcept { return FProxyAuthenticate; }
  // One "Set-Cookie" line per entry, each the full cookie text.
  [[nodiscard]] gw::common::TStringList& Cookies() noexcept { return FCookies; }

  // The header lines that WriteHeader composed.
  [[nodiscard]] const gw::common::TStringList& RawHeaders() const noexcept { return FRawHeaders; }
  [[nodiscard]] bool HeaderHasBeenWritten() const noexcept { return FHeaderHasBeenWritten; }

  // Sends "HTTP/1.1 <ResponseNo> <ResponseText>" and the header lines in one write (7-bit:
  // characters above 127 go out as "?"). Fills in a missing content type
  // ("text/html; charset=ISO-8859-1" when there is content), ContentLength and Date first.
  // A second call raises EIdHTTPHeaderAlreadyWritten. Socket errors propagate.
  void WriteHeader();
  // Sends the header when not sent yet, then the body, except for HEAD requests and the
  // codes 1xx, 204 and 304; empties ContentText and drops ContentStream. A response with
  // neither has no body (its header announced a length of 0).
  void WriteContent();

 private:
  void SendHeader(bool AFromWriteContent);
  void ComposeHeaders(long AUtcOffsetSeconds);
  // HEAD requests and the codes 1xx, 204 and 304 carry no body.
  [[nodiscard]] bool NoBody() const noexcept;
  // The encoding of CharSet, looked up once per charset.
  const IIdTextEncoding& BodyEncoding();

  TIdIOHandler& FIOHandler;  // the connection the response is written to
  const TIdHTTPRequestInfo& FRequest;
  TIdClock FClock;

  int FResponseNo = 200;
  std::string FResponseText = "OK";
  std::string FContentText;
  std::unique_ptr<std::istream> FContentStream;
  std::string FContentType, FCharSet;
  std::int64_t FContentLength = -1;
  bool FCloseConnection = false;
  std::string FConnection;
  std::string FCacheControl;
  gw::common::TStringList FCustomHeaders;
  std::string FServerSoftware;
  gw::common::TDateTime FDate = 0, FExpires = 0, FLastModified = 0;
  std::string FContentVersion, FContentDisposition, FContentEncoding, FContentLanguage, FETag,
      FPragma, FTransferEncoding, FLocation, FAcceptPatch, FAcceptRanges;
  gw::common::TStringList FWWWAuthenticate, FProxyAuthenticate, FCookies;
  gw::common::TStringList FRawHeaders;
  bool FHeaderHasBeenWritten = false;
  TIdTextEncoding FBodyEncoding;
  std::string FBodyEncodingCharSet;
};

}  // namespace gw::http

#endif  // GW_HTTP_IDHTTPRESPONSEINFO_H_
