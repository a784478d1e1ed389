// cuMemoryMappedFiles: a named shared-memory block mapped read/write into this process.
//
// A TMemoryMappedFile named N is the POSIX shared-memory object "/N" (/dev/shm/N), which
// other processes of the same user open by that name. A new object is sized to the size
// asked for, its pages reserved at once (a full /dev/shm fails the creation, not a later
// access), and is all zero. Asked to create a new object only, an existing name fails with
// EEXIST; otherwise an existing object is used as it is, with its own contents and size,
// unless it belongs to another user or is smaller than 8 bytes: then construction fails,
// so that nobody else can plant a block and read or forge the traffic.
//
// Another process may make the object smaller than the mapping (ftruncate): the system
// then answers an access to the pages past its end with SIGBUS. The Guarded... accessors
// catch that fault for the calling thread and report it as false instead of letting the
// process die; a SIGBUS outside their accesses takes its previous course (the default
// action ends the process). Raw access through Memory() is not guarded.
//
// Each object owns its descriptor and its mapping; both go with the object. The name is
// shared: it is removed (shm_unlink) when the last object of this process that uses it is
// destroyed. Other processes keep their own mappings until they end.
//
// Construction and destruction may run on any thread (the name count has its own lock).
// The accessors are const and may be called from any thread; what is done with the
// memory is the caller's affair.
#ifndef GW_GATEWAY_CUMEMORYMAPPEDFILES_H_
#define GW_GATEWAY_CUMEMORYMAPPEDFILES_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/cuHandles.h"

namespace gw::gateway {

// The smallest existing object that is accepted (the transport block's header).
inline constexpr std::size_t kMinSharedMemorySize = 8;

// Whether an existing object of the name may be used.
enum class TShmCreation {
  scCreateOrOpen,  // an existing object is used as it is
  scCreateNew,     // only a new object: an existing name raises EOSError EEXIST
};

// The call that reserves a new object's pages: posix_fallocate's contract (0 or an errno
// value). Tests put one in its place that fails as a full /dev/shm does.
using TShmReserveFunction = int (*)(int AFd, off_t ASize);
// Puts AFunction in place of the reserving call (nullptr: posix_fallocate again) and
// returns the one that was in place. For tests; takes effect for later creations.
TShmReserveFunction SetShmReserveFunction(TShmReserveFunction AFunction) noexcept;

class TMemoryMappedFile {
 public:
  // Creates or opens the object "/" + AName and maps all of it.
  // REQUIRES (assertion): AName is not empty; ASize > 0.
  // Raises EOSError for a name the system refuses, an existing name with scCreateNew
  // (EEXIST), an object of another user (EACCES), an object that is not a plain
  // shared-memory object or is smaller than 8 bytes (EINVAL), pages that cannot be
  // reserved (ENOSPC for a full /dev/shm), and any failure to size or map it. Nothing is
  // left open after a failure, and an object created by this call is removed again.
  TMemoryMappedFile(std::string AName, std::int64_t ASize,
                    TShmCreation ACreation = TShmCreation::scCreateOrOpen);
  TMemoryMappedFile(const TMemoryMappedFile&) = delete;
  TMemoryMappedFile& operator=(const TMemoryMappedFile&) = delete;
  virtual ~TMemoryMappedFile();  // unmaps, closes, removes the name if last; never throws

  // The name given to the constructor (without the leading "/").
  [[nodiscard]] const std::string& Name() const noexcept { return FName; }
  // The descriptor of the shared-memory object (close-on-exec).
  [[nodiscard]] int Handle() const noexcept { return FHandle.Get(); }
  // The mapped size in bytes: the size asked for when the object was new, else the size
  // the existing object had. Every access must stay below it.
  [[nodiscard]] std::size_t Size() const noexcept { return FSize; }
  // The first byte of the mapping; valid for the object's lifetime. Unguarded.
  [[nodiscard]] std::uint8_t* Memory() const noexcept { return FMemory; }
  // The object's size as the system tells it now (another process may have changed it);
  // -1 when it cannot be told.
  [[nodiscard]] std::int64_t CurrentSize() const noexcept;

  // Guarded accesses. Each returns false, having done all or part of its work, when the
  // system refused the access (SIGBUS: the object is now smaller than the mapping).
  // REQUIRES: the range [AOffset, AOffset + ACount) lies within Size().
  [[nodiscard]] bool GuardedRead(std::size_t AOffset, void* ADest,
                                 std::size_t ACount) const noexcept;
  [[nodiscard]] bool GuardedWrite(std::size_t AOffset, const void* ASource,
                                  std::size_t ACount) const noexcept;
  // One byte with acquire (load) or release (store) order.
  [[nodiscard]] bool GuardedLoadAcquire(std::size_t AOffset, std::uint8_t& AValue) const noexcept;
  [[nodiscard]] bool GuardedStoreRelease(std::size_t AOffset, std::uint8_t AValue) const noexcept;

  // The aligned 32-bit word at AOffset, with acquire order.
  [[nodiscard]] bool GuardedLoadWord(std::size_t AOffset, std::uint32_t& AValue) const noexcept;
  // The word at AOffset as a futex shared with the other processes that map the object (not
  // a private one). WakeWord wakes every waiter; WaitWord sleeps while the word still holds
  // AExpected, for ATimeout at most, and may return early for no reason. Neither touches
  // the memory itself, so neither can fault; a refused call does nothing.
  // REQUIRES: AOffset is a multiple of 4 within Size().
  void WakeWord(std::size_t AOffset) const noexcept;
  void WaitWord(std::size_t AOffset, std::uint32_t AExpected,
                std::chrono::nanoseconds ATimeout) const noexcept;

  // Removes the name "/" + AName now, whoever uses it (for teardown and tests). Objects
  // already mapped stay valid. Returns false when there was no such name or removal
  // failed; never throws.
  static bool Unlink(std::string_view AName) noexcept;

 private:
  std::string FName;
  common::TUniqueFd FHandle;
  std::size_t FSize = 0;
  std::uint8_t* FMemory = nullptr;
};

}  // namespace gw::gateway

#endif  // GW_GATEWAY_CUMEMORYMAPPEDFILES_H_
