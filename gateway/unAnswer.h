// unAnswer: the gateway's answer to a request, as the client receives it.
//
// Every request the gateway handles is answered the same way: status 200 "Processed", no
// caching, open to pages of any origin, and the answer text as a plain-text body in
// windows-1251, or in UTF-8 when [Settings] AnswerCharset says so. FillAnswer sets exactly that on
// a response record and sends nothing; the caller writes it (WriteContent) when it chooses, or
// leaves it to the request loop. A request that hit a limit (EGatewayStatusError) is answered like
// any other error the engine answers itself, but with the error's own status: FillStatusAnswer. Any
// thread may call either for the response it owns.
#ifndef GW_GATEWAY_UNANSWER_H_
#define GW_GATEWAY_UNANSWER_H_

#include <string>
#include <string_view>

#include "gateway/unIniFile.h"
#include "http/IdHTTPResponseInfo.h"

namespace gw::gateway {

// Content-Type of every answer by default: the body is written in this charset.
inline constexpr std::string_view kAnswerContentType = "text/plain; charset=windows-1251";
// Content-Type of the answers with AnswerCharset=utf-8.
inline constexpr std::string_view kUtf8AnswerContentType = "text/plain; charset=utf-8";
// The [Settings] key that chooses between them.
inline constexpr std::string_view kAnswerCharsetKey = "AnswerCharset";

// The Content-Type of the answers for the AnswerCharset value ACharset: kAnswerContentType
// for "windows-1251" or an empty value, kUtf8AnswerContentType for "utf-8", both matched
// without regard to case. Raises ESettingError, naming the key, for any other value.
[[nodiscard]] std::string_view AnswerContentTypeOf(std::string_view ACharset);
// [Settings] AnswerCharset of AIniFile as AnswerContentTypeOf takes it, logged as
// "AnswerCharset <charset>" with the charset's own name ("windows-1251", "utf-8").
[[nodiscard]] std::string_view ReadAnswerContentType(const TIniFile& AIniFile);

// Sets status 200 "Processed", "Cache-control: no-cache", the header line
// "Access-Control-Allow-Origin: *", AText as the content and AContentType, in this order.
// The custom header line is appended to those already there.
void FillAnswer(gw::http::TIdHTTPResponseInfo& AResponseInfo, std::string AText,
                std::string_view AContentType = kAnswerContentType);

// Sets status AStatus (with its standard reason phrase) and AText as the content, and the
// header line "Retry-After: <ARetryAfter>" when ARetryAfter > 0; nothing else, so the answer
// has the shape of the engine's 500 for an error.
void FillStatusAnswer(gw::http::TIdHTTPResponseInfo& AResponseInfo, int AStatus, std::string AText,
                      int ARetryAfter);

}  // namespace gw::gateway

#endif  // GW_GATEWAY_UNANSWER_H_
