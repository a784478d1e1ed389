/*
 * Holds the status, body and header fields of one response and writes them to the connection as an
 * HTTP/1.1 header followed by the body. SendHeader is the only path for the header: it fills in
 * the content type, length and Date, has ComposeHeaders rebuild FRawHeaders, then writes the
 * status line, those lines and the Set-Cookie lines at once. WriteContent sends the header first
 * when needed, then the body unless NoBody holds. Dates are kept local and turned into GMT text by
 * FormatHTTPDate.
 */
#include "http/IdHTTPResponseInfo.h"

#include <cmath>
#include <ctime>

#include "http/IdGlobal.h"
#include "http/IdHeaderList.h"

namespace gw::http {
namespace {

// Indexed from Sunday as 0, matching the weekday FormatHTTPDate derives.
constexpr const char* kWeekDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct TLocalMoment {
  gw::common::TDateTime Value;
  long UtcOffsetSeconds;
};

// The local date-time of AMoment and the local offset from UTC in force then.
TLocalMoment LocalMomentOf(std::chrono::system_clock::time_point AMoment) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(AMoment.time_since_epoch());
  // Floors rather than truncates, so times before the epoch still get a millisecond part of 0 to
  // 999: -1500 ms gives seconds -2 and 500 ms.
  const std::time_t seconds = static_cast<std::time_t>(std::floor(ms.count() / 1000.0));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  gw::common::TDateTimeParts parts;
  parts.Year = local.tm_year + 1900;
  parts.Month = local.tm_mon + 1;
  parts.Day = local.tm_mday;
  parts.Hour = local.tm_hour;
  parts.Minute = local.tm_min;
  parts.Second = local.tm_sec;
  parts.Millisecond = static_cast<int>(ms.count() - static_cast<std::int64_t>(seconds) * 1000);
  return {gw::common::EncodeDateTime(parts), local.tm_gmtoff};
}

bool HasContent(const std::string& AText, const std::istream* AStream) {
  return !AText.empty() || AStream != nullptr;
}

std::int64_t StreamSize(std::istream& AStream) {
  // Clears error flags so seeking works on a stream already read to its end, and rewinds
  // afterwards; a failed tellg gives 0.
  AStream.clear();
  AStream.seekg(0, std::ios::end);
  const std::streamoff size = AStream.tellg();
  AStream.seekg(0, std::ios::beg);
  return size < 0 ? 0 : static_cast<std::int64_t>(size);
}

}  // namespace

std::string_view ResponseTextOf(int AResponseNo) {
  switch (AResponseNo) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Moved Temporarily";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method not allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Long";
    case 414:
      return "Request-URI Too Long. 256 Chars max";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway timeout";
    case 505:
      return "HTTP version not supported";
    case 511:
      return "Network Authentication Required";
    default:
      return "Unknown Response Code";
  }
}

std::string FormatHTTPDate(gw::common::TDateTime AValue, long AUtcOffsetSeconds) {
  // Subtracts the offset as a fraction of a day: a local 12:00 with an offset of 3600 becomes
  // 11:00 UTC.
  const gw::common::TDateTime utc = AValue - static_cast<double>(AUtcOffsetSeconds) / 86400.0;
  const gw::common::TDateTimeParts parts = gw::common::DecodeDateTime(utc);
  // Day 0 (1899-12-30) was a Saturday.
  const auto day = static_cast<long long>(std::floor(utc + 0.5 / 86400000.0));
  // Adding 6 maps day 0 to index 6 ("Sat") and day 1 to 0 ("Sun"). The second modulo keeps
  // negative days in 0 to 6, so day -1 gives 5 ("Fri").
  const int weekDay = static_cast<int>(((day + 6) % 7 + 7) % 7);
  return gw::common::Format("%s, %.2d %s %.4d %.2d:%.2d:%.2d GMT", kWeekDays[weekDay], parts.Day,
                            kMonths[(parts.Month - 1) % 12], parts.Year, parts.Hour, parts.Minute,
                            parts.Second);
}

TIdHTTPResponseInfo::TIdHTTPResponseInfo(TIdIOHandler& AConnection,
                                         const TIdHTTPRequestInfo& ARequest, TIdClock AClock)
    : FIOHandler(AConnection), FRequest(ARequest), FClock(std::move(AClock)) {}

void TIdHTTPResponseInfo::SetResponseNo(int AValue) {
  FResponseNo = AValue;
  FResponseText = ResponseTextOf(AValue);
  // Only 404 touches the connection; setting another code later leaves CloseConnection as it was.
  if (AValue == 404) SetCloseConnection(true);
}

void TIdHTTPResponseInfo::SetCloseConnection(bool AValue) {
  FCloseConnection = AValue;
  FConnection = AValue ? "close" : "keep-alive";
}

void TIdHTTPResponseInfo::SetContentType(std::string_view AValue) {
  ParseContentType(AValue, FContentType, FCharSet);
}

void TIdHTTPResponseInfo::ComposeHeaders(long AUtcOffsetSeconds) {
  // Rebuilt from scratch on every call, so the lines reflect the fields at the moment the header
  // is sent.
  FRawHeaders.clear();
  const auto set = [this](std::string_view AName, std::string_view AValue) {
    // Empty values are skipped, so an unset field, including an empty Connection, produces no
    // line.
    if (!AValue.empty()) IdHeaderSetValue(FRawHeaders, AName, AValue);
  };
  set("Connection", FConnection);
  set("Content-Version", FContentVersion);
  set("Content-Disposition", FContentDisposition);
  set("Content-Encoding", FContentEncoding);
  set("Content-Language", FContentLanguage);
  set("Content-Type", ComposeContentType(FContentType, FCharSet));
  // A negative length leaves Content-Length out. -1 survives SendHeader only under a transfer
  // encoding other than identity.
  if (FContentLength >= 0) set("Content-Length", std::to_string(FContentLength));
  set("Cache-control", FCacheControl);
  const long offset = AUtcOffsetSeconds;
  set("Date", FormatHTTPDate(FDate, offset));
  set("ETag", FETag);
  // Expires and Last-Modified appear only when set to a positive date-time, while Date is always
  // present because SendHeader fills it.
  if (FExpires > 0) set("Expires", FormatHTTPDate(FExpires, offset));
  set("Pragma", FPragma);
  set("Transfer-Encoding", FTransferEncoding);
  // Custom lines are copied as given, after Transfer-Encoding, without passing through
  // IdHeaderSetValue.
  for (const std::string& line : FCustomHeaders) FRawHeaders.push_back(line);
  set("Accept-Patch", FAcceptPatch);
  set("Accept-Ranges", FAcceptRanges);
  if (FLastModified > 0) set("Last-Modified", FormatHTTPDate(FLastModified, offset));
  set("Server", FServerSoftware);
  set("Location", FLocation);
  for (const std::string& entry : FWWWAuthenticate)
    FRawHeaders.push_back("WWW-Authenticate: " + entry);
  for (const std::string& entry : FProxyAuthenticate)
    FRawHeaders.push_back("Proxy-Authenticate: " + entry);
}

void TIdHTTPResponseInfo::WriteHeader() { SendHeader(false); }

void TIdHTTPResponseInfo::SendHeader(bool AFromWriteContent) {
  // The flag is set before any further work, so a call that throws part way still makes the next
  // call raise.
  if (FHeaderHasBeenWritten) throw EIdHTTPHeaderAlreadyWritten("Header has already been written.");
  FHeaderHasBeenWritten = true;
  const bool content = HasContent(FContentText, FContentStream.get());
  // Must come before the length is computed, because the default charset decides the encoding
  // BodyEncoding uses to count ContentText's bytes.
  if (FContentType.empty() && content) SetContentType("text/html; charset=ISO-8859-1");
  // A length is computed only when none was given and the body is sent as is. Text is counted in
  // bytes of its encoding, a stream by seeking, and no body gives 0. A HEAD request still gets the
  // length of its content.
  if (FContentLength == -1 &&
      (FTransferEncoding.empty() || gw::common::SameTextAscii(FTransferEncoding, "identity"))) {
    if (!FContentText.empty())
      FContentLength = static_cast<std::int64_t>(BodyEncoding().GetByteCount(FContentText));
    else if (FContentStream)
      FContentLength = StreamSize(*FContentStream);
    else
      FContentLength = 0;
  }
  // Dates go out in GMT by the local offset in force now, whatever offset was in force at
  // the moment they name.
  const TLocalMoment now = LocalMomentOf(FClock ? FClock() : std::chrono::system_clock::now());
  // Date is defaulted only when not positive, so a Date the handler set is kept.
  if (FDate <= 0) FDate = now.Value;
  ComposeHeaders(now.UtcOffsetSeconds);

  std::string text = "HTTP/1.1 " + std::to_string(FResponseNo) + " " + FResponseText + "\r\n";
  for (const std::string& line : FRawHeaders) {
    text += line;
    text += "\r\n";
  }
  for (const std::string& cookie : FCookies) {
    text += "Set-Cookie: ";
    text += cookie;
    text += "\r\n";
  }
  text += "\r\n";
  // When WriteContent sends the body right after, the system may put both in one segment.
  const bool bodyFollows = AFromWriteContent && content && !NoBody();
  FIOHandler.Write(IndyTextEncoding_ASCII()->GetBytes(text), bodyFollows);
}

const IIdTextEncoding& TIdHTTPResponseInfo::BodyEncoding() {
  // The charset lookup searches a long table; header and body ask for the same one.
  if (!FBodyEncoding || FBodyEncodingCharSet != FCharSet) {
    FBodyEncoding = EncodingOfCharset(FCharSet);
    FBodyEncodingCharSet = FCharSet;
  }
  return *FBodyEncoding;
}

bool TIdHTTPResponseInfo::NoBody() const noexcept {
  return FRequest.CommandType() == THTTPCommandType::hcHEAD ||
         (FResponseNo >= 100 && FResponseNo <= 199) || FResponseNo == 204 || FResponseNo == 304;
}

void TIdHTTPResponseInfo::WriteContent() {
  if (!FHeaderHasBeenWritten) SendHeader(true);
  if (!NoBody()) {
    if (!FContentText.empty()) {
      FIOHandler.Write(BodyEncoding().GetBytes(FContentText));
    } else if (FContentStream) {
      // Clears flags and rewinds because StreamSize or a handler may have left the stream at its
      // end.
      FContentStream->clear();
      FContentStream->seekg(0, std::ios::beg);
      // Reads in pieces of the connection's send-buffer size. The last short read sets failbit,
      // but its bytes are still written before the loop ends.
      std::string chunk(FIOHandler.SendBufferSize(), '\0');
      while (*FContentStream) {
        FContentStream->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const std::streamsize got = FContentStream->gcount();
        if (got <= 0) break;
        FIOHandler.Write(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
      }
    }
  }
  // Both are dropped even when NoBody held, so a later WriteContent sends no body.
  FContentText.clear();
  FContentStream.reset();
}

}  // namespace gw::http
