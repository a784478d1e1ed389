#include "http/IdCustomHTTPServer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "http/IdGlobal.h"
#include "http/IdHeaderList.h"
#include "http/IdURI.h"

namespace gw::http {
namespace {

using gw::common::SameTextAscii;
using gw::common::TrimBlanks;

constexpr std::string_view kFormMediaType = "application/x-www-form-urlencoded";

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

}  // namespace

bool TIdHTTPRequestLoop::Run(TIdContext& AContext, const TIdHTTPServerSettings& ASettings,
                             const TIdHTTPCommandEvent& AOnCommandGet, const TIdClock& AClock) {
  TIdIOHandler& connection = AContext.Connection();
  try {
    while (ServeOne(AContext, ASettings, AOnCommandGet, AClock)) {
    }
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
  const std::string line = connection.ReadLn();
  const std::size_t lastBlank = line.rfind(' ');
  if (lastBlank == std::string::npos) throw EIdHTTPErrorParsingCommand("Error in parsing command.");

  TIdHTTPRequestInfo request;
  TIdHTTPResponseInfo response(connection, request, AClock);
  response.SetServerSoftware(std::string(TrimBlanks(ASettings.ServerSoftware)));
  connection.SetMaxCapturedLines(ASettings.MaximumHeaderLineCount);

  request.FVersion = line.substr(lastBlank + 1);
  ParseVersion(request.FVersion, request.FVersionMajor, request.FVersionMinor);
  const std::string_view command = std::string_view(line).substr(0, lastBlank);

  connection.Capture(request.FRawHeaders);
  request.ProcessHeaders();

  const bool keepAlive =
      ASettings.KeepAlive &&
      (SameTextAscii(request.FConnection, "keep-alive") ||
       (request.IsVersionAtLeast(1, 1) && !SameTextAscii(request.FConnection, "close")));
  response.SetCloseConnection(!keepAlive);

  const std::size_t firstBlank = command.find(' ');
  std::string method = gw::common::UpperCaseAscii(command.substr(0, firstBlank));
  const std::string target(firstBlank == std::string_view::npos ? std::string_view()
                                                                : command.substr(firstBlank + 1));
  if (method == "POST") {
    std::string override = request.FMethodOverride;
    if (override.empty()) override = IdHeaderValue(request.FRawHeaders, "X-HTTP-Method");
    if (override.empty()) override = IdHeaderValue(request.FRawHeaders, "X-METHOD-OVERRIDE");
    if (!override.empty()) method = gw::common::UpperCaseAscii(override);
  }
  request.FRawHTTPCommand = line;
  request.FRemoteIP = AContext.RemoteIP();
  request.FCommand = std::move(method);
  request.FCommandType = CommandTypeOf(request.FCommand);

  const std::size_t question = target.find('?');
  request.FQueryParams = question == std::string::npos ? "" : target.substr(question + 1);
  request.FURI = target.substr(0, question);
  if (request.FURI == "*") {
    request.FDocument = "*";
  } else {
    const TIdURI uri(request.FURI);
    request.FDocument = TIdURI::URLDecode(uri.Path()) + TIdURI::URLDecode(uri.Document());
    if (request.FHost.empty()) request.FHost = uri.Host();
  }

  if (request.IsVersionAtLeast(1, 1)) {
    if (request.FHost.empty()) {
      AnswerAndClose(response, 400);
      return false;
    }
    if (connection.InputBufferIsEmpty() &&
        IdHeaderIndexOfName(request.FRawHeaders, "Expect") >= 0) {
      if (!SameTextAscii(IdHeaderValue(request.FRawHeaders, "Expect"), "100-continue")) {
        AnswerAndClose(response, 417);
        return false;
      }
      connection.Write(
          IndyTextEncoding_ASCII()->GetBytes(request.FVersion + " 100 Continue\r\n\r\n"));
    }
  }

  const std::string mediaType(
      TrimBlanks(std::string_view(request.FContentType).substr(0, request.FContentType.find(';'))));
  if (!ReadBody(connection, request, response)) return false;

  if (request.FPostStream && SameTextAscii(mediaType, kFormMediaType)) {
    request.FFormParams = IndyTextEncoding_8Bit()->GetString(*request.FPostStream);
    request.FPostStream.reset();
  }
  request.FUnparsedParams = request.FFormParams;
  if (!request.FQueryParams.empty()) {
    if (request.FUnparsedParams.empty())
      request.FUnparsedParams = request.FQueryParams;
    else
      request.FUnparsedParams += "&" + request.FQueryParams;
  }
  if (ASettings.ParseParams) DecodeParams(request, mediaType);
  DecodeCookies(request);

  try {
    DecodeAuthorization(request);
    switch (request.FCommandType) {
      case THTTPCommandType::hcHEAD:
      case THTTPCommandType::hcGET:
      case THTTPCommandType::hcPOST:
        if (AOnCommandGet) AOnCommandGet(AContext, request, response);
        break;
      default:
        // No handler for the other methods: the answer stays 200 "OK" without content.
        break;
    }
  } catch (const EIdSocketError&) {
    throw;
  } catch (const EIdHTTPUnsupportedAuthorisationScheme& e) {
    response.SetResponseNo(401);
    response.SetContentText(e.Message());
    const auto isBasic = [](const std::string& AChallenge) {
      return SameTextAscii(std::string_view(AChallenge).substr(0, AChallenge.find(' ')), "Basic");
    };
    auto& challenges = response.WWWAuthenticate();
    if (std::none_of(challenges.begin(), challenges.end(), isBasic)) challenges.push_back("Basic");
  } catch (const std::exception& e) {
    response.SetResponseNo(500);
    response.SetContentText(e.what());
  }

  const bool content = !response.ContentText().empty() || response.ContentStream() != nullptr;
  if (content)
    response.WriteContent();  // writes the header first when it has not been written
  else if (!response.HeaderHasBeenWritten())
    response.WriteHeader();
  return !response.CloseConnection();
}

bool TIdHTTPRequestLoop::ReadBody(TIdIOHandler& AConnection, TIdHTTPRequestInfo& ARequest,
                                  TIdHTTPResponseInfo& AResponse) {
  const std::string& coding = ARequest.FTransferEncoding;
  if (!coding.empty() && !SameTextAscii(coding, "identity")) {
    if (gw::common::LowerCaseAscii(coding).find("chunked") == std::string::npos) {
      AnswerAndClose(AResponse, 400);
      return false;
    }
    std::string body;
    for (;;) {
      const std::int64_t size = ChunkSizeOf(AConnection.ReadLn());
      if (size == 0) break;
      AConnection.ReadBytes(body, size);
      (void)AConnection.ReadLn();  // the line end after the chunk's data
    }
    while (!AConnection.ReadLn().empty()) {
      // trailer lines are dropped
    }
    ARequest.FPostStream = std::move(body);
    return true;
  }
  if (ARequest.HasContentLength()) {
    std::string body;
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

void TIdHTTPRequestLoop::DecodeParams(TIdHTTPRequestInfo& ARequest, const std::string& AMediaType) {
  const std::string& source =
      SameTextAscii(AMediaType, kFormMediaType) ? ARequest.FUnparsedParams : ARequest.FQueryParams;
  ARequest.FParams.clear();
  const TIdTextEncoding encoding = EncodingOfCharset(ARequest.FCharSet);
  const auto decode = [&encoding](std::string_view APiece) {
    return TIdURI::URLDecode(gw::common::ReplaceAll(APiece, "+", " "), encoding.get());
  };
  const std::string_view text = source;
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

TIdCustomHTTPServer::TIdCustomHTTPServer() {
  SetConnectionRoutine([this](TIdContext& AContext) {
    return TIdHTTPRequestLoop::Run(AContext, FSettings, OnCommandGet, FClock);
  });
}

TIdCustomHTTPServer::~TIdCustomHTTPServer() { Deactivate(); }

}  // namespace gw::http
