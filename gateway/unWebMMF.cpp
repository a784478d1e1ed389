#include "gateway/unWebMMF.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>

#include "common/cuText.h"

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

std::uint8_t LoadAcquire(std::uint8_t& AByte) noexcept {
  return std::atomic_ref<std::uint8_t>(AByte).load(std::memory_order_acquire);
}

void StoreRelease(std::uint8_t& AByte, std::uint8_t AValue) noexcept {
  std::atomic_ref<std::uint8_t>(AByte).store(AValue, std::memory_order_release);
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

TWebMemoryMappedFile::TWebMemoryMappedFile(std::string AName)
    : TMemoryMappedFile(std::move(AName), kWebMMFSize) {}

TWebMMFServerState TWebMemoryMappedFile::ServerState() const noexcept {
  return static_cast<TWebMMFServerState>(LoadAcquire(Memory()[kWebMMFServerStateOffset]));
}

void TWebMemoryMappedFile::SetServerState(TWebMMFServerState AState) noexcept {
  StoreRelease(Memory()[kWebMMFServerStateOffset], static_cast<std::uint8_t>(AState));
}

TWebMMFExecutorState TWebMemoryMappedFile::ExecutorState() const noexcept {
  return static_cast<TWebMMFExecutorState>(LoadAcquire(Memory()[kWebMMFExecutorStateOffset]));
}

void TWebMemoryMappedFile::SetExecutorState(TWebMMFExecutorState AState) noexcept {
  StoreRelease(Memory()[kWebMMFExecutorStateOffset], static_cast<std::uint8_t>(AState));
}

std::string TWebMemoryMappedFile::Text() const {
  // The other process may still be writing (if it breaks the protocol): the length is
  // read once, checked, and only that many bytes are copied out before decoding.
  const std::int32_t length = LoadInt32Le(Memory() + kWebMMFTextLengthOffset);
  if (length < 0 || static_cast<std::size_t>(length) > MaxTextSize())
    throw EWebMMFError(kInvalidLength);
  std::string text(reinterpret_cast<const char*>(Memory() + kWebMMFTextOffset),
                   static_cast<std::size_t>(length));
  if (!common::IsValidUtf8(text)) throw EEncodingError(kInvalidUtf8);
  return text;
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
  StoreInt32Le(Memory() + kWebMMFTextLengthOffset, static_cast<std::int32_t>(AText.size()));
  if (!AText.empty()) std::memcpy(Memory() + kWebMMFTextOffset, AText.data(), AText.size());
}

}  // namespace gw::gateway
