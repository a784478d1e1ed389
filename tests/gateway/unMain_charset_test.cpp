// The gateway end to end with [Settings] AnswerCharset: windows-1251 by default, where a
// character that code page lacks arrives as "?", and UTF-8 on request, where a UTF-8
// program's answer arrives whole, single-shot and standing alike. The engine's own error
// answers keep their charset either way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "gateway/unMain.h"
#include "tests/gateway/AppTestSupport.h"
#include "tests/gateway/GatewayTestSupport.h"

namespace gw::gateway {
namespace {

// "€ 中文 ✓" with every byte percent-encoded, as a browser sends UTF-8.
std::string PercentEncoded(std::string_view AText) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : AText) {
    const auto byte = static_cast<unsigned char>(c);
    encoded += '%';
    encoded += kHex[byte >> 4];
    encoded += kHex[byte & 0xF];
  }
  return encoded;
}

class TGatewayCharsetTest : public TGatewayTest {
 protected:
  void TearDown() override {
    TGatewayTest::TearDown();
    EXPECT_TRUE(WaitUntil(NoChildLeft)) << "a program of the gateway is still running";
  }
};

TEST_F(TGatewayCharsetTest, AnswersInWindows1251ByDefaultAndWholeInUtf8OnRequest) {
  const std::string text = "€ 中文 ✓";
  const std::string param = "t=" + PercentEncoded(text);
  const std::string account = "cs" + std::to_string(::getpid());
  const std::string windows = "text/plain; charset=windows-1251";
  const std::string utf8 = "text/plain; charset=utf-8";
  // In windows-1251 the euro sign is 0x88; the others are missing there.
  const std::string lossy = "t=\x88 ?? ?";
  const struct {
    std::string Settings, Target, ContentType, Body, Logged;
  } kCases[] = {
      {"", "/echo?" + param, windows, "db=|lang=|session=|" + lossy + "|", "windows-1251"},
      {"", "/secho?db=" + account + "&" + param, windows, lossy, "windows-1251"},
      {"AnswerCharset=windows-1251\n", "/echo?" + param, windows,
       "db=|lang=|session=|" + lossy + "|", "windows-1251"},
      {"AnswerCharset=utf-8\n", "/echo?" + param, utf8, "db=|lang=|session=|t=" + text + "|",
       "utf-8"},
      {"AnswerCharset=UTF-8\n", "/secho?db=" + account + "&" + param, utf8, "t=" + text, "utf-8"},
      {"AnswerCharset=Utf-8\n", "/pyecho?db=" + account + "&" + param, utf8, "t=" + text, "utf-8"},
  };
  for (const auto& c : kCases) {
    // The programs print UTF-8; the gateway reads them as such.
    Start(Ini("LogPath=" + RelativeToAppFolder(FFolder / "logs") + "\nAnsiCodePage=65001\n" +
              c.Settings));
    const THttpAnswer answer = Get(c.Target);
    EXPECT_EQ("HTTP/1.1 200 Processed", answer.StatusLine) << c.Settings << c.Target;
    EXPECT_NE(std::string::npos, answer.Headers.find("\r\nContent-Type: " + c.ContentType + "\r\n"))
        << c.Settings << answer.Headers;
    EXPECT_NE(std::string::npos,
              answer.Headers.find("\r\nContent-Length: " + std::to_string(c.Body.size()) + "\r\n"))
        << c.Settings << answer.Headers;
    EXPECT_EQ(c.Body, answer.Body) << c.Settings << c.Target;
    const auto entries = LogEntries();
    EXPECT_NE(entries.end(),
              std::find(entries.begin(), entries.end(), "I;AnswerCharset " + c.Logged))
        << c.Settings;
    FGateway.reset();
    gw::common::TLog::DestroyMajor();
  }
}

TEST_F(TGatewayCharsetTest, TheEnginesErrorAnswerKeepsItsCharsetWithUtf8) {
  Start(Ini("Log=0\nAnsiCodePage=65001\nAnswerCharset=utf-8\n"));
  // An account with "/" cannot name a block: dispatch fails and the engine answers 500.
  const THttpAnswer answer = Get("/secho?db=a/b&x=1");
  EXPECT_EQ("HTTP/1.1 500 Internal Server Error", answer.StatusLine);
  EXPECT_NE(std::string::npos,
            answer.Headers.find("\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"))
      << answer.Headers;
}

}  // namespace
}  // namespace gw::gateway
