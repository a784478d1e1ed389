// The request loop over bytes in memory: the fuzzing entry point gives the same answers
// as a socket, and survives arbitrary input.
#include "http/IdHTTPRequestParser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/http/HttpTestHarness.h"

namespace gw::http::test {
namespace {

// Complete requests used twice: once to compare the in-memory reader with the socket server, and
// once as starting points for mutation. They cover a query, a form with a charset, chunks with an
// extension, Basic authorization with a cookie, an absolute target over HTTP/1.0 with a %u escape,
// and PUT with Expect.
const char* const kSeeds[] = {
    "GET /x?a=1 HTTP/1.1\r\nHost: h\r\n\r\n",
    "POST /x?q=2 HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded; "
    "charset=utf-8\r\nContent-Length: 8\r\n\r\na=%D0%9F",
    "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;e\r\nabc\r\n0\r\n\r\n",
    "GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dTpw\r\nCookie: a=1\r\n\r\n",
    "GET http://h:1/a%20b/c?x=%u0416&y=+ HTTP/1.0\r\n\r\n",
    "PUT /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab",
};

// For each seed, the bytes ParseHTTPRequest returns must equal, byte for byte, what the socket
// server sends for the same input with the same respond function.
TEST(ParseHTTPRequestTest, AnswersAsTheServerDoes) {
  // The respond function never calls WriteContent itself, so in both paths the engine writes the
  // answer after it returns.
  const auto respond = [](TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse) {
    AResponse.SetContentType("text/plain; charset=utf-8");
    AResponse.SetContentText(ARequest.Document() + JoinEntries(ARequest.Params()));
  };
  for (const char* seed : kSeeds) {
    // A fresh harness per seed, so no exchange sees another's server or request log.
    THttpHarness harness;
    harness.SetRespond(respond);
    const TIdHTTPParseResult parsed = ParseHTTPRequest(
        seed,
        [&](TIdContext&, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse) {
          respond(ARequest, AResponse);
        },
        FixedMoment);
    EXPECT_EQ(harness.Exchange(seed), parsed.Response) << seed;
    // Only the PUT seed is answered without the handler, as the request table's PUT case also
    // expects.
    EXPECT_EQ(!std::string_view(seed).starts_with("PUT"), parsed.HandlerCalled) << seed;
    // An empty ErrorClass means no exception was raised while reading.
    EXPECT_EQ("", parsed.ErrorClass) << seed;
  }
}

// Input that ends early or breaks a limit yields the exception's class and message, no answer
// bytes and no handler call. Headers without the closing blank line, and a body of 3 bytes where
// Content-Length says 9, both end as a graceful close. 16385 bytes with no line end exceed the
// line limit.
TEST(ParseHTTPRequestTest, ReportsWhatWouldReachOnException) {
  const struct {
    std::string Input, Class, Message;
  } kCases[] = {
      {"", "EIdConnClosedGracefully", "Connection Closed Gracefully."},
      {"GET /x HTTP/1.1\r\nHost: h\r\n", "EIdConnClosedGracefully",
       "Connection Closed Gracefully."},
      {"NOBLANK\r\n", "EIdHTTPErrorParsingCommand", "Error in parsing command."},
      {std::string(16385, 'a'), "EIdReadLnMaxLineLengthExceeded", "Max line length exceeded."},
      {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc", "EIdConnClosedGracefully",
       "Connection Closed Gracefully."},
  };
  for (const auto& c : kCases) {
    // The single-argument form is used, with no handler or time given.
    const TIdHTTPParseResult parsed = ParseHTTPRequest(c.Input);
    EXPECT_EQ(c.Class, parsed.ErrorClass) << c.Input;
    EXPECT_EQ(c.Message, parsed.ErrorMessage) << c.Input;
    EXPECT_EQ("", parsed.Response) << c.Input;
    EXPECT_FALSE(parsed.HandlerCalled) << c.Input;
  }
}

// Mutated requests never crash the reader, and every answer it gives is one well-formed
// status line and header block (run under the sanitizers, this is a small fuzzer).
TEST(ParseHTTPRequestTest, MutatedInputGivesWellFormedAnswersOnly) {
  // A fixed seed makes all 3000 rounds repeat on every run, so a failing input can be reproduced.
  std::mt19937 random(20240305);
  // The characters HTTP parsing splits on, hex digits and escape letters, a tab, and two bytes
  // above 127.
  const std::string alphabet = "\r\n :;?&=%+/#\\0123456789abcdefABCDEFxuU\t\x80\xff";
  for (int round = 0; round < 3000; ++round) {
    std::string input = kSeeds[random() % std::size(kSeeds)];
    // Between 1 and 8 edits per round.
    const int edits = 1 + static_cast<int>(random() % 8);
    // Stops early once erasing has emptied the input, since random() % input.size() needs a
    // non-zero size.
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const std::size_t at = random() % input.size();
      // Replace one character, erase 1 to 4 (erase stops at the end of the string), or insert one.
      switch (random() % 3) {
        case 0:
          input[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          input.erase(at, 1 + random() % 4);
          break;
        default:
          input.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
      }
    }
    const TIdHTTPParseResult parsed = ParseHTTPRequest(input);
    std::string answer = parsed.Response;
    // An interim answer may come first, and may be all when the body never comes.
    if (const std::size_t interim = answer.find(" 100 Continue\r\n\r\n");
        interim != std::string::npos && answer.find("\r\n") > interim)
      answer.erase(0, answer.find("\r\n\r\n") + 4);
    // No answer at all is allowed, as when the input ended or a read error stopped the loop.
    if (answer.empty()) continue;
    // Any answer that remains must start with an HTTP/1.1 status line, end its header block with a
    // blank line, and carry Connection: close.
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 ")) << input;
    ASSERT_NE(std::string::npos, answer.find("\r\n\r\n")) << input;
    ASSERT_NE(std::string::npos, answer.find("Connection: close\r\n")) << input;
  }
}

}  // namespace
}  // namespace gw::http::test
