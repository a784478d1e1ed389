// Reading and parsing of requests over real sockets: the request record the handler
// receives, and the answers the engine gives on its own.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/http/HttpTestHarness.h"

namespace gw::http::test {
namespace {

using enum THTTPCommandType;

// HTTP/1.1 requests must carry Host; the "HTTP/1.1 without Host" case is answered 400.
const std::string kHost = "Host: h\r\n";

// The whole request line is ALength bytes long.
std::string RequestLineOfLength(std::size_t ALength) {
  const std::string head = "GET /";
  const std::string tail = " HTTP/1.0";
  return head + std::string(ALength - head.size() - tail.size(), 'a') + tail;
}

// ACount lines named X-N0 through X-N(ACount-1), so no two share a name.
std::string HeaderLines(int ACount) {
  std::string lines;
  for (int i = 0; i < ACount; ++i) lines += "X-N" + std::to_string(i) + ": v\r\n";
  return lines;
}

// One request, what the handler must have seen, and the first line of the answer.
struct TRequestCase {
  const char* Label;
  std::string Input;
  // Compared with the first line of the answer.
  std::string StatusLine;  // empty: no answer at all
  // When false, the handler must not have run, and none of the fields below are checked.
  bool HandlerCalled = true;
  // A field left empty is not checked, so each case states only what it tests.
  std::optional<std::string> URI = {}, Document = {}, QueryParams = {}, UnparsedParams = {},
                             Params = {}, FormParams = {}, Command = {}, Version = {}, Host = {};
  std::optional<THTTPCommandType> CommandType = {};
  std::optional<int> VersionMajor = {}, VersionMinor = {};
  // Three states: an empty outer value is not checked, an empty inner value means the request had
  // no post stream, and a string is the stream's content.
  std::optional<std::optional<std::string>> PostStream = {};
  // Written as class, colon, message.
  std::optional<std::string> Exception = {};  // the one OnException record expected
};

// The limits at their edges: Host plus 1024 lines passes and Host plus 1025 raises. A request line
// of 16383 bytes plus CR LF passes, but 16384 plus CR LF raises while 16384 plus a bare LF passes,
// so the CR counts toward the line length. Bytes above 127 in the request line become U+FFFD in
// URI and QueryParams, but Params shows U+00FD for the \xFF.
const TRequestCase kCases[] = {
    {.Label = "plain GET with query",
     .Input = "GET /x?a=1 HTTP/1.1\r\n" + kHost + "\r\n",
     .StatusLine = "HTTP/1.1 200 OK",
     .URI = "/x",
     .Document = "/x",
     .QueryParams = "a=1",
     .UnparsedParams = "a=1",
     .Params = "[a=1]",
     .Command = "GET",
     .Version = "HTTP/1.1",
     .CommandType = hcGET,
     .VersionMajor = 1,
     .VersionMinor = 1,
     .PostStream = std::optional<std::string>()},
    {.Label = "query decoded byte per character without a charset",
     .Input = "GET /x?a=%D0%9F&b=c+d HTTP/1.1\r\n" + kHost + "\r\n",
     .StatusLine = "HTTP/1.1 200 OK",
     .Params = "[a=\u00D0\u009F][b=c d]"},
    {.Label = "form post: form fields first, then the query",
     .Input = "POST /x?q=2 HTTP/1.1\r\n" + kHost +
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\np=1",
     .StatusLine = "HTTP/1.1 200 OK",
     .URI = "/x",
     .UnparsedParams = "p=1&q=2",
     .Params = "[p=1][q=2]",
     .FormParams = "p=1",
     .CommandType = hcPOST,
     .PostStream = std::optional<std::string>()},
    {.Label = "form post in UTF-8",
     .Input = "POST /x HTTP/1.1\r\n" + kHost +
              "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
              "Content-Length: 8\r\n\r\na=%D0%9F",
     .StatusLine = "HTTP/1.1 200 OK",
     .Params = "[a=\u041F]"},
    {.Label = "form post bytes above 127 in the body keep their values",
     .Input = "POST /x HTTP/1.1\r\n" + kHost +
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=\xE9",
     .StatusLine = "HTTP/1.1 200 OK",
     .Params = "[a=\u00E9]",
     .FormParams = "a=\u00E9"},
    {.Label = "other media type: body stays in the stream, params from the query",
     .Input = "POST /x?q=2 HTTP/1.1\r\n" + kHost +
              "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}",
     .StatusLine = "HTTP/1.1 200 OK",
     .UnparsedParams = "q=2",
     .Params = "[q=2]",
     .FormParams = "",
     .PostStream = std::optional<std::string>("{\"a\":1}")},
    {.Label = "adjacent ampersands give an empty entry",
     .Input = "GET /x?a=1&&b=2 HTTP/1.1\r\n" + kHost + "\r\n",
     .StatusLine = "HTTP/1.1 200 OK",
     .Params = "[a=1][][b=2]"},
    {.Label = "a trailing ampersand gives no entry",
     .Input = "GET /x?a=1& HTTP/1.1\r\n" + kHost + "\r\n",
     .StatusLine = "HTTP/1.1 200 OK",
     .Params = "[a=1]"},
    {.Label = "percent-encoded path: URI as sent, Document decoded",
     .Input = "GET /my%20app HTTP/1.1\r\n" + kHost + "\r\n",
     .StatusLine = "HTTP/1.1 200 OK",
     .URI = "/my%20app",
     .Document = "/my app",
     .QueryParams = "",
     .Params = ""},
    {.Label = "absolute target: URI keeps scheme and host, Host taken from it",
     .Input = "GET http://example.com:8080/p/q?x=1 HTTP/1.1\r\n\r\n",
     .StatusLine = "HTTP/1.1 200 OK",
     .URI = "http://example.com:8080/p/q",
     .Document = "/p/q",
     .QueryParams = "x=1",
     .Host = "example.com"},
    {.Label = "no version: the path is taken as the version, no Host check",
     .Input = "GET /x\r\n\r\n",
     .StatusLine = "HTTP/1.1 200 OK",
     .URI = "",
     .Version = "/x",
     .VersionMajor = -1,
     .VersionMinor = -1},
    {.Label = "HTTP/1.1 without Host",
     .Input = "GET /x HTTP/1.1\r\n\r\n",
     .StatusLine = "HTTP/1.1 400 Bad Request",
     .HandlerCalled = false},
    {.Label = "HTTP/1.0 without Host",
     .Input = "GET /x HTTP/1.0\r\n\r\n",
     .StatusLine = "HTTP/1.1 200 OK",
     .VersionMajor = 1,
     .VersionMinor = 0},
    {.Label = "method override on POST",
     .Input = "POST /x HTTP/1.1\r\n" + kHost +
              "X-HTTP-Method-Override: get\r\nContent-Length: 0\r\n\r\n",
     .StatusLine = "HTTP/1.1 200 OK",
     .Command = "GET",
     .CommandType = hcGET},
    {.Label = "X-HTTP-Method on POST routes to no handler",
     .Input = "POST /x HTTP/1.1\r\n" + kHost + "X-HTTP-Method: PUT\r\nContent-Length: 0\r\n\r\n",
     .StatusLine = "HTTP/1.1 200 OK",
     .HandlerCalled = false},
    {.Label = "X-METHOD-OVERRIDE on POST",
     .Input =
         "POST /x HTTP/1.1\r\n" + kHost + "X-Method-Override: head\r\nContent-Length: 0\r\n\r\n",
     .StatusLine = "HTTP/1.1 200 OK",
     .Command = "HEAD",
     .CommandType = hcHEAD},
    {.Label = "override ignored on GET",
     .Input = "GET /x HTTP/1.1\r\n" + kHost + "X-HTTP-Method-Override: DELETE\r\n\r\n",
     .StatusLine = "HTTP/1.1 200 OK",
     .Command = "GET"},
    {.Label = "lower-case method",
     .Input = "get /x HTTP/1.1\r\n" + kHost + "\r\n",
     .StatusLine = "HTTP/1.1 200 OK",
     .Command = "GET",
     .CommandType = hcGET},
    {.Label = "PUT with a body is answered without the handler",
     .Input = "PUT /x HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\n\r\nabc",
     .StatusLine = "HTTP/1.1 200 OK",
     .HandlerCalled = false},
    {.Label = "OPTIONS * is answered without the handler",
     .Input = "OPTIONS * HTTP/1.1\r\n" + kHost + "\r\n",
     .StatusLine = "HTTP/1.1 200 OK",
     .HandlerCalled = false},
    {.Label = "Bearer authorization",
     .Input = "GET /x HTTP/1.1\r\n" + kHost + "Authorization: Bearer abc\r\n\r\n",
     .StatusLine = "HTTP/1.1 401 Unauthorized",
     .HandlerCalled = false},
    {.Label = "1025 header lines",
     .Input = "GET /x HTTP/1.1\r\n" + kHost + HeaderLines(1024) + "\r\n",
     .StatusLine = "HTTP/1.1 200 OK"},
    {.Label = "1026 header lines",
     .Input = "GET /x HTTP/1.1\r\n" + kHost + HeaderLines(1025) + "\r\n",
     .StatusLine = "",
     .HandlerCalled = false,
     .Exception = "EIdMaxCaptureLineExceeded: Maximum number of line allowed exceeded"},
    {.Label = "request line of 16383 bytes and CR LF",
     .Input = RequestLineOfLength(16383) + "\r\n\r\n",
     .StatusLine = "HTTP/1.1 200 OK"},
    {.Label = "request line of 16384 bytes and CR LF",
     .Input = RequestLineOfLength(16384) + "\r\n\r\n",
     .StatusLine = "",
     .HandlerCalled = false,
     .Exception = "EIdReadLnMaxLineLengthExceeded: Max line length exceeded."},
    {.Label = "request line of 16384 bytes and a bare LF",
     .Input = RequestLineOfLength(16384) + "\n\n",
     .StatusLine = "HTTP/1.1 200 OK"},
    {.Label = "request line without a blank",
     .Input = "GARBAGE\r\n\r\n",
     .StatusLine = "",
     .HandlerCalled = false,
     .Exception = "EIdHTTPErrorParsingCommand: Error in parsing command."},
    {.Label = "chunked body",
     .Input =
         "POST /x HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     .StatusLine = "HTTP/1.1 200 OK",
     .PostStream = std::optional<std::string>("abc")},
    {.Label = "chunked form body with extensions and a trailer",
     .Input =
         "POST /x HTTP/1.1\r\n" + kHost +
         "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: Chunked\r\n\r\n"
         "2;x=y\r\na=\r\n1\r\n1\r\n0\r\nX-Trailer: t\r\n\r\n",
     .StatusLine = "HTTP/1.1 200 OK",
     .Params = "[a=1]",
     .FormParams = "a=1"},
    {.Label = "unknown transfer coding",
     .Input = "POST /x HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip\r\n\r\n",
     .StatusLine = "HTTP/1.1 400 Bad Request",
     .HandlerCalled = false},
    {.Label = "POST body without a length",
     .Input = "POST /x HTTP/1.1\r\n" + kHost + "\r\na=1",
     .StatusLine = "HTTP/1.1 411 Length Required",
     .HandlerCalled = false},
    {.Label = "POST without a length and without a body",
     .Input = "POST /x HTTP/1.1\r\n" + kHost + "\r\n",
     .StatusLine = "HTTP/1.1 200 OK",
     .PostStream = std::optional<std::string>()},
    {.Label = "Expect with another value",
     .Input = "POST /x HTTP/1.1\r\n" + kHost + "Expect: 200-ok\r\nContent-Length: 1\r\n\r\n",
     .StatusLine = "HTTP/1.1 417 Expectation Failed",
     .HandlerCalled = false},
    {.Label = "bytes above 127 in the request line read as U+FFFD",
     .Input = "GET /\xC3\xA9?q=\xFF HTTP/1.1\r\n" + kHost + "\r\n",
     .StatusLine = "HTTP/1.1 200 OK",
     .URI = "/\uFFFD\uFFFD",
     .QueryParams = "q=\uFFFD",
     .Params = "[q=\u00FD]"},
    {.Label = "continuation line",
     .Input = "GET /x HTTP/1.1\r\nHost: a\r\n  b\r\n\r\n",
     .StatusLine = "HTTP/1.1 200 OK",
     .Host = "a b"},
};

// Every case uses a fresh harness and checks the status line, how many requests reached the
// handler, and the exceptions recorded, before any request field.
TEST(TIdHTTPRequestLoopTest, RequestTable) {
  for (const TRequestCase& c : kCases) {
    THttpHarness harness;
    const std::string answer = harness.Exchange(c.Input);
    EXPECT_EQ(c.StatusLine, StatusLineOf(answer)) << c.Label;
    const auto requests = harness.Requests();
    ASSERT_EQ(c.HandlerCalled ? 1u : 0u, requests.size()) << c.Label;
    // Exceptions are checked for every case, including those where the handler ran, and a case
    // with none must record none.
    const auto exceptions = harness.StopAndTakeExceptions();
    const std::vector<std::string> expected =
        c.Exception ? std::vector<std::string>{*c.Exception} : std::vector<std::string>{};
    EXPECT_EQ(expected, exceptions) << c.Label;
    // Without a handler call there is no record, and requests[0] would be out of range.
    if (!c.HandlerCalled) continue;
    const TRequestSnapshot& r = requests[0];
    if (c.URI) {
      EXPECT_EQ(*c.URI, r.URI) << c.Label;
    }
    if (c.Document) {
      EXPECT_EQ(*c.Document, r.Document) << c.Label;
    }
    if (c.QueryParams) {
      EXPECT_EQ(*c.QueryParams, r.QueryParams) << c.Label;
    }
    if (c.UnparsedParams) {
      EXPECT_EQ(*c.UnparsedParams, r.UnparsedParams) << c.Label;
    }
    if (c.Params) {
      EXPECT_EQ(*c.Params, r.Params) << c.Label;
    }
    if (c.FormParams) {
      EXPECT_EQ(*c.FormParams, r.FormParams) << c.Label;
    }
    if (c.Command) {
      EXPECT_EQ(*c.Command, r.Command) << c.Label;
    }
    if (c.Version) {
      EXPECT_EQ(*c.Version, r.Version) << c.Label;
    }
    if (c.Host) {
      EXPECT_EQ(*c.Host, r.Host) << c.Label;
    }
    if (c.CommandType) {
      EXPECT_EQ(*c.CommandType, r.CommandType) << c.Label;
    }
    if (c.VersionMajor) {
      EXPECT_EQ(*c.VersionMajor, r.VersionMajor) << c.Label;
    }
    if (c.VersionMinor) {
      EXPECT_EQ(*c.VersionMinor, r.VersionMinor) << c.Label;
    }
    if (c.PostStream) {
      EXPECT_EQ(*c.PostStream, r.PostStream) << c.Label;
    }
    // Every request comes from the loopback client.
    EXPECT_EQ("127.0.0.1", r.RemoteIP) << c.Label;
  }
}

// Fields derived from the header lines. The password is split off at the first colon only, so it
// keeps its own colon. The charset defaults to ISO-8859-1 when Content-Type names none. Both
// Cookie lines merge into one list.
TEST(TIdHTTPRequestLoopTest, RequestRecordHeaderFields) {
  THttpHarness harness;
  harness.Exchange(
      "POST /x HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\n"
      "Authorization: basic dXNlcjpwYTpzcw==\r\nCookie: a=1; b=2\r\nCookie: c=3\r\n"
      "Content-Length: 0\r\n\r\n");
  const auto requests = harness.Requests();
  ASSERT_EQ(1u, requests.size());
  const TRequestSnapshot& r = requests[0];
  // The request line as received, without its CR LF.
  EXPECT_EQ("POST /x HTTP/1.1", r.RawHTTPCommand);
  EXPECT_EQ("text/plain", r.ContentType);
  EXPECT_EQ("ISO-8859-1", r.CharSet);
  EXPECT_TRUE(r.AuthExists);
  EXPECT_EQ("user", r.AuthUsername);
  EXPECT_EQ("pa:ss", r.AuthPassword);
  EXPECT_EQ("[a=1][b=2][c=3]", r.Cookies);
  // Six lines: Host, Content-Type, Authorization, both Cookie lines and Content-Length, each
  // counted on its own.
  EXPECT_EQ(6u, r.RawHeaderCount);
  // Content-Length 0 gives an empty but present stream, unlike a GET, whose stream is absent.
  EXPECT_EQ(std::optional<std::string>(""), r.PostStream);
}

// A raw client controls the timing: headers first, then the interim answer, then the body. This
// shows the server sends 100 Continue before it waits for the body.
TEST(TIdHTTPRequestLoopTest, ContinueIsSentBeforeTheBodyIsRead) {
  THttpHarness harness;
  TTestClient client(harness.Port());
  client.Send("POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  // The body goes out only once the interim answer is in.
  EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", client.ReceiveUntil("\r\n\r\n"));
  client.Send("abc");
  EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(client.ReceiveAll()));
  const auto requests = harness.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(std::optional<std::string>("abc"), requests[0].PostStream);
}

// The interim line repeats the request's HTTP/1.2 while the final answer stays HTTP/1.1, and the
// Expect value matches despite its capital C.
TEST(TIdHTTPRequestLoopTest, ContinueEchoesTheRequestVersion) {
  THttpHarness harness;
  TTestClient client(harness.Port());
  client.Send("POST /x HTTP/1.2\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n");
  EXPECT_EQ("HTTP/1.2 100 Continue\r\n\r\n", client.ReceiveUntil("\r\n\r\n"));
  client.Send("z");
  EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(client.ReceiveAll()));
}

// The body came with the headers, so no interim answer is sent.
TEST(TIdHTTPRequestLoopTest, ExpectIsIgnoredWhenTheBodyCameWithTheHeader) {
  THttpHarness harness;
  const std::string answer = harness.Exchange(
      "POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(answer));
  EXPECT_EQ(std::string::npos, answer.find("100 Continue"));
}

// The engine answers one request per connection, so the pipelined second request is never read;
// the body written by the handler is /first.
TEST(TIdHTTPRequestLoopTest, OnlyTheFirstOfTwoRequestsIsAnswered) {
  THttpHarness harness;
  harness.SetRespond([](TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse) {
    AResponse.SetContentText(ARequest.URI());
    AResponse.WriteContent();
  });
  const std::string answer = harness.Exchange(
      "GET /first HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /second HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(1u, harness.Requests().size());
  EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(answer));
  EXPECT_TRUE(answer.ends_with("\r\n\r\n/first")) << answer;
}

// The client's scope ends after 3 of the 10 declared bytes, closing the socket. The body read then
// fails with a graceful close and the handler never runs.
TEST(TIdHTTPRequestLoopTest, BodyShorterThanItsLengthEndsWhenTheClientCloses) {
  THttpHarness harness;
  {
    TTestClient client(harness.Port());
    client.Send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  }
  // WaitForExceptions waits for the record, since the server reports it after the client is gone.
  EXPECT_EQ(std::vector<std::string>{"EIdConnClosedGracefully: Connection Closed Gracefully."},
            harness.WaitForExceptions(1));
  EXPECT_TRUE(harness.Requests().empty());
}

}  // namespace
}  // namespace gw::http::test
