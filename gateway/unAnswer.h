// unAnswer: the gateway's answer to a request, as the client receives it.
//
// Every request the gateway handles is answered the same way: status 200 "Processed", no
// caching, open to pages of any origin, and the answer text as a plain-text body in
// windows-1251. FillAnswer sets exactly that on a response record and sends nothing; the
// caller writes it (WriteContent) when it chooses, or leaves it to the request loop.
// A request that hit a limit (EGatewayStatusError) is answered like any other error the
// engine answers itself, but with the error's own status: FillStatusAnswer.
// Any thread may call either for the response it owns.
#ifndef GW_GATEWAY_UNANSWER_H_
#define GW_GATEWAY_UNANSWER_H_

#include <string>
#include <string_view>

#include "http/IdHTTPResponseInfo.h"

namespace gw::gateway {

// Content-Type of every answer: the body is written in this charset.
inline constexpr std::string_view kAnswerContentType = "text/plain; charset=windows-1251";

// Sets status 200 "Processed", "Cache-control: no-cache", the header line
// "Access-Control-Allow-Origin: *", AText as the content and kAnswerContentType, in this
// order. The custom header line is appended to those already there.
void FillAnswer(gw::http::TIdHTTPResponseInfo& AResponseInfo, std::string AText);

// Sets status AStatus (with its standard reason phrase) and AText as the content, and the
// header line "Retry-After: <ARetryAfter>" when ARetryAfter > 0; nothing else, so the answer
// has the shape of the engine's 500 for an error.
void FillStatusAnswer(gw::http::TIdHTTPResponseInfo& AResponseInfo, int AStatus, std::string AText,
                      int ARetryAfter);

}  // namespace gw::gateway

#endif  // GW_GATEWAY_UNANSWER_H_
