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
  // One request; returns true when the connection stays open for another.
  static bool ServeOne(TIdContext& AContext, const TIdHTTPServerSettings& ASettings,
                       const TIdHTTPCommandEvent& AOnCommandGet, const TIdClock& AClock);
  // Reads the body; false when an answer has been written instead and the request ends.
  static bool ReadBody(TIdIOHandler& AConnection, TIdHTTPRequestInfo& ARequest,
                       TIdHTTPResponseInfo& AResponse);
  static void DecodeParams(TIdHTTPRequestInfo& ARequest, const std::string& AMediaType);
  static void DecodeAuthorization(TIdHTTPRequestInfo& ARequest);
  static void DecodeCookies(TIdHTTPRequestInfo& ARequest);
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
