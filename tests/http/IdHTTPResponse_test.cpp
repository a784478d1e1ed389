// Writing of responses: status texts, the order and spelling of the header lines, the date,
// the body in the response's charset, and the answers the engine gives on its own.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "gateway/unAnswer.h"
#include "tests/http/HttpTestHarness.h"

namespace gw::http::test {
namespace {

// Reused by most response cases; its own expectations do not depend on the query.
const std::string kGet = "GET /x?a=1 HTTP/1.1\r\nHost: h\r\n\r\n";
// Every expected answer carries this exact Date line, so the harness renders one fixed moment.
const std::string kDate = "Date: Tue, 05 Mar 2024 10:15:30 GMT\r\n";

// The texts are kept word for word, including "Moved Temporarily" and "Request-URI Too Long. 256
// Chars max". Codes without an entry, such as 299, 416 and 0, give "Unknown Response Code".
TEST(TIdHTTPResponseInfoTest, StatusTexts) {
  const struct {
    int Code;
    std::string_view Text;
  } kCases[] = {
      {100, "Continue"},
      {200, "OK"},
      {203, "Non-authoritative Information"},
      {302, "Moved Temporarily"},
      {400, "Bad Request"},
      {405, "Method not allowed"},
      {411, "Length Required"},
      {413, "Request Entity Too Long"},
      {414, "Request-URI Too Long. 256 Chars max"},
      {417, "Expectation Failed"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {504, "Gateway timeout"},
      {505, "HTTP version not supported"},
      {511, "Network Authentication Required"},
      {299, "Unknown Response Code"},
      {416, "Unknown Response Code"},
      {0, "Unknown Response Code"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.Text, ResponseTextOf(c.Code)) << c.Code;
}

// Offset is the seconds local time runs ahead of GMT, and is subtracted. Example: 1 March 2024
// 01:00 at +3 h gives 29 February 22:00 in a leap year. At -5 h, 31 December 20:00:05 becomes 1
// January 2024 01:00:05. The 999 ms are dropped, not rounded.
TEST(TIdHTTPResponseInfoTest, HttpDateIsInGmt) {
  using gw::common::EncodeDateTime;
  const struct {
    gw::common::TDateTimeParts Local;
    long Offset;
    std::string_view Expected;
  } kCases[] = {
      {{2024, 3, 5, 10, 15, 30, 0}, 0, "Tue, 05 Mar 2024 10:15:30 GMT"},
      {{2024, 3, 5, 13, 15, 30, 0}, 3 * 3600, "Tue, 05 Mar 2024 10:15:30 GMT"},
      {{2024, 3, 1, 1, 0, 0, 0}, 3 * 3600, "Thu, 29 Feb 2024 22:00:00 GMT"},
      {{2023, 12, 31, 20, 0, 5, 0}, -5 * 3600, "Mon, 01 Jan 2024 01:00:05 GMT"},
      {{1999, 7, 4, 9, 8, 7, 999}, 0, "Sun, 04 Jul 1999 09:08:07 GMT"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.Expected, FormatHTTPDate(EncodeDateTime(c.Local), c.Offset)) << c.Expected;
}

// A handler's actions on the response and the exact bytes the client receives.
struct TResponseCase {
  const char* Label;
  std::string Request;
  // nullptr in cases where the engine answers before any handler would run.
  std::function<void(TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)> Respond;
  std::string Expected;
};

// The gateway's answer, written by the handler as the gateway's handler writes it.
void GatewayAnswer(TIdHTTPResponseInfo& AResponse, std::string AText) {
  gw::gateway::FillAnswer(AResponse, std::move(AText));
  AResponse.WriteContent();
}

const std::string kGatewayHeader =
    "HTTP/1.1 200 Processed\r\nConnection: close\r\n"
    "Content-Type: text/plain; charset=windows-1251\r\n";

// Exact bytes per case. Six Cyrillic letters are 6 bytes in windows-1251. HEAD keeps the text's
// length but sends no body. Setting nothing gives an empty 200 with Content-Length 0. The engine's
// own answers come from a null handler: 400 without Host, 411 for a body without a length, 417 for
// another Expect value, 401 with a 33-byte text for a non-Basic scheme, and an empty 200 for
// DELETE, which no handler takes.
const TResponseCase kCases[] = {
    {"the gateway's answer", kGet,
     [](auto&, auto& AResponse) { GatewayAnswer(AResponse, "Привет"); },
     kGatewayHeader + "Content-Length: 6\r\nCache-control: no-cache\r\n" + kDate +
         "Access-Control-Allow-Origin: *\r\n\r\n\xCF\xF0\xE8\xE2\xE5\xF2"},
    {"a character windows-1251 lacks is one '?'", kGet,
     [](auto&, auto& AResponse) { GatewayAnswer(AResponse, "a\u4E2Db"); },
     kGatewayHeader + "Content-Length: 3\r\nCache-control: no-cache\r\n" + kDate +
         "Access-Control-Allow-Origin: *\r\n\r\na?b"},
    {"an empty answer has no body", kGet,
     [](auto&, auto& AResponse) { GatewayAnswer(AResponse, ""); },
     "HTTP/1.1 200 Processed\r\nConnection: close\r\n"
     "Content-Type: text/plain; charset=windows-1251\r\nContent-Length: 0\r\n"
     "Cache-control: no-cache\r\n" +
         kDate + "Access-Control-Allow-Origin: *\r\n\r\n"},
    {"HEAD gets the length of the text and no body", "HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n",
     [](auto&, auto& AResponse) { GatewayAnswer(AResponse, "Привет"); },
     kGatewayHeader + "Content-Length: 6\r\nCache-control: no-cache\r\n" + kDate +
         "Access-Control-Allow-Origin: *\r\n\r\n"},
    {"Zhe in windows-1251", kGet,
     [](auto&, auto& AResponse) {
       // Under this charset the one letter is one byte, so Content-Length is 1.
       AResponse.SetContentType("text/plain; charset=windows-1251");
       AResponse.SetContentText("Ж");
     },
     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=windows-1251\r\n"
     "Content-Length: 1\r\n" +
         kDate + "\r\n\xC6"},
    {"euro sign in windows-1251", kGet,
     [](auto&, auto& AResponse) {
       AResponse.SetContentType("text/plain; charset=windows-1251");
       // The euro sign also fits windows-1251 as a single byte.
       AResponse.SetContentText("€");
     },
     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=windows-1251\r\n"
     "Content-Length: 1\r\n" +
         kDate + "\r\n\x88"},
    {"content without a type is ISO-8859-1 html", kGet,
     [](auto&, auto& AResponse) { AResponse.SetContentText("é!"); },
     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
     "Content-Length: 2\r\n" +
         kDate + "\r\n\xE9!"},
    {"UTF-8 content counts bytes", kGet,
     [](auto&, auto& AResponse) {
       // Under UTF-8 the same letter is two bytes, and Content-Length counts bytes, not
       // characters.
       AResponse.SetContentType("text/plain; charset=utf-8");
       AResponse.SetContentText("Ж");
     },
     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
     "Content-Length: 2\r\n" +
         kDate + "\r\n\xD0\x96"},
    {"404 closes the connection", kGet,
     [](auto&, auto& AResponse) {
       // Asking to keep the connection open has no effect; the answer still says Connection:
       // close.
       AResponse.SetCloseConnection(false);
       // Setting the code also sets the standard text, here Not Found.
       AResponse.SetResponseNo(404);
     },
     "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n" + kDate + "\r\n"},
    {"unknown code", kGet, [](auto&, auto& AResponse) { AResponse.SetResponseNo(299); },
     "HTTP/1.1 299 Unknown Response Code\r\nConnection: close\r\nContent-Length: 0\r\n" + kDate +
         "\r\n"},
    {"HTTP/1.0 request still gets HTTP/1.1", "GET /x HTTP/1.0\r\n\r\n", [](auto&, auto&) {},
     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n" + kDate + "\r\n"},
    {"204 sends no body", kGet,
     [](auto&, auto& AResponse) {
       // Content-Length still counts the 1-byte text, but a 204 is sent with no body.
       AResponse.SetResponseNo(204);
       AResponse.SetContentText("x");
     },
     "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Type: text/html; "
     "charset=ISO-8859-1\r\nContent-Length: 1\r\n" +
         kDate + "\r\n"},
    {"header lines in their order", kGet,
     [](auto&, auto& AResponse) {
       // Set in one order, written in the fixed order of the Expected bytes: Connection, content
       // fields, length, cache, date, then the rest, with Set-Cookie last.
       AResponse.SetLocation("/there");
       AResponse.WWWAuthenticate().push_back("Basic realm=\"r\"");
       AResponse.ProxyAuthenticate().push_back("Basic");
       AResponse.SetServerSoftware("Engine");
       AResponse.SetAcceptRanges("none");
       AResponse.SetAcceptPatch("text/plain");
       AResponse.CustomHeaders().push_back("X-One: 1");
       AResponse.SetTransferEncoding("identity");
       AResponse.SetPragma("no-cache");
       AResponse.SetETag("\"e\"");
       AResponse.SetCacheControl("private");
       AResponse.SetContentLanguage("ru");
       AResponse.SetContentEncoding("identity");
       AResponse.SetContentDisposition("inline");
       AResponse.SetContentVersion("1");
       AResponse.SetContentType("application/json");
       AResponse.SetContentText("{}");
       AResponse.Cookies().push_back("k=v");
     },
     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Version: 1\r\n"
     "Content-Disposition: inline\r\nContent-Encoding: identity\r\nContent-Language: ru\r\n"
     "Content-Type: application/json\r\nContent-Length: 2\r\nCache-control: private\r\n" +
         kDate +
         "ETag: \"e\"\r\nPragma: no-cache\r\nTransfer-Encoding: identity\r\nX-One: 1\r\n"
         "Accept-Patch: text/plain\r\nAccept-Ranges: none\r\nServer: Engine\r\n"
         "Location: /there\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
         "Proxy-Authenticate: Basic\r\nSet-Cookie: k=v\r\n\r\n{}"},
    {"a later header replaces a custom line of the same name in place", kGet,
     [](auto&, auto& AResponse) {
       // The lower-case custom line is replaced in place by SetLocation, so Location keeps its
       // place before X-After; the name match ignores case.
       AResponse.CustomHeaders().push_back("location: /old");
       AResponse.CustomHeaders().push_back("X-After: 1");
       AResponse.SetLocation("/new");
     },
     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n" + kDate +
         "Location: /new\r\nX-After: 1\r\n\r\n"},
    {"header characters above 127 go out as '?'", kGet,
     [](auto&, auto& AResponse) {
       // Each character above 127 becomes one '?', in the status text as in custom headers: six
       // letters, six marks.
       AResponse.SetResponseText("Готово");
       AResponse.CustomHeaders().push_back("X-Name: Жук");
     },
     "HTTP/1.1 200 ??????\r\nConnection: close\r\nContent-Length: 0\r\n" + kDate +
         "X-Name: ???\r\n\r\n"},
    {"a stream body", kGet,
     [](auto&, auto& AResponse) {
       AResponse.SetContentType("application/octet-stream");
       // The length comes from the stream, 3 bytes, and the zero byte goes out unchanged; the
       // length-taking string constructor keeps it.
       AResponse.SetContentStream(std::make_unique<std::istringstream>(std::string("a\0b", 3)));
     },
     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n"
     "Content-Length: 3\r\n" +
         kDate + "\r\n" + std::string("a\0b", 3)},
    {"handler error becomes 500 with its message", kGet,
     [](auto&, auto&) -> void { throw std::runtime_error("Dispatch failed"); },
     "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n"
     "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 15\r\n" +
         kDate + "\r\nDispatch failed"},
    {"a Cyrillic error message goes out as '?'", kGet,
     [](auto&, auto&) -> void { throw gw::common::Exception("Ошибка 1"); },
     "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n"
     "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 8\r\n" +
         kDate + "\r\n?????? 1"},
    {"fields set before the error stay, unset ones are absent", kGet,
     [](auto&, auto& AResponse) -> void {
       // Cache-control, set before the throw, stays in the 500, while unset fields are absent.
       AResponse.SetCacheControl("no-cache");
       throw std::runtime_error("late");
     },
     "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n"
     "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 4\r\n"
     "Cache-control: no-cache\r\n" +
         kDate + "\r\nlate"},
    {"the engine's 400", "GET /x HTTP/1.1\r\n\r\n", nullptr,
     "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n" + kDate + "\r\n"},
    {"the engine's 411", "POST /x HTTP/1.1\r\nHost: h\r\n\r\nbody", nullptr,
     "HTTP/1.1 411 Length Required\r\nConnection: close\r\nContent-Length: 0\r\n" + kDate + "\r\n"},
    {"the engine's 417",
     "POST /x HTTP/1.1\r\nHost: h\r\nExpect: later\r\nContent-Length: 1\r\n\r\n", nullptr,
     "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nContent-Length: 0\r\n" + kDate +
         "\r\n"},
    {"the engine's 401", "GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: Digest x\r\n\r\n", nullptr,
     "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n"
     "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 33\r\n" +
         kDate + "WWW-Authenticate: Basic\r\n\r\nUnsupported authorization scheme."},
    {"a method routed nowhere", "DELETE /x HTTP/1.1\r\nHost: h\r\n\r\n", nullptr,
     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n" + kDate + "\r\n"},
};

// A fresh harness per case, the exact answer compared, and no exception may be recorded.
TEST(TIdHTTPResponseInfoTest, ResponseTable) {
  for (const TResponseCase& c : kCases) {
    THttpHarness harness;
    harness.SetRespond(c.Respond);
    EXPECT_EQ(c.Expected, harness.Exchange(c.Request)) << c.Label;
    EXPECT_TRUE(harness.StopAndTakeExceptions().empty()) << c.Label;
  }
}

// A second WriteHeader raises EIdHTTPHeaderAlreadyWritten, and the WriteContent after it sends the
// body without repeating the header, so the client sees one header block.
TEST(TIdHTTPResponseInfoTest, SecondWriteHeaderRaises) {
  THttpHarness harness;
  std::string raised;
  harness.SetRespond([&raised](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& AResponse) {
    AResponse.WriteHeader();
    try {
      AResponse.WriteHeader();
    } catch (const EIdHTTPHeaderAlreadyWritten& e) {
      raised = std::string(e.ClassName()) + ": " + e.what();
    }
    AResponse.WriteContent();  // sends no second header
  });
  EXPECT_EQ("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n" + kDate + "\r\n",
            harness.Exchange(kGet));
  // The server is stopped before raised is read, so the handler has finished writing it.
  harness.Server().SetActive(false);
  EXPECT_EQ("EIdHTTPHeaderAlreadyWritten: Header has already been written.", raised);
}

// Before the handler sets anything, the text is OK and Connection is close. SetResponseNo replaces
// the text with the code's standard one, even after SetResponseText, so a custom text has to be
// set after the code.
TEST(TIdHTTPResponseInfoTest, ResponseNoSetsTheStandardTextAndResponseTextReplacesIt) {
  THttpHarness harness;
  std::string seen;
  harness.SetRespond([&seen](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& AResponse) {
    seen = AResponse.ResponseText() + "|" + AResponse.Connection();
    AResponse.SetResponseNo(503);
    seen += "|" + AResponse.ResponseText();
    AResponse.SetResponseText("Processed");
    AResponse.SetResponseNo(200);
    seen += "|" + AResponse.ResponseText();
  });
  harness.Exchange(kGet);
  harness.Server().SetActive(false);
  EXPECT_EQ("OK|close|Service Unavailable|OK", seen);
}

}  // namespace
}  // namespace gw::http::test
