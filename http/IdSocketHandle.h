// IdSocketHandle: one stream socket with its local and peer address, and the server's
// collection of bindings.
//
// A TIdSocketHandle serves either as a binding (the address a server listens on, with the
// listening socket while the server is active) or as the socket of one accepted
// connection. Its owner thread does all reads and writes on the descriptor; any other
// thread may call Shutdown at any time, which is how a server wakes a connection thread
// that waits in a read. Shutdown and CloseSocket serialise on the handle's own lock, so
// a shutdown never reaches a descriptor number that has been closed and reused. Every
// descriptor is close-on-exec; the handle closes what it still holds when destroyed.
#ifndef GW_HTTP_IDSOCKETHANDLE_H_
#define GW_HTTP_IDSOCKETHANDLE_H_

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "http/IdException.h"
#include "http/IdURI.h"  // TIdIPVersion

namespace gw::http {

// Bind failure, whatever the system's reason: "Could not bind socket. Address and port are
// already in use."
GW_HTTP_EXCEPTION(EIdCouldNotBindSocket, EIdException);
// A read or write on a connection that this side has closed already: "Disconnected."
GW_HTTP_EXCEPTION(EIdClosedSocket, EIdException);

// A failed socket call; LastError is the errno value. Message: "Socket Error # <errno>"
// CR LF and the system's English text.
class EIdSocketError : public EIdException {
 public:
  EIdSocketError(int ALastError, std::string AMessage)
      : EIdException(std::move(AMessage)), FLastError(ALastError) {}
  [[nodiscard]] int LastError() const noexcept { return FLastError; }
  [[nodiscard]] const char* ClassName() const noexcept override { return "EIdSocketError"; }

 private:
  int FLastError;
};

[[noreturn]] void RaiseSocketError(int AErrorCode);

// The IPv4 and IPv6 values of TIdIPVersion; the enumeration keeps IPv4 first.
inline constexpr TIdIPVersion kIdIPv4 = TIdIPVersion{};
inline constexpr TIdIPVersion kIdIPv6 = static_cast<TIdIPVersion>(1);

enum class TIdReuseSocket { rsOSDependent, rsTrue, rsFalse };

// What Accept returns when the listening socket's receive timeout passed without a
// connection.
inline constexpr int kIdAcceptTimedOut = -2;

class TIdSocketHandle {
 public:
  TIdSocketHandle() = default;
  TIdSocketHandle(const TIdSocketHandle&) = delete;
  TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;
  ~TIdSocketHandle();  // closes the socket if one is still held; quiet

  // Address settings of a binding. IP "0.0.0.0" (or empty) is every IPv4 address, "::"
  // (or empty) every IPv6 address.
  void SetBinding(std::string AIP, std::uint16_t APort, TIdIPVersion AIPVersion = kIdIPv4);
  // For an accepted socket: its local address, read from the system on first use (while
  // the socket is open).
  [[nodiscard]] const std::string& IP() const {
    ReadLocalAddress();
    return FIP;
  }
  void SetIP(std::string AIP) { FIP = std::move(AIP); }
  // The port set, or after a bind to port 0 the port the system chose.
  [[nodiscard]] std::uint16_t Port() const {
    ReadLocalAddress();
    return FPort;
  }
  void SetPort(std::uint16_t APort) noexcept { FPort = APort; }
  [[nodiscard]] TIdIPVersion IPVersion() const noexcept { return FIPVersion; }
  void SetIPVersion(TIdIPVersion AValue) noexcept { FIPVersion = AValue; }
  // rsFalse switches SO_REUSEADDR off; the other values switch it on, which on Linux only
  // lets a listener bind again over connections left in TIME_WAIT.
  [[nodiscard]] TIdReuseSocket ReuseSocket() const noexcept { return FReuseSocket; }
  void SetReuseSocket(TIdReuseSocket AValue) noexcept { FReuseSocket = AValue; }
  // false sets TCP_NODELAY on the socket; true (the default) leaves Nagle's algorithm on.
  [[nodiscard]] bool UseNagle() const noexcept { return FUseNagle; }
  void SetUseNagle(bool AValue) noexcept { FUseNagle = AValue; }
  // Peer address of an accepted connection.
  [[nodiscard]] const std::string& PeerIP() const noexcept { return FPeerIP; }
  [[nodiscard]] std::uint16_t PeerPort() const noexcept { return FPeerPort; }

  // The descriptor, -1 when none. Only the owner thread may use it for I/O.
  [[nodiscard]] int Handle() const noexcept { return FHandle; }
  [[nodiscard]] bool HandleAllocated() const noexcept { return FHandle >= 0; }

  // Listening side. AllocateSocket makes a new stream socket of IPVersion (closing any
  // socket held). Bind raises EIdCouldNotBindSocket on any failure and then records the
  // bound port. Called by the server on the activating thread.
  void AllocateSocket();
  void Bind();
  void Listen(int ABacklog);
  // Waits until a connection arrives and returns its descriptor (blocking, close-on-exec)
  // with the peer's address in AAddress, -1 once the socket has been shut down (which
  // ends the wait at once), or kIdAcceptTimedOut when the receive timeout passed first.
  // Raises EIdSocketError for a failed accept. Any number of threads may wait at once;
  // each connection goes to one of them, the one that has waited longest.
  [[nodiscard]] int Accept(sockaddr_storage& AAddress);
  // Waits up to ATimeoutMs; true (at once) when the socket has been shut down.
  [[nodiscard]] bool WaitForShutdown(int ATimeoutMs) const noexcept;

  // Connection side: takes ownership of an accepted descriptor and records the peer's
  // address (the local one is read when IP or Port first asks); applies UseNagle.
  void Adopt(int AHandle, const sockaddr_storage& APeer);

  // The longest a send may wait without sending anything (SO_SNDTIMEO); such a send then
  // fails with EAGAIN. 0: without limit. Owner thread; errors are ignored.
  void SetSendTimeout(std::chrono::milliseconds ATimeout) noexcept;
  // The longest a receive, or an accept, may wait (SO_RCVTIMEO). 0: without limit. Owner
  // thread; errors are ignored.
  void SetReceiveTimeout(std::chrono::milliseconds ATimeout) noexcept;
  // Listening side: an accept takes a connection only once its first data has come, or
  // once ADelay has passed without any (TCP_DEFER_ACCEPT; the system rounds ADelay up to
  // its retransmission steps). 0: at once. Errors are ignored, as the option only saves work.
  void SetDeferAccept(std::chrono::seconds ADelay) noexcept;

  // shutdown(AHow) if a socket is held; any thread. Errors are ignored: the socket may be
  // gone on the other side already.
  void Shutdown(int AHow) noexcept;
  // Marks the handle unallocated, shuts the socket down for sending (the peer sees an
  // orderly end of stream; AShutdown false: the caller has done so) and closes it. Owner
  // thread; quiet.
  void CloseSocket(bool AShutdown = true) noexcept;

 private:
  mutable std::string FIP;
  mutable std::uint16_t FPort = 0;
  TIdIPVersion FIPVersion = kIdIPv4;
  TIdReuseSocket FReuseSocket = TIdReuseSocket::rsOSDependent;
  bool FUseNagle = true;
  std::string FPeerIP;
  std::uint16_t FPeerPort = 0;

  // Reads the local address of an accepted socket into FIP and FPort once.
  void ReadLocalAddress() const {
    if (FLocalAddressUnread) ReadLocalAddressNow();
  }
  void ReadLocalAddressNow() const;
  mutable bool FLocalAddressUnread = false;

  std::mutex FLock;  // guards FHandle changes against Shutdown from other threads
  int FHandle = -1;  // written under FLock; read freely by the owner thread
};

// The server's bindings. Handles keep their addresses for the life of the collection, so
// references returned by Add and operator[] stay valid until Clear. Not thread-safe:
// change the bindings only while the server is inactive.
class TIdSocketHandles {
 public:
  // A new binding with DefaultPort as its port.
  TIdSocketHandle& Add();
  void Clear() { FItems.clear(); }
  [[nodiscard]] std::size_t Count() const noexcept { return FItems.size(); }
  [[nodiscard]] TIdSocketHandle& operator[](std::size_t AIndex) { return *FItems.at(AIndex); }
  [[nodiscard]] std::uint16_t DefaultPort() const noexcept { return FDefaultPort; }
  void SetDefaultPort(std::uint16_t APort) noexcept { FDefaultPort = APort; }

 private:
  std::deque<std::unique_ptr<TIdSocketHandle>> FItems;
  std::uint16_t FDefaultPort = 80;
};

// Text form of a socket address ("127.0.0.1", "::1") and its port.
[[nodiscard]] std::string SocketAddressIP(const sockaddr_storage& AAddress);
[[nodiscard]] std::uint16_t SocketAddressPort(const sockaddr_storage& AAddress);

}  // namespace gw::http

#endif  // GW_HTTP_IDSOCKETHANDLE_H_
