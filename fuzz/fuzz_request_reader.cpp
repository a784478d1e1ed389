// The request reader on arbitrary bytes: one connection whose peer sent the input and
// closed. Whatever arrives, the loop either hands a well-formed record to the handler or
// answers or drops the connection itself; it never lets an unexpected error escape, and
// every answer it writes is one status line with a header block.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/cuText.h"
#include "fuzz/FuzzCheck.h"
#include "http/IdHTTPRequestParser.h"

namespace {

using gw::http::TIdContext;
using gw::http::TIdHTTPRequestInfo;
using gw::http::TIdHTTPResponseInfo;

using gw::fuzz::Fail;

std::chrono::system_clock::time_point FixedMoment() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1709633730));
}

void CheckUtf8(const char* AField, std::string_view AText) {
  if (!gw::common::IsValidUtf8(AText)) Fail(AField, AText);
}

// Reads every part of the record the gateway reads, and answers with some of it, so that
// the answer carries request bytes back through the response writer.
void Respond(TIdContext&, TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse) {
  CheckUtf8("Document", ARequest.Document());
  std::string text = ARequest.Document();
  for (const std::string& param : ARequest.Params()) {
    CheckUtf8("Params", param);
    text += '\n';
    text += param;
  }
  for (const std::string& line : ARequest.RawHeaders()) CheckUtf8("RawHeaders", line);
  if (!ARequest.UnparsedParams().starts_with(ARequest.FormParams()))
    Fail("FormParams is no prefix of UnparsedParams", ARequest.UnparsedParams());
  if (ARequest.PostStream()) text += *ARequest.PostStream();
  // A handler's own type, or one taken from the request (a line of its header never holds
  // a line feed, but may hold a carriage return, which no handler may send back).
  const std::string& accept = ARequest.Accept();
  AResponse.SetContentType(accept.empty() || accept.find('\r') != std::string::npos
                               ? "text/plain; charset=utf-8"
                               : accept);
  AResponse.SetContentText(std::move(text));
}

bool IsReaderError(std::string_view AClass) {
  return AClass.empty() || AClass == "EIdConnClosedGracefully" ||
         AClass == "EIdHTTPErrorParsingCommand" || AClass == "EIdReadLnMaxLineLengthExceeded" ||
         AClass == "EIdMaxCaptureLineExceeded";
}

void CheckAnswer(std::string_view AInput, std::string_view AAnswer) {
  // An interim answer may come first, and may be all when the body never comes: the
  // request's version text, " 100 Continue" and an empty line.
  constexpr std::string_view kInterim = " 100 Continue\r\n\r\n";
  if (const std::size_t interim = AAnswer.find(kInterim);
      interim != std::string_view::npos && AAnswer.find("\r\n") > interim)
    AAnswer.remove_prefix(interim + kInterim.size());
  if (AAnswer.empty()) return;
  if (!AAnswer.starts_with("HTTP/1.1 ")) Fail("answer without a status line", AInput);
  const std::size_t end = AAnswer.find("\r\n\r\n");
  if (end == std::string_view::npos) Fail("answer without the end of its header", AInput);
  const std::string_view header = AAnswer.substr(0, end + 2);
  if (header.find("\r\nConnection: close\r\n") == std::string_view::npos)
    Fail("answer that keeps the connection", AInput);
  // No request byte may end a header line early or start one of its own.
  for (std::size_t i = 0; i < header.size(); ++i) {
    const char c = header[i];
    if ((c == '\r' && header[i + 1] != '\n') || (c == '\n' && (i == 0 || header[i - 1] != '\r')))
      Fail("bare line break in the answer's header", AInput);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string_view input = gw::fuzz::InputOf(AData, ASize);
  const gw::http::TIdHTTPParseResult result =
      gw::http::ParseHTTPRequest(input, Respond, FixedMoment);
  if (!IsReaderError(result.ErrorClass))
    Fail("unexpected error", result.ErrorClass + ": " + result.ErrorMessage);
  if (result.HandlerCalled && !result.ErrorClass.empty())
    Fail("error after the handler ran", result.ErrorClass);
  CheckAnswer(input, result.Response);
  return 0;
}
