/*
 * Wraps the POSIX socket calls a server needs. A binding is allocated, bound and set listening in
 * that order, then Accept hands out descriptors that a connection handle takes over with Adopt.
 * The helpers here convert addresses between sockaddr_storage and text plus port. Failures become
 * engine exceptions, and every bind failure is reported with the same message. Changes to the
 * descriptor and Shutdown take the handle's lock, so another thread can shut a socket down while
 * its owner closes it.
 */
#include "http/IdSocketHandle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/cuExceptions.h"

namespace gw::http {
namespace {

constexpr const char* kCouldNotBind = "Could not bind socket. Address and port are already in use.";

int FamilyOf(TIdIPVersion AVersion) { return AVersion == kIdIPv6 ? AF_INET6 : AF_INET; }

// Builds the socket address of a binding; an empty IP is the wildcard address.
socklen_t MakeAddress(const TIdSocketHandle& ABinding, sockaddr_storage& AAddress) {
  // Zeroed first so the fields not set below, such as flow info and scope id, are zero. A text IP
  // that does not parse for the binding's family fails like an address in use.
  std::memset(&AAddress, 0, sizeof(AAddress));
  if (ABinding.IPVersion() == kIdIPv6) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(AAddress);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(ABinding.Port());
    const std::string ip = ABinding.IP().empty() ? "::" : ABinding.IP();
    if (::inet_pton(AF_INET6, ip.c_str(), &a6.sin6_addr) != 1)
      throw EIdCouldNotBindSocket(kCouldNotBind);
    return sizeof(sockaddr_in6);
  }
  auto& a4 = reinterpret_cast<sockaddr_in&>(AAddress);
  a4.sin_family = AF_INET;
  a4.sin_port = htons(ABinding.Port());
  const std::string ip = ABinding.IP().empty() ? "0.0.0.0" : ABinding.IP();
  if (::inet_pton(AF_INET, ip.c_str(), &a4.sin_addr) != 1)
    throw EIdCouldNotBindSocket(kCouldNotBind);
  return sizeof(sockaddr_in);
}

}  // namespace

// Example: code 98 gives "Socket Error # 98", then CR LF, then the system's text for that code.
void RaiseSocketError(int AErrorCode) {
  throw EIdSocketError(AErrorCode, "Socket Error # " + std::to_string(AErrorCode) + "\r\n" +
                                       gw::common::SysErrorMessage(AErrorCode));
}

std::string SocketAddressIP(const sockaddr_storage& AAddress) {
  // Zero-filled so that an address of any other family yields an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (AAddress.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(AAddress);
    ::inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof(text));
  } else if (AAddress.ss_family == AF_INET) {
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(AAddress);
    ::inet_ntop(AF_INET, &a4.sin_addr, text, sizeof(text));
  }
  return text;
}

std::uint16_t SocketAddressPort(const sockaddr_storage& AAddress) {
  if (AAddress.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(AAddress).sin6_port);
  if (AAddress.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(AAddress).sin_port);
  // Any family other than IPv4 or IPv6 has no port here, so the result is 0.
  return 0;
}

TIdSocketHandle::~TIdSocketHandle() { CloseSocket(); }

void TIdSocketHandle::SetBinding(std::string AIP, std::uint16_t APort, TIdIPVersion AIPVersion) {
  FIP = std::move(AIP);
  FPort = APort;
  FIPVersion = AIPVersion;
}

void TIdSocketHandle::AllocateSocket() {
  // Any socket held is closed first, so a second call leaves no descriptor behind. The new handle
  // is published under the lock only once the socket exists.
  CloseSocket();
  const int handle = ::socket(FamilyOf(FIPVersion), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (handle < 0) RaiseSocketError(errno);
  const std::scoped_lock lock(FLock);
  FHandle = handle;
}

void TIdSocketHandle::Bind() {
  sockaddr_storage address;
  const socklen_t length = MakeAddress(*this, address);
  const int reuse = FReuseSocket == TIdReuseSocket::rsFalse ? 0 : 1;
  if (::setsockopt(FHandle, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0)
    throw EIdCouldNotBindSocket(kCouldNotBind);
  if (FIPVersion == kIdIPv6) {
    // An IPv6 binding serves IPv6 only, so that it can stand beside an IPv4 binding on
    // the same port.
    const int only = 1;
    ::setsockopt(FHandle, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
  }
  if (::bind(FHandle, reinterpret_cast<const sockaddr*>(&address), length) != 0)
    throw EIdCouldNotBindSocket(kCouldNotBind);
  sockaddr_storage bound;
  socklen_t boundLength = sizeof(bound);
  // Reading the bound address back replaces a requested port 0 with the one the system chose. If
  // getsockname fails, the port that was set stays.
  if (::getsockname(FHandle, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0)
    FPort = SocketAddressPort(bound);
  if (!FUseNagle) {
    const int noDelay = 1;
    ::setsockopt(FHandle, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
  }
}

void TIdSocketHandle::Listen(int ABacklog) {
  if (::listen(FHandle, ABacklog) != 0) RaiseSocketError(errno);
}

int TIdSocketHandle::Accept(sockaddr_storage& AAddress) {
  for (;;) {
    socklen_t length = sizeof(AAddress);
    // SOCK_CLOEXEC marks the new descriptor close-on-exec in the same call, leaving no gap in
    // which another thread could exec with it open.
    const int accepted =
        ::accept4(FHandle, reinterpret_cast<sockaddr*>(&AAddress), &length, SOCK_CLOEXEC);
    if (accepted >= 0) return accepted;
    switch (errno) {
      case EINVAL:  // no longer listening: shut down
        return -1;
      case EAGAIN:  // the receive timeout passed
        return kIdAcceptTimedOut;
      case EINTR:
      case ECONNABORTED:  // the client gave up while queued
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case ENETUNREACH:
        // Errors of that one connection, which Linux reports through accept.
        continue;
      default:
        RaiseSocketError(errno);
    }
  }
}

bool TIdSocketHandle::WaitForShutdown(int ATimeoutMs) const noexcept {
  // No event asked for: poll reports only the hang-up of a socket that stopped listening.
  pollfd fd{FHandle, 0, 0};
  return ::poll(&fd, 1, ATimeoutMs) > 0;
}

void TIdSocketHandle::Adopt(int AHandle, const sockaddr_storage& APeer) {
  {
    const std::scoped_lock lock(FLock);
    FHandle = AHandle;
  }
  FPeerIP = SocketAddressIP(APeer);
  FPeerPort = SocketAddressPort(APeer);
  FIPVersion = APeer.ss_family == AF_INET6 ? kIdIPv6 : kIdIPv4;
  // The local address is looked up only when IP or Port first asks for it, which saves a
  // getsockname for each connection that never needs it.
  FLocalAddressUnread = true;
  if (!FUseNagle) {
    const int noDelay = 1;
    ::setsockopt(AHandle, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
  }
}

namespace {

void SetTimeoutOption(int AHandle, int AOption, std::chrono::milliseconds ATimeout) noexcept {
  // Negative timeouts become 0, which means no limit. Example: 1500 ms gives 1 s and 500000 us.
  const auto ms = std::max<std::chrono::milliseconds::rep>(ATimeout.count(), 0);
  const timeval value{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  ::setsockopt(AHandle, SOL_SOCKET, AOption, &value, sizeof(value));
}

}  // namespace

void TIdSocketHandle::SetSendTimeout(std::chrono::milliseconds ATimeout) noexcept {
  SetTimeoutOption(FHandle, SO_SNDTIMEO, ATimeout);
}

void TIdSocketHandle::SetReceiveTimeout(std::chrono::milliseconds ATimeout) noexcept {
  SetTimeoutOption(FHandle, SO_RCVTIMEO, ATimeout);
}

void TIdSocketHandle::SetDeferAccept(std::chrono::seconds ADelay) noexcept {
  // Clamped so that a huge or negative delay cannot overflow int; anything below 0 becomes 0.
  const int seconds = static_cast<int>(
      std::clamp<std::chrono::seconds::rep>(ADelay.count(), 0, std::numeric_limits<int>::max()));
  ::setsockopt(FHandle, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof(seconds));
}

void TIdSocketHandle::ReadLocalAddressNow() const {
  // Cleared before the call so a failed getsockname is not retried. FIP and FPort then keep their
  // earlier values.
  FLocalAddressUnread = false;
  sockaddr_storage local;
  socklen_t length = sizeof(local);
  if (FHandle >= 0 && ::getsockname(FHandle, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    FIP = SocketAddressIP(local);
    FPort = SocketAddressPort(local);
  }
}

void TIdSocketHandle::Shutdown(int AHow) noexcept {
  const std::scoped_lock lock(FLock);
  if (FHandle >= 0) ::shutdown(FHandle, AHow);
}

void TIdSocketHandle::CloseSocket(bool AShutdown) noexcept {
  const std::scoped_lock lock(FLock);
  // A second close does nothing: the lock and the -1 check make it a no-op.
  if (FHandle < 0) return;
  if (AShutdown) ::shutdown(FHandle, SHUT_WR);
  ::close(FHandle);
  // Set to -1 under the same lock Shutdown takes. A Shutdown from another thread therefore runs
  // either before the close or after it, when it sees -1, and never on a reused descriptor number.
  FHandle = -1;
}

TIdSocketHandle& TIdSocketHandles::Add() {
  auto handle = std::make_unique<TIdSocketHandle>();
  // Each new binding starts with the default port, and its IP stays empty, which means the
  // wildcard address.
  handle->SetPort(FDefaultPort);
  FItems.push_back(std::move(handle));
  return *FItems.back();
}

}  // namespace gw::http
