// IdCustomHTTPServer: the HTTP server: the request loop that every connection runs, and
// the server classes that bind it to the TCP layer.
//
// For each connection the loop reads one request, parses it into a TIdHTTPRequestInfo,
// answers protocol errors itself (400, 411, 417, 401), calls OnCommandGet for HEAD, GET and
// POST (a handler's error becomes a 500 answer with the error's message), sends what the
// handler left unsent and closes the connection. KeepAlive is off: one request per
// connection.
//
// Threads: settings and events are set on the controlling thread while the server is
// inactive; OnCommandGet and OnException run on connection threads, any number at once.
// Destroying the server deactivates it (see TIdCustomTCPServer).
#ifndef GW_HTTP_IDCUSTOMHTTPSERVER_H_
#define GW_HTTP_IDCUSTOMHTTPSERVER_H_

#include <functional>
#include <string>

#include "http/IdException.h"
#include "http/IdHTTPRequestInfo.h"
#include "http/IdHTTPResponseInfo.h"
#include "http/IdTCPServer.h"

namespace gw::http {

// A request line without a blank: "Error in parsing command."
GW_HTTP_EXCEPTION(EIdHTTPErrorParsingCommand, EIdException);
// An "Authorization" scheme other than Basic: "Unsupported authorization scheme."
GW_HTTP_EXCEPTION(EIdHTTPUnsupportedAuthorisationScheme, EIdException);

using TIdHTTPCommandEvent =
    std::function<void(TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)>;

// Settings of the request loop, with the defaults the gateway runs with.
struct TIdHTTPServerSettings {
  // false: every response closes the connection.
  bool KeepAlive = false;
  // true: Params is filled.
  bool ParseParams = true;
  // Header lines beyond this many (plus one) end the connection without an answer.
  int MaximumHeaderLineCount = 1024;
  // Value of the "Server" header; empty sends none.
  std::string ServerSoftware;
};

// The request loop over one connection. Run reads and answers requests until the
// response closes the connection (after the first, with KeepAlive off), then closes the
// connection and returns false. Socket errors ECONNABORTED, ECONNRESET, EPIPE and
// ESHUTDOWN and EIdClosedSocket end it quietly; every other error closes the connection
// and propagates.
class TIdHTTPRequestLoop {
 public:
  static bool Run(TIdContext& AContext, const TIdHTTPServerSettings& ASettings,
                  const TIdHTTPCommandEvent& AOnCommandGet, const TIdClock& AClock);

 private:
  // One request; returns true when the connection stays open for another. A flat run of
  // the steps below, in this order.
  static bool ServeOne(TIdContext& AContext, const TIdHTTPServerSettings& ASettings,
                       const TIdHTTPCommandEvent& AOnCommandGet, const TIdClock& AClock);
  // The version (the request line after its last blank), then the header lines.
  static void ReadHeaders(TIdIOHandler& AConnection, std::string AVersion,
                          TIdHTTPRequestInfo& ARequest);
  // The request line as read, the method (after a POST override) and the peer's address.
  static void SetCommand(const TIdContext& AContext, std::string ALine, std::string AMethod,
                         TIdHTTPRequestInfo& ARequest);
  // URI, Document and QueryParams from the target; the host of an absolute target when
  // the request has no "Host".
  static void SetTarget(const std::string& ATarget, TIdHTTPRequestInfo& ARequest);
  // Reads the body; false when an answer has been written instead and the request ends.
  static bool ReadBody(TIdIOHandler& AConnection, TIdHTTPRequestInfo& ARequest,
                       TIdHTTPResponseInfo& AResponse);
  // FormParams (from a form body), UnparsedParams, Params (when AParseParams) and Cookies.
  static void SetParams(bool AParseParams, const std::string& AMediaType,
                        TIdHTTPRequestInfo& ARequest);
  static void DecodeParams(TIdHTTPRequestInfo& ARequest, const std::string& AMediaType);
  static void DecodeAuthorization(TIdHTTPRequestInfo& ARequest);
  static void DecodeCookies(TIdHTTPRequestInfo& ARequest);
  // The credentials, then AOnCommandGet for HEAD, GET and POST; an unsupported
  // authorization scheme becomes the 401 answer and any other error (socket errors
  // excepted) the 500 answer.
  static void CallHandler(TIdContext& AContext, const TIdHTTPCommandEvent& AOnCommandGet,
                          TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse);
};

class TIdCustomHTTPServer : public TIdCustomTCPServer {
 public:
  using TCommandEvent = TIdHTTPCommandEvent;

  TIdCustomHTTPServer();
  ~TIdCustomHTTPServer() override;

  // Called for HEAD, GET and POST requests.
  TCommandEvent OnCommandGet;

  [[nodiscard]] TIdHTTPServerSettings& Settings() noexcept { return FSettings; }

  // Test hook: the clock the responses take their Date from (empty: the system clock).
  void TEST_SetClock(TIdClock AClock) { FClock = std::move(AClock); }

 private:
  TIdHTTPServerSettings FSettings;
  TIdClock FClock;
};

class TIdHTTPServer final : public TIdCustomHTTPServer {};

}  // namespace gw::http

#endif  // GW_HTTP_IDCUSTOMHTTPSERVER_H_
