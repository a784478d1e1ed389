/*
 * Feeds a byte string through the real request loop over an in-memory transport and gathers the
 * outcome. The wrapped handler records that it ran, and any escaping exception is turned into
 * text.
 */
#include "http/IdHTTPRequestParser.h"

#include "common/cuExceptions.h"

namespace gw::http {

TIdHTTPParseResult ParseHTTPRequest(std::string_view ARequest,
                                    const TIdHTTPCommandEvent& AOnCommandGet,
                                    const TIdClock& AClock) {
  TIdHTTPParseResult result;
  auto transport = std::make_unique<TIdMemoryTransport>(std::string(ARequest));
  // The reference stays valid after the move because the context's IO handler owns the transport
  // until the function returns.
  const TIdMemoryTransport& memory = *transport;
  TIdContext context(std::make_unique<TIdIOHandler>(std::move(transport)), nullptr, "127.0.0.1");
  const TIdHTTPCommandEvent handler = [&](TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                                          TIdHTTPResponseInfo& AResponseInfo) {
    result.HandlerCalled = true;
    if (AOnCommandGet) AOnCommandGet(AContext, ARequestInfo, AResponseInfo);
  };
  const TIdHTTPServerSettings settings;
  try {
    TIdHTTPRequestLoop::Run(context, settings, handler, AClock);
  } catch (const std::exception& e) {
    result.ErrorClass = gw::common::ExceptionClassName(e);
    result.ErrorMessage = e.what();
  } catch (...) {
    result.ErrorClass = "?";
  }
  // Read after the catch, so bytes the loop wrote before failing are still returned.
  result.Response = memory.Output();
  return result;
}

}  // namespace gw::http
