#include "http/IdIOHandler.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "http/IdGlobal.h"

namespace gw::http {
namespace {

// Most bytes a body read receives into its destination at once; the room is zeroed before
// the receive, so a client that sends little makes little of it resident.
constexpr std::size_t kDirectReceiveBytes = 65536;

// Milliseconds left until ADeadline, rounded up; 0 once it has passed.
int MillisecondsUntil(std::chrono::steady_clock::time_point ADeadline) {
  const auto left = ADeadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, std::numeric_limits<int>::max()));
}

}  // namespace

// --- TIdSocketTransport ---

TIdSocketTransport::TIdSocketTransport(std::unique_ptr<TIdSocketHandle> ASocket)
    : FSocket(std::move(ASocket)) {}

std::size_t TIdSocketTransport::Recv(char* ABuffer, std::size_t AMax,
                                     const TIdDeadline& ADeadline) {
  const int handle = FSocket->Handle();
  if (handle < 0) throw EIdClosedSocket("Disconnected.");
  // With a deadline the socket is read without waiting, and only when nothing is there
  // does poll wait for the time left: data that has come costs one call, as without.
  const int flags = ADeadline ? MSG_DONTWAIT : 0;
  for (;;) {
    const ssize_t received = ::recv(handle, ABuffer, AMax, flags);
    if (received >= 0) return static_cast<std::size_t>(received);
    if (errno == EINTR) continue;
    if (!ADeadline || (errno != EAGAIN && errno != EWOULDBLOCK)) RaiseSocketError(errno);
    if (!WaitReadable(MillisecondsUntil(*ADeadline))) throw EIdReadTimeout("Read timed out.");
  }
}

bool TIdSocketTransport::WaitReadable(int ATimeoutMs) {
  const int handle = FSocket->Handle();
  if (handle < 0) throw EIdClosedSocket("Disconnected.");
  pollfd fd{handle, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&fd, 1, ATimeoutMs);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) RaiseSocketError(errno);
  }
}

void TIdSocketTransport::Send(std::string_view ABytes, bool AMore) {
  const int handle = FSocket->Handle();
  if (handle < 0) throw EIdClosedSocket("Disconnected.");
  // Bytes that announce more (a response header) wait for those and go out with them in
  // one system call.
  if (AMore && FHeld.size() + ABytes.size() <= kHoldBytes) {
    FHeld.append(ABytes);
    return;
  }
  if (!FHeld.empty()) {
    std::string held = std::exchange(FHeld, std::string());
    if (held.size() + ABytes.size() <= kHoldBytes) {
      held.append(ABytes);
      SendAll(handle, held, AMore);
      return;
    }
    SendAll(handle, held, true);
  }
  SendAll(handle, ABytes, AMore);
}

void TIdSocketTransport::SendAll(int AHandle, std::string_view ABytes, bool AMore) {
  // MSG_NOSIGNAL: a peer that has gone away gives EPIPE here instead of SIGPIPE.
  const int flags = MSG_NOSIGNAL | (AMore ? MSG_MORE : 0);
  while (!ABytes.empty()) {
    const ssize_t sent = ::send(AHandle, ABytes.data(), ABytes.size(), flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // Only a socket with a send timeout gives these: nothing could be sent in that time.
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw EIdSendTimeout(errno, "Send timed out.");
      RaiseSocketError(errno);
    }
    ABytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void TIdSocketTransport::Close() noexcept {
  const int handle = FSocket->Handle();
  if (handle < 0) return;
  if (!FHeld.empty()) {
    try {
      SendAll(handle, std::exchange(FHeld, std::string()), false);
    } catch (...) {
      // The peer has gone; the close below is all that is left to do.
    }
  }
  int pending = 0;
  if (::ioctl(handle, FIONREAD, &pending) != 0 || pending == 0) {
    // Nothing unread: the close alone ends the stream in order.
    FSocket->CloseSocket(false);
    return;
  }
  FSocket->Shutdown(SHUT_WR);
  // The handle stays open (and in the server's list) while we drain, so a deactivation
  // can still cut this short with a shutdown of both directions.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
  std::size_t dropped = 0;
  char scratch[4096];
  while (dropped < kLingerBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd fd{handle, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t received = ::recv(handle, scratch, sizeof(scratch), 0);
    if (received <= 0) break;
    dropped += static_cast<std::size_t>(received);
  }
  FSocket->CloseSocket(false);
}

// --- TIdMemoryTransport ---

std::size_t TIdMemoryTransport::Recv(char* ABuffer, std::size_t AMax,
                                     const TIdDeadline& /*ADeadline*/) {
  if (!FConnected) throw EIdClosedSocket("Disconnected.");
  const std::size_t count = std::min(AMax, FInput.size() - FPosition);
  std::memcpy(ABuffer, FInput.data() + FPosition, count);
  FPosition += count;
  return count;
}

void TIdMemoryTransport::Send(std::string_view ABytes, bool /*AMore*/) {
  if (!FConnected) throw EIdClosedSocket("Disconnected.");
  FOutput.append(ABytes);
}

// --- TIdIOHandler ---

TIdIOHandler::TIdIOHandler(std::unique_ptr<TIdTransport> ATransport)
    : FTransport(std::move(ATransport)) {}

void TIdIOHandler::CheckConnected() const {
  if (!FTransport->Connected()) throw EIdClosedSocket("Disconnected.");
}

void TIdIOHandler::SetReadDeadline(TIdDeadline ADeadline) noexcept {
  FReadDeadline = ADeadline;
  FDeadlinePosition = FReceived - (FInput.size() - FStart);
}

std::size_t TIdIOHandler::Receive(char* ABuffer, std::size_t AMax) {
  CheckConnected();
  const std::size_t received = FTransport->Recv(ABuffer, AMax, FReadDeadline);
  FReceived += received;
  return received;
}

std::size_t TIdIOHandler::ReadFromSource() {
  // Receive into stack memory and append what came: growing the string by a whole
  // receive buffer first would fill 32 KiB with zeros on every call.
  char buffer[kRecvBufferSize];
  const std::size_t received = Receive(buffer, sizeof(buffer));
  // Drop consumed bytes before growing, so the buffer stays about one receive long.
  if (FStart > 0) {
    FInput.erase(0, FStart);
    FStart = 0;
  }
  FInput.append(buffer, received);
  return received;
}

std::string TIdIOHandler::ReadLn() {
  // A line may have FMaxLineLength bytes before its line feed, so its line feed is within
  // the first FMaxLineLength + 1 bytes; with fewer bytes left, within those.
  const bool bytesLeftEnd = FLineBytesLeft <= FMaxLineLength;
  const std::size_t window = bytesLeftEnd ? FLineBytesLeft : FMaxLineLength + 1;
  for (;;) {
    const std::size_t available = FInput.size() - FStart;
    const std::size_t limit = std::min(available, window);
    if (FScanned < limit) {
      const void* found = std::memchr(FInput.data() + FStart + FScanned, '\n', limit - FScanned);
      if (found != nullptr) {
        const std::size_t end = static_cast<const char*>(found) - FInput.data();
        std::size_t lineEnd = end;
        if (lineEnd > FStart && FInput[lineEnd - 1] == '\r') --lineEnd;
        const std::string_view bytes(FInput.data() + FStart, lineEnd - FStart);
        if (FLineBytesLeft != kNoLimit) FLineBytesLeft -= end + 1 - FStart;
        FStart = end + 1;
        FScanned = 0;
        return IndyTextEncoding_ASCII()->GetString(bytes);
      }
      FScanned = limit;
    }
    if (available >= window) {
      if (bytesLeftEnd) throw EIdLineBytesExceeded("Line byte limit exceeded.");
      throw EIdReadLnMaxLineLengthExceeded("Max line length exceeded.");
    }
    if (ReadFromSource() == 0) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
  }
}

void TIdIOHandler::Capture(gw::common::TStringList& ALines) {
  for (;;) {
    std::string line = ReadLn();
    if (line.empty()) return;
    if (FMaxCapturedLines >= 0 && ALines.size() > static_cast<std::size_t>(FMaxCapturedLines))
      throw EIdMaxCaptureLineExceeded("Maximum number of line allowed exceeded");
    ALines.push_back(std::move(line));
  }
}

void TIdIOHandler::ReadBytes(std::string& ADest, std::int64_t ACount) {
  if (ACount <= 0) return;
  auto left = static_cast<std::uint64_t>(ACount);
  // Grow with the bytes that arrive rather than trusting a declared size up front.
  ADest.reserve(ADest.size() + static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20)));
  const std::size_t buffered =
      static_cast<std::size_t>(std::min<std::uint64_t>(left, FInput.size() - FStart));
  ADest.append(FInput, FStart, buffered);
  FStart += buffered;
  FScanned = 0;
  left -= buffered;
  // The rest goes from the transport straight into ADest, never beyond the ACount bytes,
  // so nothing that follows them is taken.
  while (left > 0) {
    const std::size_t size = ADest.size();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kDirectReceiveBytes));
    ADest.resize(size + want);
    std::size_t received = 0;
    try {
      received = Receive(ADest.data() + size, want);
    } catch (...) {
      ADest.resize(size);
      throw;
    }
    ADest.resize(size + received);
    if (received == 0) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    left -= received;
  }
}

bool TIdIOHandler::CheckForDataOnSource(int ATimeoutMs) {
  CheckConnected();
  if (!FTransport->WaitReadable(ATimeoutMs)) return false;
  return ReadFromSource() > 0;
}

void TIdIOHandler::Write(std::string_view ABytes, bool AMore) {
  CheckConnected();
  FTransport->Send(ABytes, AMore);
}

void TIdIOHandler::Close() noexcept { FTransport->Close(); }

}  // namespace gw::http
