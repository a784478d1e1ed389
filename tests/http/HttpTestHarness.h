// HttpTestHarness: a TIdHTTPServer on 127.0.0.1 and a free port for the engine's tests,
// and a small blocking client that sends exact bytes.
//
// THttpHarness activates a server whose handler records a snapshot of every request and
// then calls the test's Respond function; OnException calls are recorded as
// "<class>: <message>". Both records may be read from the test thread at any time. A
// configure function given to the constructor sets the server up before it is activated.
#ifndef GW_TESTS_HTTP_HTTPTESTHARNESS_H_
#define GW_TESTS_HTTP_HTTPTESTHARNESS_H_

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/cuExceptions.h"
#include "common/cuHandles.h"
#include "http/IdHTTPServer.h"

namespace gw::http::test {

// The first line of a raw response: "HTTP/1.1 200 OK".
inline std::string StatusLineOf(const std::string& AResponse) {
  return AResponse.substr(0, AResponse.find("\r\n"));
}

// What the handler saw of one request.
struct TRequestSnapshot {
  std::string RawHTTPCommand, Command, Version, URI, Document, QueryParams, FormParams,
      UnparsedParams, Params, RemoteIP, Host, ContentType, CharSet, AuthUsername, AuthPassword,
      Cookies;
  THTTPCommandType CommandType = THTTPCommandType::hcUnknown;
  int VersionMajor = 0, VersionMinor = 0;
  std::optional<std::string> PostStream;
  std::size_t RawHeaderCount = 0;
  bool AuthExists = false;
};

// Entries of a list as "[a][b]", so that empty entries show.
inline std::string JoinEntries(const gw::common::TStringList& AList) {
  std::string text;
  for (const std::string& entry : AList) text += "[" + entry + "]";
  return text;
}

inline TRequestSnapshot SnapshotOf(const TIdHTTPRequestInfo& ARequest) {
  TRequestSnapshot s;
  s.RawHTTPCommand = ARequest.RawHTTPCommand();
  s.Command = ARequest.Command();
  s.Version = ARequest.Version();
  s.URI = ARequest.URI();
  s.Document = ARequest.Document();
  s.QueryParams = ARequest.QueryParams();
  s.FormParams = ARequest.FormParams();
  s.UnparsedParams = ARequest.UnparsedParams();
  s.Params = JoinEntries(ARequest.Params());
  s.RemoteIP = ARequest.RemoteIP();
  s.Host = ARequest.Host();
  s.ContentType = ARequest.ContentType();
  s.CharSet = ARequest.CharSet();
  s.AuthUsername = ARequest.AuthUsername();
  s.AuthPassword = ARequest.AuthPassword();
  s.Cookies = JoinEntries(ARequest.Cookies());
  s.CommandType = ARequest.CommandType();
  s.VersionMajor = ARequest.VersionMajor();
  s.VersionMinor = ARequest.VersionMinor();
  s.PostStream = ARequest.PostStream();
  s.RawHeaderCount = ARequest.RawHeaders().size();
  s.AuthExists = ARequest.AuthExists();
  return s;
}

// A connected client socket on 127.0.0.1. Every wait is bounded (kWaitMs), so a faulty
// server fails the test instead of hanging it.
class TTestClient {
 public:
  static constexpr int kWaitMs = 20000;

  explicit TTestClient(std::uint16_t APort)
      : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!FFd.Valid()) gw::common::RaiseLastOSError();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(APort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FFd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
      gw::common::RaiseLastOSError();
  }

  void Send(std::string_view ABytes) {
    while (!ABytes.empty()) {
      const ssize_t sent = ::send(FFd.Get(), ABytes.data(), ABytes.size(), MSG_NOSIGNAL);
      if (sent < 0) gw::common::RaiseLastOSError();
      ABytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Everything up to the server's end of stream (or a reset).
  std::string ReceiveAll() {
    std::string text;
    while (ReceiveSome(text)) {
    }
    return text;
  }

  // Bytes until AText has been received; what came after it stays for later reads.
  std::string ReceiveUntil(std::string_view AText) {
    while (FPending.find(AText) == std::string::npos) {
      if (!ReceiveSome(FPending)) break;
    }
    const std::size_t end = FPending.find(AText);
    const std::size_t cut = end == std::string::npos ? FPending.size() : end + AText.size();
    std::string head = FPending.substr(0, cut);
    FPending.erase(0, cut);
    return head;
  }

  void Close() { FFd.Reset(); }

  // A fixed receive buffer of ABytes (the system doubles it), instead of one that grows.
  void SetReceiveBufferSize(int ABytes) {
    if (::setsockopt(FFd.Get(), SOL_SOCKET, SO_RCVBUF, &ABytes, sizeof(ABytes)) != 0)
      gw::common::RaiseLastOSError();
  }

 private:
  // Appends one receive to AText; false at end of stream, reset or timeout.
  bool ReceiveSome(std::string& AText) {
    if (!FPending.empty() && &AText != &FPending) {
      AText += FPending;
      FPending.clear();
    }
    pollfd fd{FFd.Get(), POLLIN, 0};
    if (::poll(&fd, 1, kWaitMs) <= 0) return false;
    char buffer[65536];
    const ssize_t received = ::recv(FFd.Get(), buffer, sizeof(buffer), 0);
    if (received <= 0) return false;
    AText.append(buffer, static_cast<std::size_t>(received));
    return true;
  }

  gw::common::TUniqueFd FFd;
  std::string FPending;
};

// The number of threads of this process. ThreadSanitizer's runtime starts a thread of its
// own at the first thread creation and keeps it to the end; it is made to exist before the
// first count, so that counts taken before and after a server's life compare.
inline std::size_t ProcessThreadCount() {
#if defined(__SANITIZE_THREAD__)
  static const bool runtimeThreadStarted = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)runtimeThreadStarted;
#endif
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// The number of open descriptors of this process.
inline std::size_t ProcessDescriptorCount() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count - 1;  // the directory's own
}

// 2024-03-05 10:15:30 UTC, a Tuesday.
inline std::chrono::system_clock::time_point FixedMoment() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1709633730));
}

class THttpHarness {
 public:
  using TRespond = std::function<void(TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)>;
  using TConfigure = std::function<void(TIdHTTPServer&)>;

  explicit THttpHarness(const TConfigure& AConfigure = {}) {
    FServer.OnCommandGet = [this](TIdContext&, TIdHTTPRequestInfo& ARequest,
                                  TIdHTTPResponseInfo& AResponse) {
      {
        const std::scoped_lock lock(FLock);
        FRequests.push_back(SnapshotOf(ARequest));
      }
      TRespond respond;
      {
        const std::scoped_lock lock(FLock);
        respond = FRespond;
      }
      if (respond) respond(ARequest, AResponse);
    };
    FServer.OnException = [this](TIdContext*, const std::exception* AException) {
      const std::scoped_lock lock(FLock);
      FExceptions.push_back(AException == nullptr ? std::string("(none)")
                                                  : gw::common::ExceptionClassName(*AException) +
                                                        ": " + AException->what());
      FChanged.notify_all();
    };
    FServer.TEST_SetClock(FixedMoment);
    FServer.Bindings().Add().SetBinding("127.0.0.1", 0);
    if (AConfigure) AConfigure(FServer);
    FServer.SetActive(true);
  }

  TIdHTTPServer& Server() { return FServer; }
  // The test's answer; may be set while the server runs.
  void SetRespond(TRespond ARespond) {
    const std::scoped_lock lock(FLock);
    FRespond = std::move(ARespond);
  }
  std::uint16_t Port() { return FServer.Bindings()[0].Port(); }

  // Sends ABytes on a new connection and returns all the server sent back.
  std::string Exchange(std::string_view ABytes) {
    TTestClient client(Port());
    client.Send(ABytes);
    return client.ReceiveAll();
  }

  std::vector<TRequestSnapshot> Requests() {
    const std::scoped_lock lock(FLock);
    return FRequests;
  }

  // The OnException records once there are at least ACount (or after a bounded wait).
  std::vector<std::string> WaitForExceptions(std::size_t ACount) {
    std::unique_lock lock(FLock);
    FChanged.wait_for(lock, std::chrono::milliseconds(TTestClient::kWaitMs),
                      [&] { return FExceptions.size() >= ACount; });
    return FExceptions;
  }

  // Stops the server so that every pending OnException call has been made.
  std::vector<std::string> StopAndTakeExceptions() {
    FServer.SetActive(false);
    const std::scoped_lock lock(FLock);
    return FExceptions;
  }

 private:
  TRespond FRespond;  // guarded by FLock
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TRequestSnapshot> FRequests;  // guarded by FLock
  std::vector<std::string> FExceptions;     // guarded by FLock
  TIdHTTPServer FServer;                    // last: destroyed (and so stopped) before the records
};

}  // namespace gw::http::test

#endif  // GW_TESTS_HTTP_HTTPTESTHARNESS_H_
