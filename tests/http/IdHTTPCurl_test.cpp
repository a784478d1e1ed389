// The engine against a real client: curl sends the requests.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/http/HttpTestHarness.h"

namespace gw::http::test {
namespace {

// std::system returns 0 only when the shell ran curl and curl exited with status 0. The version
// text is discarded, so the only effect is the check.
bool HaveCurl() { return std::system("curl --version >/dev/null 2>&1") == 0; }

// Runs curl with AOptions on APath of the harness and returns its standard output.
std::string Curl(THttpHarness& AHarness, const std::string& AOptions, const std::string& APath) {
  // -i puts the status line and headers into the output, so the tests can match the whole answer.
  // -sS hides progress but keeps errors, and the URL is single-quoted so the shell leaves ? and &
  // alone. AOptions goes in unquoted, so callers quote their own arguments.
  const std::string command = "curl -sS -i --max-time 20 " + AOptions +
                              " 'http://127.0.0.1:" + std::to_string(AHarness.Port()) + APath + "'";
  std::string output;
  // If popen fails, output stays empty, and the tests' prefix and suffix checks fail with an empty
  // message.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
    ::pclose(pipe);
  }
  return output;
}

class TIdHTTPCurlTest : public testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs before every TEST_F, so each test checks again and is skipped rather than failed
    // on machines without curl.
    if (!HaveCurl()) GTEST_SKIP() << "curl is not installed (scripts/deps installs it)";
    // Every test gets the same handler: status text Processed and a body of the request's Params
    // joined as [name=value] pieces, so the body shows how the engine decoded each parameter.
    FHarness.SetRespond([](TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse) {
      AResponse.SetResponseText("Processed");
      AResponse.SetContentType("text/plain; charset=utf-8");
      AResponse.SetContentText(JoinEntries(ARequest.Params()));
      AResponse.WriteContent();
    });
  }

  THttpHarness FHarness;
};

TEST_F(TIdHTTPCurlTest, GetWithQuery) {
  // No charset is declared, so each escape decodes to one character of the same value (U+00D0,
  // U+009F) rather than to one UTF-8 character, and + becomes a blank.
  const std::string output = Curl(FHarness, "", "/calc?x=1&y=%D0%9F+2");
  EXPECT_TRUE(output.starts_with("HTTP/1.1 200 Processed\r\n")) << output;
  EXPECT_TRUE(output.ends_with("\r\n\r\n[x=1][y=\u00D0\u009F 2]")) << output;
  const auto requests = FHarness.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("/calc", requests[0].URI);
  // UnparsedParams keeps the query exactly as sent, escapes and + included.
  EXPECT_EQ("x=1&y=%D0%9F+2", requests[0].UnparsedParams);
  EXPECT_EQ(THTTPCommandType::hcGET, requests[0].CommandType);
}

TEST_F(TIdHTTPCurlTest, FormPost) {
  // -d makes curl send a form-encoded POST. The body's fields come before the query's q=2, both in
  // Params and in UnparsedParams, which joins the two with &.
  const std::string output = Curl(FHarness, "-d 'a=1&b=%E6'", "/app?q=2");
  EXPECT_TRUE(output.ends_with("\r\n\r\n[a=1][b=\u00E6][q=2]")) << output;
  const auto requests = FHarness.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("a=1&b=%E6&q=2", requests[0].UnparsedParams);
  EXPECT_EQ(THTTPCommandType::hcPOST, requests[0].CommandType);
}

TEST_F(TIdHTTPCurlTest, ChunkedPost) {
  // --data-binary sends the bytes unchanged, so + arrives literally. The header makes curl frame
  // the body in chunks.
  const std::string output =
      Curl(FHarness, "-H 'Transfer-Encoding: chunked' --data-binary 'p=chunked+body'", "/app");
  EXPECT_TRUE(output.ends_with("\r\n\r\n[p=chunked body]")) << output;
  const auto requests = FHarness.Requests();
  ASSERT_EQ(1u, requests.size());
  // FormParams is the body as received once the chunks are joined, still with its +, while Params
  // above shows it decoded to a blank.
  EXPECT_EQ("p=chunked+body", requests[0].FormParams);
}

TEST_F(TIdHTTPCurlTest, ExpectContinue) {
  // With this header curl waits for the interim answer before it sends the body. -i prints both
  // answers, so the 100 Continue block comes first.
  const std::string output =
      Curl(FHarness, "-H 'Expect: 100-continue' --data-binary 'k=v'", "/app");
  EXPECT_TRUE(output.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Processed\r\n"))
      << output;
  EXPECT_TRUE(output.ends_with("\r\n\r\n[k=v]")) << output;
}

}  // namespace
}  // namespace gw::http::test
