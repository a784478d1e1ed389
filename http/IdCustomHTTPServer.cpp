#include "http/IdCustomHTTPServer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "common/cuLog.h"
#include "http/IdGlobal.h"
#include "http/IdHeaderList.h"
#include "http/IdURI.h"

namespace gw::http {
namespace {

using gw::common::Format;
using gw::common::SameTextAscii;
using gw::common::TrimBlanks;

constexpr std::string_view kFormMediaType = "application/x-www-form-urlencoded";

// The body of the answer to a connection beyond MaxConnections.
constexpr std::string_view kTooManyConnections = "Too many connections; try again shortly.";

// One warning line for a limit hit, then the settings' OnLimit with the limit's key; a log
// that cannot be written or a failing handler does not change the answer.
void LogLimit(const TIdHTTPServerSettings& ASettings, std::string_view AKey,
              const std::string& AText) noexcept {
  try {
    gw::common::WriteLogWarning(AText);
  } catch (...) {
  }
  try {
    if (ASettings.OnLimit) ASettings.OnLimit(AKey);
  } catch (...) {
  }
}

// A time in seconds as a log line names it: "60 s", "1.5 s", "0.25 s".
std::string SecondsText(std::chrono::milliseconds ATime) {
  std::string text = Format("%.3f", static_cast<double>(ATime.count()) / 1000.0);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + " s";
}

// ABytes as byte-per-character text; bytes below 128 are their own characters, so a body
// of them is taken over as it is.
std::string BytesAsText(std::string&& ABytes) {
  if (IsSevenBit(ABytes)) return std::move(ABytes);
  return IndyTextEncoding_8Bit()->GetString(ABytes);
}

// The errors of a peer that went away or of a connection that this side shut down.
bool IsQuietSocketError(int AErrorCode) {
  return AErrorCode == ECONNABORTED || AErrorCode == ECONNRESET || AErrorCode == EPIPE ||
         AErrorCode == ESHUTDOWN;
}

// A decimal int after trimming, with an optional sign; -1 for anything else.
int IntOrMinusOne(std::string_view AText) {
  AText = TrimBlanks(AText);
  if (!AText.empty() && AText.front() == '+') AText.remove_prefix(1);
  int value = -1;
  const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), value);
  if (AText.empty() || error != std::errc() || end != AText.data() + AText.size()) return -1;
  return value;
}

// "HTTP/1.1": the part after the first "/", split at its first ".".
void ParseVersion(std::string_view AVersion, int& AMajor, int& AMinor) {
  const std::size_t slash = AVersion.find('/');
  const std::string_view numbers =
      slash == std::string_view::npos ? std::string_view() : AVersion.substr(slash + 1);
  const std::size_t dot = numbers.find('.');
  AMajor = IntOrMinusOne(numbers.substr(0, dot));
  AMinor = dot == std::string_view::npos ? -1 : IntOrMinusOne(numbers.substr(dot + 1));
}

// A chunk size: hexadecimal digits after trimming; 0 when the text is anything else or
// does not fit a signed 64-bit number.
std::int64_t ChunkSizeOf(std::string_view ALine) {
  ALine = TrimBlanks(ALine.substr(0, ALine.find(';')));
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(ALine.data(), ALine.data() + ALine.size(), value, 16);
  if (ALine.empty() || ALine.front() == '-' || error != std::errc() ||
      end != ALine.data() + ALine.size())
    return 0;
  return value;
}

std::string Base64Decode(std::string_view AText) {
  std::string bytes;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : AText) {
    int value;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= 'a' && c <= 'z')
      value = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      value = c - '0' + 52;
    else if (c == '+')
      value = 62;
    else if (c == '/')
      value = 63;
    else if (c == '=')
      break;
    else
      continue;  // blanks and stray characters carry no bits
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return bytes;
}

// Writes the header of an answer the engine gives on its own: the status, no body, and
// the connection closed afterwards.
void AnswerAndClose(TIdHTTPResponseInfo& AResponse, int AResponseNo) {
  AResponse.SetResponseNo(AResponseNo);
  AResponse.SetCloseConnection(true);
  AResponse.WriteHeader();
}

// The same for a request whose records do not exist (it was not read to its end). A
// client that is gone by now is not told.
void AnswerUnreadRequest(TIdIOHandler& AConnection, const TIdHTTPServerSettings& ASettings,
                         const TIdClock& AClock, int AResponseNo) noexcept {
  try {
    const TIdHTTPRequestInfo request;
    TIdHTTPResponseInfo response(AConnection, request, AClock);
    response.SetServerSoftware(std::string(TrimBlanks(ASettings.ServerSoftware)));
    AnswerAndClose(response, AResponseNo);
  } catch (...) {
  }
}

// A request that did not arrive within ReadTimeout: 408 when some of it came, else the
// connection just closes.
void AnswerReadTimeout(TIdContext& AContext, const TIdHTTPServerSettings& ASettings,
                       const TIdClock& AClock) {
  const std::string limit = "Limit ReadTimeout " + SecondsText(ASettings.ReadTimeout) + ": ";
  if (!AContext.Connection().InputSinceDeadlineSet()) {
    LogLimit(ASettings, "ReadTimeout",
             limit + "no request from " + AContext.RemoteIP() + ", connection closed");
    return;
  }
  LogLimit(ASettings, "ReadTimeout",
           limit + "408 for a request not received in time from " + AContext.RemoteIP());
  AnswerUnreadRequest(AContext.Connection(), ASettings, AClock, 408);
}

// A request line and header beyond MaxHeaderSize: 431.
void AnswerHeaderTooLarge(TIdContext& AContext, const TIdHTTPServerSettings& ASettings,
                          const TIdClock& AClock) {
  LogLimit(ASettings, "MaxHeaderSize",
           Format("Limit MaxHeaderSize %lld: 431 for a header of more than %lld bytes from %s",
                  static_cast<long long>(ASettings.MaxHeaderSize),
                  static_cast<long long>(ASettings.MaxHeaderSize), AContext.RemoteIP().c_str()));
  AnswerUnreadRequest(AContext.Connection(), ASettings, AClock, 431);
}

// A body beyond MaxBodySize: 413 (only the header; the body is not read).
void AnswerBodyTooLarge(const TIdHTTPServerSettings& ASettings, TIdHTTPResponseInfo& AResponse,
                        const std::string& ASize, const std::string& ARemoteIP) {
  LogLimit(ASettings, "MaxBodySize",
           Format("Limit MaxBodySize %lld: 413 for a body of %s bytes from %s",
                  static_cast<long long>(ASettings.MaxBodySize), ASize.c_str(), ARemoteIP.c_str()));
  AnswerAndClose(AResponse, 413);
}

// The answer a connection beyond MaxConnections gets at once; fixed, so it has no
// Date (an answer of the 5xx class may leave it out).
std::string ServiceUnavailableAnswer() {
  return "HTTP/1.1 503 " + std::string(ResponseTextOf(503)) +
         "\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(kTooManyConnections.size()) + "\r\nRetry-After: 1\r\n\r\n" +
         std::string(kTooManyConnections);
}

// The request line, "GET /a?b=1 HTTP/1.1": the version after its last blank, and before
// that the method and the target, split at the first blank.
struct TRequestLine {
  std::string Text;
  std::size_t LastBlank = 0;

  [[nodiscard]] std::string_view Command() const {
    return std::string_view(Text).substr(0, LastBlank);
  }
  [[nodiscard]] std::string_view Method() const { return Command().substr(0, Command().find(' ')); }
  [[nodiscard]] std::string Target() const {
    const std::size_t firstBlank = Command().find(' ');
    return std::string(firstBlank == std::string_view::npos ? std::string_view()
                                                            : Command().substr(firstBlank + 1));
  }
  [[nodiscard]] std::string Version() const { return Text.substr(LastBlank + 1); }
};

// From now on, the request must arrive within ReadTimeout, and its request line and
// header lines may have MaxHeaderSize bytes.
void LimitReading(TIdIOHandler& AConnection, const TIdHTTPServerSettings& ASettings) {
  AConnection.SetReadDeadline(
      ASettings.ReadTimeout.count() > 0
          ? TIdDeadline(std::chrono::steady_clock::now() + ASettings.ReadTimeout)
          : std::nullopt);
  AConnection.SetLineBytesLeft(ASettings.MaxHeaderSize > 0
                                   ? static_cast<std::size_t>(ASettings.MaxHeaderSize)
                                   : TIdIOHandler::kNoLimit);
}

// Reads the request line; one without a blank raises EIdHTTPErrorParsingCommand.
TRequestLine ReadRequestLine(TIdIOHandler& AConnection) {
  TRequestLine line{AConnection.ReadLn()};
  line.LastBlank = line.Text.rfind(' ');
  if (line.LastBlank == std::string::npos)
    throw EIdHTTPErrorParsingCommand("Error in parsing command.");
  return line;
}

// With KeepAlive on, a request keeps the connection open when it asks for "keep-alive",
// or is HTTP/1.1 or later and does not ask for "close".
bool KeepsAlive(const TIdHTTPServerSettings& ASettings, const TIdHTTPRequestInfo& ARequest) {
  return ASettings.KeepAlive &&
         (SameTextAscii(ARequest.Connection(), "keep-alive") ||
          (ARequest.IsVersionAtLeast(1, 1) && !SameTextAscii(ARequest.Connection(), "close")));
}

// The method in upper case. A POST stands for the method named by the first of
// "X-HTTP-Method-Override", "X-HTTP-Method" and "X-METHOD-OVERRIDE" that is not empty.
std::string MethodOf(std::string_view AMethod, const TIdHTTPRequestInfo& ARequest) {
  std::string method = gw::common::UpperCaseAscii(AMethod);
  if (method != "POST") return method;
  std::string override = ARequest.MethodOverride();
  if (override.empty()) override = IdHeaderValue(ARequest.RawHeaders(), "X-HTTP-Method");
  if (override.empty()) override = IdHeaderValue(ARequest.RawHeaders(), "X-METHOD-OVERRIDE");
  return override.empty() ? method : gw::common::UpperCaseAscii(override);
}

// HTTP/1.1 and later: a request without a host is answered 400. False when the request
// has been answered and ends here.
bool CheckHost(const TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse) {
  if (!ARequest.IsVersionAtLeast(1, 1) || !ARequest.Host().empty()) return true;
  AnswerAndClose(AResponse, 400);
  return false;
}

// HTTP/1.1 and later: "Expect: 100-continue" before any of the body has come is answered
// "100 Continue" at once, any other expectation 417. False when the request has been
// answered and ends here.
bool CheckExpect(TIdIOHandler& AConnection, const TIdHTTPRequestInfo& ARequest,
                 TIdHTTPResponseInfo& AResponse) {
  if (!ARequest.IsVersionAtLeast(1, 1) || !AConnection.InputBufferIsEmpty() ||
      IdHeaderIndexOfName(ARequest.RawHeaders(), "Expect") < 0)
    return true;
  if (!SameTextAscii(IdHeaderValue(ARequest.RawHeaders(), "Expect"), "100-continue")) {
    AnswerAndClose(AResponse, 417);
    return false;
  }
  AConnection.Write(
      IndyTextEncoding_ASCII()->GetBytes(ARequest.Version() + " 100 Continue\r\n\r\n"));
  return true;
}

// The media type of a Content-Type value, without its parameters.
std::string MediaTypeOf(std::string_view AContentType) {
  return std::string(TrimBlanks(AContentType.substr(0, AContentType.find(';'))));
}

// The 401 answer to an "Authorization" scheme other than Basic: the error's message as
// the body, and a Basic challenge unless the handler had put one there already.
void AnswerUnsupportedScheme(TIdHTTPResponseInfo& AResponse, const std::string& AMessage) {
  AResponse.SetResponseNo(401);
  AResponse.SetContentText(AMessage);
  const auto isBasic = [](const std::string& AChallenge) {
    return SameTextAscii(std::string_view(AChallenge).substr(0, AChallenge.find(' ')), "Basic");
  };
  auto& challenges = AResponse.WWWAuthenticate();
  if (std::none_of(challenges.begin(), challenges.end(), isBasic)) challenges.push_back("Basic");
}

// Sends what the handler left unsent: the body (after the header when that has not gone
// yet), or else the header alone. True when the connection stays open.
bool Finish(TIdHTTPResponseInfo& AResponse) {
  const bool content = !AResponse.ContentText().empty() || AResponse.ContentStream() != nullptr;
  if (content)
    AResponse.WriteContent();  // writes the header first when it has not been written
  else if (!AResponse.HeaderHasBeenWritten())
    AResponse.WriteHeader();
  return !AResponse.CloseConnection();
}

}  // namespace

bool TIdHTTPRequestLoop::Run(TIdContext& AContext, const TIdHTTPServerSettings& ASettings,
                             const TIdHTTPCommandEvent& AOnCommandGet, const TIdClock& AClock) {
  TIdIOHandler& connection = AContext.Connection();
  try {
    while (ServeOne(AContext, ASettings, AOnCommandGet, AClock)) {
    }
  } catch (const EIdSendTimeout&) {
    LogLimit(ASettings, "SendTimeout",
             "Limit SendTimeout " + SecondsText(ASettings.SendTimeout) + ": the client at " +
                 AContext.RemoteIP() + " stopped reading, connection closed");
    connection.Close();
    return false;
  } catch (const EIdReadTimeout&) {
    AnswerReadTimeout(AContext, ASettings, AClock);
    connection.Close();
    return false;
  } catch (const EIdLineBytesExceeded&) {
    AnswerHeaderTooLarge(AContext, ASettings, AClock);
    connection.Close();
    return false;
  } catch (const EIdSocketError& e) {
    connection.Close();
    if (IsQuietSocketError(e.LastError())) return false;
    throw;
  } catch (const EIdClosedSocket&) {
    connection.Close();
    return false;
  } catch (...) {
    connection.Close();
    throw;
  }
  connection.Close();
  return false;
}

bool TIdHTTPRequestLoop::ServeOne(TIdContext& AContext, const TIdHTTPServerSettings& ASettings,
                                  const TIdHTTPCommandEvent& AOnCommandGet,
                                  const TIdClock& AClock) {
  TIdIOHandler& connection = AContext.Connection();
  LimitReading(connection, ASettings);
  const TRequestLine line = ReadRequestLine(connection);

  TIdHTTPRequestInfo request;
  TIdHTTPResponseInfo response(connection, request, AClock);
  response.SetServerSoftware(std::string(TrimBlanks(ASettings.ServerSoftware)));
  connection.SetMaxCapturedLines(ASettings.MaximumHeaderLineCount);
  ReadHeaders(connection, line.Version(), request);
  connection.SetLineBytesLeft(TIdIOHandler::kNoLimit);
  response.SetCloseConnection(!KeepsAlive(ASettings, request));

  SetCommand(AContext, line.Text, MethodOf(line.Method(), request), request);
  SetTarget(line.Target(), request);
  if (!CheckHost(request, response)) return false;
  if (!CheckDeclaredBodySize(ASettings, request, response)) return false;
  if (!CheckExpect(connection, request, response)) return false;

  const std::string mediaType = MediaTypeOf(request.ContentType());
  if (!ReadBody(connection, ASettings, mediaType, request, response)) return false;
  connection.SetReadDeadline(std::nullopt);
  SetParams(ASettings.ParseParams, mediaType, request);

  CallHandler(AContext, AOnCommandGet, request, response);
  return Finish(response);
}

void TIdHTTPRequestLoop::ReadHeaders(TIdIOHandler& AConnection, std::string AVersion,
                                     TIdHTTPRequestInfo& ARequest) {
  ARequest.FVersion = std::move(AVersion);
  ParseVersion(ARequest.FVersion, ARequest.FVersionMajor, ARequest.FVersionMinor);
  AConnection.Capture(ARequest.FRawHeaders);
  ARequest.ProcessHeaders();
}

void TIdHTTPRequestLoop::SetCommand(const TIdContext& AContext, std::string ALine,
                                    std::string AMethod, TIdHTTPRequestInfo& ARequest) {
  ARequest.FRawHTTPCommand = std::move(ALine);
  ARequest.FRemoteIP = AContext.RemoteIP();
  ARequest.FCommand = std::move(AMethod);
  ARequest.FCommandType = CommandTypeOf(ARequest.FCommand);
}

void TIdHTTPRequestLoop::SetTarget(const std::string& ATarget, TIdHTTPRequestInfo& ARequest) {
  const std::size_t question = ATarget.find('?');
  ARequest.FQueryParams = question == std::string::npos ? "" : ATarget.substr(question + 1);
  ARequest.FURI = ATarget.substr(0, question);
  if (ARequest.FURI == "*") {
    ARequest.FDocument = "*";
    return;
  }
  const TIdURI uri(ARequest.FURI);
  ARequest.FDocument = TIdURI::URLDecode(uri.Path()) + TIdURI::URLDecode(uri.Document());
  if (ARequest.FHost.empty()) ARequest.FHost = uri.Host();
}

bool TIdHTTPRequestLoop::CheckDeclaredBodySize(const TIdHTTPServerSettings& ASettings,
                                               const TIdHTTPRequestInfo& ARequest,
                                               TIdHTTPResponseInfo& AResponse) {
  // A transfer coding other than identity makes the body's length its own.
  const std::string& coding = ARequest.FTransferEncoding;
  if (ASettings.MaxBodySize <= 0 || (!coding.empty() && !SameTextAscii(coding, "identity")) ||
      ARequest.FContentLength <= ASettings.MaxBodySize)
    return true;
  AnswerBodyTooLarge(ASettings, AResponse, std::to_string(ARequest.FContentLength),
                     ARequest.FRemoteIP);
  return false;
}

bool TIdHTTPRequestLoop::ReadBody(TIdIOHandler& AConnection, const TIdHTTPServerSettings& ASettings,
                                  const std::string& AMediaType, TIdHTTPRequestInfo& ARequest,
                                  TIdHTTPResponseInfo& AResponse) {
  const std::int64_t maxBodySize = ASettings.MaxBodySize;
  const std::string& coding = ARequest.FTransferEncoding;
  if (!coding.empty() && !SameTextAscii(coding, "identity")) {
    if (gw::common::LowerCaseAscii(coding).find("chunked") == std::string::npos) {
      AnswerAndClose(AResponse, 400);
      return false;
    }
    return ReadChunkedBody(AConnection, ASettings, ARequest, AResponse);
  }
  if (ARequest.HasContentLength()) {
    std::string body;
    // A length within the limit is allocated at once; a form body gets room for the
    // query that SetParams appends to it, so it never moves in memory.
    if (maxBodySize > 0) {
      const bool form = SameTextAscii(AMediaType, kFormMediaType);
      body.reserve(static_cast<std::size_t>(ARequest.FContentLength) +
                   (form ? ARequest.FQueryParams.size() + 1 : 0));
    }
    AConnection.ReadBytes(body, ARequest.FContentLength);
    ARequest.FPostStream = std::move(body);
    return true;
  }
  if (ARequest.FCommandType == THTTPCommandType::hcPOST ||
      ARequest.FCommandType == THTTPCommandType::hcPUT) {
    if (AConnection.InputBufferIsEmpty()) AConnection.CheckForDataOnSource(1);
    if (!AConnection.InputBufferIsEmpty()) {
      AnswerAndClose(AResponse, 411);
      return false;
    }
  }
  return true;
}

bool TIdHTTPRequestLoop::ReadChunkedBody(TIdIOHandler& AConnection,
                                         const TIdHTTPServerSettings& ASettings,
                                         TIdHTTPRequestInfo& ARequest,
                                         TIdHTTPResponseInfo& AResponse) {
  const std::int64_t maxBodySize = ASettings.MaxBodySize;
  std::string body;
  for (;;) {
    const std::int64_t size = ChunkSizeOf(AConnection.ReadLn());
    if (size == 0) break;
    const auto total = static_cast<std::int64_t>(body.size());
    if (maxBodySize > 0 && size > maxBodySize - total) {
      AnswerBodyTooLarge(ASettings, AResponse, "more than " + std::to_string(maxBodySize),
                         ARequest.FRemoteIP);
      return false;
    }
    AConnection.ReadBytes(body, size);
    (void)AConnection.ReadLn();  // the line end after the chunk's data
  }
  while (!AConnection.ReadLn().empty()) {
    // trailer lines are dropped
  }
  ARequest.FPostStream = std::move(body);
  return true;
}

void TIdHTTPRequestLoop::SetParams(bool AParseParams, const std::string& AMediaType,
                                   TIdHTTPRequestInfo& ARequest) {
  // A form body becomes the start of UnparsedParams, and FormParams is that start: the
  // text is held once.
  if (ARequest.FPostStream && SameTextAscii(AMediaType, kFormMediaType)) {
    ARequest.FUnparsedParams = BytesAsText(std::move(*ARequest.FPostStream));
    ARequest.FPostStream.reset();
  }
  ARequest.FFormParamsLength = ARequest.FUnparsedParams.size();
  if (!ARequest.FQueryParams.empty()) {
    if (!ARequest.FUnparsedParams.empty()) ARequest.FUnparsedParams += '&';
    ARequest.FUnparsedParams += ARequest.FQueryParams;
  }
  if (AParseParams) DecodeParams(ARequest, AMediaType);
  DecodeCookies(ARequest);
}

void TIdHTTPRequestLoop::DecodeParams(TIdHTTPRequestInfo& ARequest, const std::string& AMediaType) {
  const std::string& source =
      SameTextAscii(AMediaType, kFormMediaType) ? ARequest.FUnparsedParams : ARequest.FQueryParams;
  ARequest.FParams.clear();
  const TIdTextEncoding encoding = EncodingOfCharset(ARequest.FCharSet);
  const auto decode = [&encoding](std::string_view APiece) {
    return TIdURI::URLDecodeParam(APiece, encoding.get());
  };
  const std::string_view text = source;
  ARequest.FParams.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '&')) + 1);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) {
      ARequest.FParams.push_back(decode(text.substr(start)));
      break;
    }
    // Two adjacent "&" give an empty entry; a trailing "&" gives none.
    ARequest.FParams.push_back(decode(text.substr(start, amp - start)));
    start = amp + 1;
  }
}

void TIdHTTPRequestLoop::DecodeAuthorization(TIdHTTPRequestInfo& ARequest) {
  const std::string authorization = IdHeaderValue(ARequest.FRawHeaders, "Authorization");
  if (authorization.empty()) return;
  const std::size_t blank = authorization.find(' ');
  const std::string_view scheme = std::string_view(authorization).substr(0, blank);
  if (!SameTextAscii(scheme, "Basic"))
    throw EIdHTTPUnsupportedAuthorisationScheme("Unsupported authorization scheme.");
  const std::string credentials = IndyTextEncoding_UTF8()->GetString(
      Base64Decode(blank == std::string::npos ? std::string_view()
                                              : std::string_view(authorization).substr(blank + 1)));
  const std::size_t colon = credentials.find(':');
  ARequest.FAuthUsername = credentials.substr(0, colon);
  ARequest.FAuthPassword = colon == std::string::npos ? "" : credentials.substr(colon + 1);
  ARequest.FAuthExists = true;
}

void TIdHTTPRequestLoop::DecodeCookies(TIdHTTPRequestInfo& ARequest) {
  for (const std::string& line : ARequest.FRawHeaders) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos ||
        !SameTextAscii(std::string_view(line).substr(0, colon), "Cookie"))
      continue;
    std::string_view rest = std::string_view(line).substr(colon + 1);
    while (!rest.empty()) {
      const std::size_t semicolon = rest.find(';');
      const std::string_view piece = TrimBlanks(rest.substr(0, semicolon));
      if (!piece.empty()) ARequest.FCookies.emplace_back(piece);
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
  }
}

void TIdHTTPRequestLoop::CallHandler(TIdContext& AContext, const TIdHTTPCommandEvent& AOnCommandGet,
                                     TIdHTTPRequestInfo& ARequest, TIdHTTPResponseInfo& AResponse) {
  try {
    DecodeAuthorization(ARequest);
    switch (ARequest.FCommandType) {
      case THTTPCommandType::hcHEAD:
      case THTTPCommandType::hcGET:
      case THTTPCommandType::hcPOST:
        if (AOnCommandGet) AOnCommandGet(AContext, ARequest, AResponse);
        break;
      default:
        // No handler for the other methods: the answer stays 200 "OK" without content.
        break;
    }
  } catch (const EIdSocketError&) {
    throw;
  } catch (const EIdHTTPUnsupportedAuthorisationScheme& e) {
    AnswerUnsupportedScheme(AResponse, e.Message());
  } catch (const std::exception& e) {
    AResponse.SetResponseNo(500);
    AResponse.SetContentText(e.what());
  }
}

TIdCustomHTTPServer::TIdCustomHTTPServer() {
  SetRefusalAnswer(ServiceUnavailableAnswer(), "503");
  // The send timeout lives on the listening socket, and every connection inherits it.
  SetAcceptedSendTimeout(FSettings.SendTimeout);
  FSettings.OnLimit = [this](std::string_view ALimit) {
    if (OnLimit) OnLimit(ALimit);
  };
  SetConnectionRoutine([this](TIdContext& AContext) {
    return TIdHTTPRequestLoop::Run(AContext, FSettings, OnCommandGet, FClock);
  });
}

TIdCustomHTTPServer::~TIdCustomHTTPServer() { Deactivate(); }

}  // namespace gw::http
