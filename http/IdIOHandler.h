// IdIOHandler: the buffered reader and writer of one connection.
//
// TIdIOHandler reads from a transport into its input buffer and hands out lines and byte
// runs; it writes straight through to the transport. Reads may be bounded by a deadline
// (the time a request may take to arrive) and lines by a byte count (the size of a request
// header). The transport is a connected socket in the server (TIdSocketTransport) or a
// byte string in memory (TIdMemoryTransport), which lets the request reader run on given
// bytes without a network. One TIdIOHandler belongs to one connection thread; it owns its
// transport.
#ifndef GW_HTTP_IDIOHANDLER_H_
#define GW_HTTP_IDIOHANDLER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/cuText.h"
#include "http/IdException.h"
#include "http/IdSocketHandle.h"

namespace gw::http {

// The peer closed the connection while data was still expected: "Connection Closed
// Gracefully."
GW_HTTP_EXCEPTION(EIdConnClosedGracefully, EIdException);
// A line longer than MaxLineLength: "Max line length exceeded."
GW_HTTP_EXCEPTION(EIdReadLnMaxLineLengthExceeded, EIdException);
// More lines than MaxCapturedLines: "Maximum number of line allowed exceeded"
GW_HTTP_EXCEPTION(EIdMaxCaptureLineExceeded, EIdException);
// A read that would wait past the read deadline: "Read timed out."
GW_HTTP_EXCEPTION(EIdReadTimeout, EIdException);
// Lines that pass the byte count set with SetLineBytesLeft: "Line byte limit exceeded."
GW_HTTP_EXCEPTION(EIdLineBytesExceeded, EIdException);
// A send that sent nothing within the socket's send timeout (the peer stopped reading):
// "Send timed out."; LastError is EAGAIN.
GW_HTTP_EXCEPTION(EIdSendTimeout, EIdSocketError);

// The moment by which a read must be done; none: reads wait without limit.
using TIdDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Where the bytes of a connection come from and go to.
class TIdTransport {
 public:
  virtual ~TIdTransport() = default;
  // Reads at most AMax bytes into ABuffer, waiting for at least one until ADeadline;
  // returns 0 at the end of the stream. Raises EIdReadTimeout when nothing came in time,
  // EIdSocketError on failure.
  virtual std::size_t Recv(char* ABuffer, std::size_t AMax, const TIdDeadline& ADeadline) = 0;
  // True when Recv would not wait (data or end of stream), waiting up to ATimeoutMs.
  virtual bool WaitReadable(int ATimeoutMs) = 0;
  // Writes all of ABytes; AMore tells that more bytes follow at once (the transport may
  // hold these back until then, or until Close). Raises EIdSocketError on failure
  // (EIdSendTimeout when the peer stopped reading).
  virtual void Send(std::string_view ABytes, bool AMore) = 0;
  // Ends the connection: the peer sees an orderly end of stream.
  virtual void Close() noexcept = 0;
  [[nodiscard]] virtual bool Connected() const noexcept = 0;
};

// A connected socket. Owns the handle.
class TIdSocketTransport final : public TIdTransport {
 public:
  explicit TIdSocketTransport(std::unique_ptr<TIdSocketHandle> ASocket);
  std::size_t Recv(char* ABuffer, std::size_t AMax, const TIdDeadline& ADeadline) override;
  bool WaitReadable(int ATimeoutMs) override;
  void Send(std::string_view ABytes, bool AMore) override;
  // Closes the socket; the peer sees an orderly end of stream. When the peer has sent
  // bytes that were never read, first shuts the socket down for sending and reads and
  // drops them until the peer closes (at most kLingerMs and kLingerBytes): closing with
  // unread bytes would make the system reset the connection and could cost the peer the
  // end of our answer.
  void Close() noexcept override;
  [[nodiscard]] bool Connected() const noexcept override { return FSocket->HandleAllocated(); }
  [[nodiscard]] TIdSocketHandle& Socket() noexcept { return *FSocket; }

  static constexpr int kLingerMs = 2000;
  static constexpr std::size_t kLingerBytes = 1 << 20;
  // Most bytes held back by a Send with AMore until the bytes that follow.
  static constexpr std::size_t kHoldBytes = 65536;

 private:
  static void SendAll(int AHandle, std::string_view ABytes, bool AMore);

  std::unique_ptr<TIdSocketHandle> FSocket;
  std::string FHeld;  // bytes of a Send with AMore, not sent yet
};

// Bytes in memory: reads come from the given input, writes are collected.
class TIdMemoryTransport final : public TIdTransport {
 public:
  explicit TIdMemoryTransport(std::string AInput) : FInput(std::move(AInput)) {}
  // The input is all there: ADeadline plays no part.
  std::size_t Recv(char* ABuffer, std::size_t AMax, const TIdDeadline& ADeadline) override;
  bool WaitReadable(int /*ATimeoutMs*/) override { return true; }
  void Send(std::string_view ABytes, bool AMore) override;
  void Close() noexcept override { FConnected = false; }
  [[nodiscard]] bool Connected() const noexcept override { return FConnected; }
  [[nodiscard]] const std::string& Output() const noexcept { return FOutput; }

 private:
  std::string FInput;
  std::size_t FPosition = 0;
  std::string FOutput;
  bool FConnected = true;
};

class TIdIOHandler {
 public:
  explicit TIdIOHandler(std::unique_ptr<TIdTransport> ATransport);
  TIdIOHandler(const TIdIOHandler&) = delete;
  TIdIOHandler& operator=(const TIdIOHandler&) = delete;

  // Longest line ReadLn accepts, in bytes before the line feed. Default: 16384.
  [[nodiscard]] std::size_t MaxLineLength() const noexcept { return FMaxLineLength; }
  void SetMaxLineLength(std::size_t AValue) noexcept { FMaxLineLength = AValue; }
  // Most lines Capture takes; -1 is no limit. Default: -1.
  [[nodiscard]] int MaxCapturedLines() const noexcept { return FMaxCapturedLines; }
  void SetMaxCapturedLines(int AValue) noexcept { FMaxCapturedLines = AValue; }
  // Most bytes per receive call. Default: 32768.
  [[nodiscard]] static constexpr std::size_t RecvBufferSize() noexcept { return kRecvBufferSize; }
  // Chunk size when a stream is written. Default: 32768.
  [[nodiscard]] std::size_t SendBufferSize() const noexcept { return FSendBufferSize; }

  // Every read from now on must be done by ADeadline: one that would wait past it raises
  // EIdReadTimeout. None (the default): reads wait without limit.
  void SetReadDeadline(TIdDeadline ADeadline) noexcept;
  // Whether input has arrived that was not consumed when the deadline was last set:
  // bytes waiting in the buffer then, or received since.
  [[nodiscard]] bool InputSinceDeadlineSet() const noexcept {
    return FReceived > FDeadlinePosition;
  }
  // Most bytes that ReadLn may take from now on, line ends included; a line that does not
  // fit raises EIdLineBytesExceeded (unless MaxLineLength ends it first). kNoLimit (the
  // default): no limit.
  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
  void SetLineBytesLeft(std::size_t ABytes) noexcept { FLineBytesLeft = ABytes; }

  // One line: the bytes up to a line feed, without it and without one carriage return
  // right before it, as 7-bit text (each byte of 128 or more reads as U+FFFD). Waits up
  // to the read deadline. Raises EIdReadLnMaxLineLengthExceeded for more than
  // MaxLineLength bytes before the line feed, EIdLineBytesExceeded for a line beyond the
  // bytes left, EIdConnClosedGracefully when the peer closes first, EIdClosedSocket after
  // Close.
  [[nodiscard]] std::string ReadLn();
  // Appends lines to ALines up to an empty line (which is dropped). Before each line is
  // added, raises EIdMaxCaptureLineExceeded when more than MaxCapturedLines are already
  // in ALines (so MaxCapturedLines + 1 lines fit).
  void Capture(gw::common::TStringList& ALines);
  // Appends exactly ACount bytes to ADest, waiting until they have arrived. Reserve room
  // in ADest first to keep it from growing in steps.
  void ReadBytes(std::string& ADest, std::int64_t ACount);

  // No byte is waiting in the input buffer.
  [[nodiscard]] bool InputBufferIsEmpty() const noexcept { return FStart == FInput.size(); }
  // Waits up to ATimeoutMs for bytes and moves what has arrived into the input buffer.
  // Returns true when the buffer grew; the end of the stream gives false.
  bool CheckForDataOnSource(int ATimeoutMs);

  // Writes raw bytes; AMore tells the transport that more follow at once.
  void Write(std::string_view ABytes, bool AMore = false);

  // Closes the connection; later reads raise EIdClosedSocket, writes EIdClosedSocket.
  void Close() noexcept;
  [[nodiscard]] bool Connected() const noexcept { return FTransport->Connected(); }
  [[nodiscard]] TIdTransport& Transport() noexcept { return *FTransport; }

 private:
  static constexpr std::size_t kRecvBufferSize = 32768;

  // Receives once into the buffer; returns the number of bytes added, 0 at end of stream.
  std::size_t ReadFromSource();
  // Receives once into ABuffer, by the read deadline; 0 at end of stream.
  std::size_t Receive(char* ABuffer, std::size_t AMax);
  void CheckConnected() const;

  std::unique_ptr<TIdTransport> FTransport;
  std::string FInput;        // received bytes; those before FStart are consumed
  std::size_t FStart = 0;    // first unconsumed byte in FInput
  std::size_t FScanned = 0;  // bytes after FStart already searched for a line feed
  std::size_t FMaxLineLength = 16384;
  int FMaxCapturedLines = -1;
  std::size_t FSendBufferSize = 32768;
  TIdDeadline FReadDeadline;
  std::uint64_t FReceived = 0;          // bytes received from the transport so far
  std::uint64_t FDeadlinePosition = 0;  // bytes consumed when the deadline was set
  std::size_t FLineBytesLeft = kNoLimit;
};

}  // namespace gw::http

#endif  // GW_HTTP_IDIOHANDLER_H_
