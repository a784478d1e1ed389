/*
 * Turns the AnswerCharset setting into a Content-Type and fills response records for plain answers
 * (FillAnswer) and status answers (FillStatusAnswer). Each returned Content-Type view points at
 * one of the namespace constants, so a caller may keep it for the program's lifetime and pass it
 * to every FillAnswer.
 */
#include "gateway/unAnswer.h"

#include <utility>

#include "common/cuLog.h"
#include "common/cuText.h"
#include "gateway/unLimits.h"

namespace gw::gateway {

std::string_view AnswerContentTypeOf(std::string_view ACharset) {
  // A missing key reads as empty and keeps the windows-1251 default.
  if (ACharset.empty() || common::SameTextAscii(ACharset, "windows-1251"))
    return kAnswerContentType;
  if (common::SameTextAscii(ACharset, "utf-8")) return kUtf8AnswerContentType;
  throw ESettingError("Unsupported " + std::string(kAnswerCharsetKey) + " \"" +
                      std::string(ACharset) + "\": use windows-1251 or utf-8");
}

std::string_view ReadAnswerContentType(const TIniFile& AIniFile) {
  const std::string_view contentType =
      AnswerContentTypeOf(AIniFile.ReadString("Settings", kAnswerCharsetKey, ""));
  // The logged charset is the text after "=": for "text/plain; charset=utf-8" that is "utf-8".
  const std::string_view charset = contentType.substr(contentType.find('=') + 1);
  common::WriteLog(std::string(kAnswerCharsetKey) + " " + std::string(charset));
  return contentType;
}

void FillAnswer(gw::http::TIdHTTPResponseInfo& AResponseInfo, std::string AText,
                std::string_view AContentType) {
  AResponseInfo.SetResponseNo(200);
  AResponseInfo.SetResponseText("Processed");
  AResponseInfo.SetCacheControl("no-cache");
  AResponseInfo.CustomHeaders().push_back("Access-Control-Allow-Origin: *");
  AResponseInfo.SetContentText(std::move(AText));
  AResponseInfo.SetContentType(AContentType);
}

void FillStatusAnswer(gw::http::TIdHTTPResponseInfo& AResponseInfo, int AStatus, std::string AText,
                      int ARetryAfter) {
  AResponseInfo.SetResponseNo(AStatus);
  AResponseInfo.SetContentText(std::move(AText));
  // A value of zero or below adds no header; 30 adds "Retry-After: 30".
  if (ARetryAfter > 0)
    AResponseInfo.CustomHeaders().push_back("Retry-After: " + std::to_string(ARetryAfter));
}

}  // namespace gw::gateway
