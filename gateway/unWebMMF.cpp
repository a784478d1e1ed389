#include "gateway/unWebMMF.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>

#include "common/cuText.h"
#include "gateway/unMetrics.h"

namespace gw::gateway {

// The layout is shared with programs written by others; it must never move.
static_assert(offsetof(TWebMMFHeader, ServerState) == kWebMMFServerStateOffset);
static_assert(offsetof(TWebMMFHeader, ExecutorState) == kWebMMFExecutorStateOffset);
static_assert(offsetof(TWebMMFHeader, Reserved) == kWebMMFReservedOffset);
static_assert(offsetof(TWebMMFHeader, TextLength) == kWebMMFTextLengthOffset);
static_assert(sizeof(TWebMMFHeader) == kWebMMFHeaderSize,
              "layout is shared with the application programs");
static_assert(kWebMMFHeaderSize == kMinSharedMemorySize);
static_assert(kWebMMFMaxTextSize == 5242872);
static_assert(kWebMMFMaxTextSize <=
              static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()));
static_assert(sizeof(TWebMMFServerState) == 1 && sizeof(TWebMMFExecutorState) == 1);
static_assert(std::atomic_ref<std::uint8_t>::is_always_lock_free);

namespace {

constexpr const char* kTextTooLong = "Text does not fit the transport block";
constexpr const char* kInvalidLength = "Invalid text length in the transport block";
constexpr const char* kInvalidUtf8 =
    "No mapping for the Unicode character exists in the target multi-byte code page";
constexpr const char* kFault = "The transport block cannot be accessed";
constexpr const char* kSizeChanged = "The transport block's size has changed";

void Check(bool AAccessed) {
  if (!AAccessed) throw EWebMMFAccessError(kFault);
}

// The length field is little-endian whatever the host's byte order.
std::int32_t LoadInt32Le(const std::uint8_t* ABytes) noexcept {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | ABytes[i];
  return static_cast<std::int32_t>(value);
}

void StoreInt32Le(std::uint8_t* ABytes, std::int32_t AValue) noexcept {
  auto value = static_cast<std::uint32_t>(AValue);
  for (int i = 0; i < 4; ++i, value >>= 8) ABytes[i] = static_cast<std::uint8_t>(value);
}

}  // namespace

TWebMemoryMappedFile::TWebMemoryMappedFile(std::string AName, TShmCreation ACreation)
    : TMemoryMappedFile(std::move(AName), kWebMMFSize, ACreation) {
  GatewayMetrics().AddBlock();
}

TWebMemoryMappedFile::~TWebMemoryMappedFile() { GatewayMetrics().RemoveBlock(); }

TWebMMFServerState TWebMemoryMappedFile::ServerState() const {
  std::uint8_t value = 0;
  Check(GuardedLoadAcquire(kWebMMFServerStateOffset, value));
  return static_cast<TWebMMFServerState>(value);
}

void TWebMemoryMappedFile::SetServerState(TWebMMFServerState AState, bool AWake) {
  Check(GuardedStoreRelease(kWebMMFServerStateOffset, static_cast<std::uint8_t>(AState)));
  if (AWake) WakeWord(kWebMMFStateWordOffset);
}

std::uint32_t TWebMemoryMappedFile::StateWord() const {
  std::uint32_t word = 0;
  Check(GuardedLoadWord(kWebMMFStateWordOffset, word));
  return word;
}

void TWebMemoryMappedFile::WaitForStateChange(std::uint32_t AWord,
                                              std::chrono::nanoseconds ATimeout) const noexcept {
  WaitWord(kWebMMFStateWordOffset, AWord, ATimeout);
}

TWebMMFExecutorState TWebMemoryMappedFile::ExecutorState() const {
  std::uint8_t value = 0;
  Check(GuardedLoadAcquire(kWebMMFExecutorStateOffset, value));
  return static_cast<TWebMMFExecutorState>(value);
}

void TWebMemoryMappedFile::SetExecutorState(TWebMMFExecutorState AState, bool AWake) {
  Check(GuardedStoreRelease(kWebMMFExecutorStateOffset, static_cast<std::uint8_t>(AState)));
  if (AWake) WakeWord(kWebMMFStateWordOffset);
}

std::string TWebMemoryMappedFile::Text() const {
  // The other process may still be writing (if it breaks the protocol): the length is
  // read once, checked, and only that many bytes are copied out before decoding.
  std::uint8_t lengthBytes[4];
  Check(GuardedRead(kWebMMFTextLengthOffset, lengthBytes, sizeof lengthBytes));
  const std::int32_t length = LoadInt32Le(lengthBytes);
  if (length < 0 || static_cast<std::size_t>(length) > MaxTextSize())
    throw EWebMMFError(kInvalidLength);
  std::string text(static_cast<std::size_t>(length), '\0');
  Check(GuardedRead(kWebMMFTextOffset, text.data(), text.size()));
  if (!common::IsValidUtf8(text)) throw EEncodingError(kInvalidUtf8);
  return text;
}

void TWebMemoryMappedFile::CheckSize() const {
  if (CurrentSize() != static_cast<std::int64_t>(Size())) throw EWebMMFAccessError(kSizeChanged);
}

std::size_t TWebMemoryMappedFile::MaxTextSize() const noexcept {
  // A block that existed already may be bigger than a signed 32-bit length can describe.
  return std::min(Size() - kWebMMFHeaderSize,
                  static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()));
}

void TWebMemoryMappedFile::SetText(std::string_view AText) {
  // A std::string may carry bytes that are not UTF-8; the block only ever carries UTF-8,
  // so such a text is stored in its decoded form, as a UTF-16 text would be encoded.
  std::string repaired;
  if (!common::IsValidUtf8(AText)) {
    repaired = common::RepairUtf8(AText);
    AText = repaired;
  }
  if (AText.size() > MaxTextSize()) throw EWebMMFError(kTextTooLong);
  std::uint8_t lengthBytes[4];
  StoreInt32Le(lengthBytes, static_cast<std::int32_t>(AText.size()));
  Check(GuardedWrite(kWebMMFTextLengthOffset, lengthBytes, sizeof lengthBytes));
  if (!AText.empty()) Check(GuardedWrite(kWebMMFTextOffset, AText.data(), AText.size()));
}

}  // namespace gw::gateway
