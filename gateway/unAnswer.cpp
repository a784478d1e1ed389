#include "gateway/unAnswer.h"

#include <utility>

namespace gw::gateway {

void FillAnswer(gw::http::TIdHTTPResponseInfo& AResponseInfo, std::string AText) {
  AResponseInfo.SetResponseNo(200);
  AResponseInfo.SetResponseText("Processed");
  AResponseInfo.SetCacheControl("no-cache");
  AResponseInfo.CustomHeaders().push_back("Access-Control-Allow-Origin: *");
  AResponseInfo.SetContentText(std::move(AText));
  AResponseInfo.SetContentType(kAnswerContentType);
}

void FillStatusAnswer(gw::http::TIdHTTPResponseInfo& AResponseInfo, int AStatus, std::string AText,
                      int ARetryAfter) {
  AResponseInfo.SetResponseNo(AStatus);
  AResponseInfo.SetContentText(std::move(AText));
  if (ARetryAfter > 0)
    AResponseInfo.CustomHeaders().push_back("Retry-After: " + std::to_string(ARetryAfter));
}

}  // namespace gw::gateway
