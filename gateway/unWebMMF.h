// unWebMMF: the request/answer block shared with one standing program.
//
// A TWebMemoryMappedFile is a TMemoryMappedFile of 5 MiB with a fixed layout that the
// standing application programs read and write as well (sdk/ holds their side):
//
//   offset 0  1 byte   server state   (TWebMMFServerState, written by the gateway)
//   offset 1  1 byte   executor state (TWebMMFExecutorState, written by both sides)
//   offset 2  2 bytes  reserved, never touched
//   offset 4  4 bytes  text length: signed 32-bit little-endian count of UTF-8 bytes
//   offset 8  ...      text: UTF-8, no byte-order mark, no terminator
//
// The state bytes are the only synchronisation between the two processes: a state is
// stored with release semantics after the text it announces, and loaded with acquire
// semantics before that text is read. Every access is checked against the mapped size,
// which for a block that existed already is that block's own size, and is guarded: a
// block that the other process has made smaller raises EWebMMFError instead of ending the
// gateway with SIGBUS.
//
// One owner uses a block at a time (a standing TAppObject under its own lock); the state
// accessors may also be called from another thread (termination writes both states
// without that lock). Text()/SetText() must not run concurrently on one object.
#ifndef GW_GATEWAY_UNWEBMMF_H_
#define GW_GATEWAY_UNWEBMMF_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/cuExceptions.h"
#include "gateway/cuMemoryMappedFiles.h"

namespace gw::gateway {

// Block size of every transport block the gateway creates: 5 MiB.
inline constexpr std::size_t kWebMMFSize = 5242880;
// Byte offsets of the layout above.
// The aligned 32-bit word holding both state bytes: the futex of the optional wake-up.
inline constexpr std::size_t kWebMMFStateWordOffset = 0;
inline constexpr std::size_t kWebMMFServerStateOffset = 0;
inline constexpr std::size_t kWebMMFExecutorStateOffset = 1;
inline constexpr std::size_t kWebMMFReservedOffset = 2;
inline constexpr std::size_t kWebMMFTextLengthOffset = 4;
inline constexpr std::size_t kWebMMFTextOffset = 8;
inline constexpr std::size_t kWebMMFHeaderSize = kWebMMFTextOffset;
// The most text bytes a block of kWebMMFSize holds: 5242872.
inline constexpr std::size_t kWebMMFMaxTextSize = kWebMMFSize - kWebMMFHeaderSize;

// The header as one record, for the layout checks in unWebMMF.cpp.
struct TWebMMFHeader {
  std::uint8_t ServerState;
  std::uint8_t ExecutorState;
  std::uint8_t Reserved[2];
  std::int32_t TextLength;  // little-endian
};

// Byte 0. wssTakeIt is defined for the programs' sake; the gateway never writes it.
enum class TWebMMFServerState : std::uint8_t {
  wssWorking = 0,        // a request is being placed
  wssWaitForResult = 1,  // the request text is complete; the gateway waits for the answer
  wssTakeIt = 2,
  wssNeedTerminate = 3,  // the program must end
};

// Byte 1. Values 2, 3 and 4 announce a complete answer in the text area.
enum class TWebMMFExecutorState : std::uint8_t {
  wesWaitForQuery = 0,   // reset by the gateway before each request and on termination
  wesWorking = 1,        // written by the program (optional)
  wesReady = 2,          // answer ready, request succeeded
  wesFatalError = 3,     // answer ready, the program is no longer usable
  wesNeedTerminate = 4,  // answer ready, the program asks to be ended
};

// A block whose text cannot be stored or read: "Text does not fit the transport block",
// "Invalid text length in the transport block".
class EWebMMFError : public common::Exception {
 public:
  using Exception::Exception;
  [[nodiscard]] const char* ClassName() const noexcept override { return "EWebMMFError"; }
};

// A block that can no longer be used at all: "The transport block cannot be accessed" (an
// access faulted: the other process made the block smaller), "The transport block's size
// has changed".
class EWebMMFAccessError : public EWebMMFError {
 public:
  using EWebMMFError::EWebMMFError;
  [[nodiscard]] const char* ClassName() const noexcept override { return "EWebMMFAccessError"; }
};

// Bytes that are not valid UTF-8: "No mapping for the Unicode character exists in the
// target multi-byte code page".
class EEncodingError : public common::Exception {
 public:
  using Exception::Exception;
  [[nodiscard]] const char* ClassName() const noexcept override { return "EEncodingError"; }
};

class TWebMemoryMappedFile : public TMemoryMappedFile {
 public:
  // Creates (all zero, kWebMMFSize bytes) or opens the block named AName (with
  // scCreateNew only creates it); writes nothing. Raises as TMemoryMappedFile does.
  explicit TWebMemoryMappedFile(std::string AName,
                                TShmCreation ACreation = TShmCreation::scCreateOrOpen);
  // Each object is counted among the transport blocks in use (GatewayMetrics) while it lives.
  ~TWebMemoryMappedFile() override;

  // Byte 0, acquire load / release store. A value outside the enumeration is returned
  // as it is. Each access raises EWebMMFAccessError when it faults. A store then wakes
  // whoever waits on the state word (WaitForStateChange, or a program's own futex wait);
  // with AWake false it only stores, for a store that a later one's wake-up announces.
  [[nodiscard]] TWebMMFServerState ServerState() const;
  void SetServerState(TWebMMFServerState AState, bool AWake = true);

  // Byte 1, acquire load / release store.
  [[nodiscard]] TWebMMFExecutorState ExecutorState() const;
  void SetExecutorState(TWebMMFExecutorState AState, bool AWake = true);

  // The 32-bit word at offset 0, which holds both state bytes: read it before looking at
  // the states, then sleep with WaitForStateChange(word, ...) until a store changes it (or
  // ATimeout passes: a program that only polls never wakes anyone).
  [[nodiscard]] std::uint32_t StateWord() const;
  void WaitForStateChange(std::uint32_t AWord, std::chrono::nanoseconds ATimeout) const noexcept;

  // Reads the stored text. Raises EWebMMFError when the stored length is negative or runs
  // past the block, EEncodingError when the bytes are not valid UTF-8; the block is left
  // unchanged in both cases. EWebMMFAccessError when an access faults.
  [[nodiscard]] std::string Text() const;
  // Stores the UTF-8 bytes of AText: length first, then the bytes; bytes after them stay
  // as they were. Raises EWebMMFError, writing nothing, when AText does not fit. A text
  // that is not valid UTF-8 is stored with U+FFFD for each invalid sequence.
  // EWebMMFAccessError when an access faults.
  void SetText(std::string_view AText);

  // Raises EWebMMFAccessError "The transport block's size has changed" when the object's
  // size is no longer the mapped size (or cannot be told).
  void CheckSize() const;

  // The most text bytes this block holds: its mapped size minus the header, and never
  // more than the length field can count.
  [[nodiscard]] std::size_t MaxTextSize() const noexcept;
};

}  // namespace gw::gateway

#endif  // GW_GATEWAY_UNWEBMMF_H_
