// IdHTTPRequestParser: the request loop over given bytes, without a network.
//
// ParseHTTPRequest runs exactly the code a server connection runs, over an in-memory
// connection whose peer has sent ARequest and then closed its side. It serves fuzzing and
// tests of the reading rules. Pure apart from calling AOnCommandGet; any thread.
#ifndef GW_HTTP_IDHTTPREQUESTPARSER_H_
#define GW_HTTP_IDHTTPREQUESTPARSER_H_

#include <string>
#include <string_view>

#include "http/IdCustomHTTPServer.h"

namespace gw::http {

struct TIdHTTPParseResult {
  // The bytes the engine wrote back.
  std::string Response;
  // Whether the request reached the handler.
  bool HandlerCalled = false;
  // Class name and message of the error that would reach OnException; empty when none.
  std::string ErrorClass;
  std::string ErrorMessage;
};

// Never throws for any input: an error that escapes the request loop is returned in
// ErrorClass and ErrorMessage (an error that is no std::exception gives ErrorClass "?").
// The peer address is 127.0.0.1.
[[nodiscard]] TIdHTTPParseResult ParseHTTPRequest(std::string_view ARequest,
                                                  const TIdHTTPCommandEvent& AOnCommandGet = {},
                                                  const TIdClock& AClock = {});

}  // namespace gw::http

#endif  // GW_HTTP_IDHTTPREQUESTPARSER_H_
