// IdCustomHTTPServer: the HTTP server: the request loop that every connection runs, and
// the server classes that bind it to the TCP layer.
//
// For each connection the loop reads one request, parses it into a TIdHTTPRequestInfo,
// answers protocol errors itself (400, 411, 417, 401), calls OnCommandGet for HEAD, GET and
// POST (a handler's error becomes a 500 answer with the error's message), sends what the
// handler left unsent and closes the connection. KeepAlive is off: one request per
// connection.
//
// Limits against clients that take too long or send too much: a request must arrive
// within ReadTimeout (408, or a silent close when none of it came), a send may wait at
// most SendTimeout for a client that does not read (the connection is closed), a body may
// have MaxBodySize bytes (413 before the body is read) and the request line with the
// header MaxHeaderSize bytes (431); connections beyond MaxConnections get 503 from the
// thread that accepted them. Each limit hit is one warning in the major log ("Limit <name> <value>:
// ...") and closes the connection; none reaches OnException.
//
// Threads: settings and events are set on the controlling thread while the server is
// inactive; OnCommandGet and OnException run on connection threads, any number at once.
// Destroying the server deactivates it (see TIdCustomTCPServer).
#ifndef GW_HTTP_IDCUSTOMHTTPSERVER_H_
#define GW_HTTP_IDCUSTOMHTTPSERVER_H_

#include <chrono>
#include <cstdint>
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

// Defaults of the limits on a request (see TIdHTTPServerSettings).
inline constexpr std::chrono::milliseconds kIdDefaultReadTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kIdDefaultSendTimeout = std::chrono::seconds(60);
inline constexpr std::int64_t kIdDefaultMaxBodySize = std::int64_t{64} * 1024 * 1024;
inline constexpr std::int64_t kIdDefaultMaxHeaderSize = std::int64_t{64} * 1024;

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
  // Time a request (request line, header and body) may take to arrive, counted from when
  // the loop starts to read it; 0 or less: no limit.
  std::chrono::milliseconds ReadTimeout = kIdDefaultReadTimeout;
  // Longest a send may wait while the client reads nothing; 0 or less: no limit.
  std::chrono::milliseconds SendTimeout = kIdDefaultSendTimeout;
  // Most bytes of a body; 0 or less: no limit.
  std::int64_t MaxBodySize = kIdDefaultMaxBodySize;
  // Most bytes of the request line and the header lines, line ends and the empty line
  // that ends the header included; 0 or less: no limit.
  std::int64_t MaxHeaderSize = kIdDefaultMaxHeaderSize;
  // Called with the key of each of these limits the loop hits ("ReadTimeout",
  // "SendTimeout", "MaxBodySize", "MaxHeaderSize"), after its log line and before the
  // answer; TIdCustomHTTPServer points it at its OnLimit.
  TIdLimitEvent OnLimit;
};

// The request loop over one connection. Run reads and answers requests until the
// response closes the connection (after the first, with KeepAlive off), then closes the
// connection and returns false. Socket errors ECONNABORTED, ECONNRESET, EPIPE and
// ESHUTDOWN and EIdClosedSocket end it quietly, and so does a limit hit (after its answer
// and its log line); every other error closes the connection and propagates.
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
  // A body declared longer than MaxBodySize is answered 413; false then.
  static bool CheckDeclaredBodySize(const TIdHTTPServerSettings& ASettings,
                                    const TIdHTTPRequestInfo& ARequest,
                                    TIdHTTPResponseInfo& AResponse);
  // Reads the body; false when an answer has been written instead and the request ends.
  static bool ReadBody(TIdIOHandler& AConnection, const TIdHTTPServerSettings& ASettings,
                       const std::string& AMediaType, TIdHTTPRequestInfo& ARequest,
                       TIdHTTPResponseInfo& AResponse);
  // A chunked body; false when it passed MaxBodySize and has been answered 413.
  static bool ReadChunkedBody(TIdIOHandler& AConnection, const TIdHTTPServerSettings& ASettings,
                              TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse);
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

  [[nodiscard]] const TIdHTTPServerSettings& Settings() const noexcept { return FSettings; }
  // The limits of TIdHTTPServerSettings; set them while inactive.
  void SetReadTimeout(std::chrono::milliseconds AValue) noexcept { FSettings.ReadTimeout = AValue; }
  [[nodiscard]] std::chrono::milliseconds ReadTimeout() const noexcept {
    return FSettings.ReadTimeout;
  }
  void SetSendTimeout(std::chrono::milliseconds AValue) noexcept {
    FSettings.SendTimeout = AValue;
    SetAcceptedSendTimeout(AValue);
  }
  [[nodiscard]] std::chrono::milliseconds SendTimeout() const noexcept {
    return FSettings.SendTimeout;
  }
  void SetMaxBodySize(std::int64_t AValue) noexcept { FSettings.MaxBodySize = AValue; }
  [[nodiscard]] std::int64_t MaxBodySize() const noexcept { return FSettings.MaxBodySize; }
  void SetMaxHeaderSize(std::int64_t AValue) noexcept { FSettings.MaxHeaderSize = AValue; }
  [[nodiscard]] std::int64_t MaxHeaderSize() const noexcept { return FSettings.MaxHeaderSize; }

  // Test hook: the clock the responses take their Date from (empty: the system clock).
  void TEST_SetClock(TIdClock AClock) { FClock = std::move(AClock); }

 private:
  TIdHTTPServerSettings FSettings;
  TIdClock FClock;
};

class TIdHTTPServer final : public TIdCustomHTTPServer {};

}  // namespace gw::http

#endif  // GW_HTTP_IDCUSTOMHTTPSERVER_H_
