#include "gateway/cuMemoryMappedFiles.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/cuExceptions.h"

namespace gw::gateway {
namespace {

// How many live objects of this process use each name. The lock also covers creation,
// so two objects made at once under one name cannot see each other half-sized.
std::mutex gNamesLock;
std::unordered_map<std::string, int> gNameUses;  // guarded by gNamesLock

std::string ObjectName(std::string_view AName) { return "/" + std::string(AName); }

int ReserveByFallocate(int AFd, off_t ASize) { return ::posix_fallocate(AFd, 0, ASize); }

std::atomic<TShmReserveFunction> gReserve{ReserveByFallocate};

// ---- The SIGBUS guard ----
//
// A guarded access puts a jump target for its own range of the mapping in a thread-local
// slot; the handler jumps back to it when the fault lies in that range, so the access
// returns false. The accesses between the jump target and the fault are plain copies and
// byte loads and stores: nothing there has a destructor the jump would skip.

// The handler runs with the signal mask as it was (SA_NODEFER, nothing added), so the jump
// out of it need not restore the mask, and a guarded access makes no system call. Under a
// sanitizer the runtime's own handler runs first and may block signals of its own: there
// the jump restores the mask.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GW_SANITIZER_HANDLES_SIGNALS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GW_SANITIZER_HANDLES_SIGNALS 1
#endif
#ifdef GW_SANITIZER_HANDLES_SIGNALS
constexpr int kJumpRestoresMask = 1;
#else
constexpr int kJumpRestoresMask = 0;
#endif

struct TFaultGuard {
  sigjmp_buf Jump;
  const std::uint8_t* Begin = nullptr;
  const std::uint8_t* End = nullptr;
};

thread_local TFaultGuard* tFaultGuard = nullptr;
struct sigaction gPreviousBusAction {};
std::once_flag gBusHandlerInstalled;

void OnBusError(int ASignal, siginfo_t* AInfo, void* AContext) {
  TFaultGuard* const guard = tFaultGuard;
  // si_code > 0: a fault the system raised, not a signal someone sent.
  if (guard != nullptr && AInfo != nullptr && AInfo->si_code > 0) {
    const auto* address = static_cast<const std::uint8_t*>(AInfo->si_addr);
    if (address >= guard->Begin && address < guard->End) ::siglongjmp(guard->Jump, 1);
  }
  // Not a guarded access: the course the signal had before.
  const struct sigaction& previous = gPreviousBusAction;
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(ASignal, AInfo, AContext);
      return;
    }
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(ASignal);
    return;
  }
  // The default action: once it is in place again, the faulting access runs again and
  // ends the process; a signal that was sent is raised again.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  ::sigaction(SIGBUS, &byDefault, nullptr);
  if (AInfo == nullptr || AInfo->si_code <= 0) ::raise(SIGBUS);
}

void InstallBusHandler() {
  std::call_once(gBusHandlerInstalled, [] {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &gPreviousBusAction);
  });
}

// The byte accesses themselves. ThreadSanitizer's atomics take a lock of their own around
// the access, which a fault would jump past and leave locked; these stay uninstrumented
// (another process's writes are beyond its sight anyway).
[[gnu::noinline, gnu::no_sanitize("thread")]] std::uint8_t LoadAcquireByte(
    const std::uint8_t* AByte) noexcept {
  return __atomic_load_n(AByte, __ATOMIC_ACQUIRE);
}

[[gnu::noinline, gnu::no_sanitize("thread")]] std::uint32_t LoadAcquireWord(
    const std::uint32_t* AWord) noexcept {
  return __atomic_load_n(AWord, __ATOMIC_ACQUIRE);
}

[[gnu::noinline, gnu::no_sanitize("thread")]] void StoreReleaseByte(std::uint8_t* AByte,
                                                                    std::uint8_t AValue) noexcept {
  __atomic_store_n(AByte, AValue, __ATOMIC_RELEASE);
}

// Runs AAccess, which touches only [ABegin, ABegin + ACount) of a mapping; false when that
// access faulted.
template <typename TAccess>
bool RunGuarded(const std::uint8_t* ABegin, std::size_t ACount, const TAccess& AAccess) noexcept {
  TFaultGuard guard;
  guard.Begin = ABegin;
  guard.End = ABegin + ACount;
  TFaultGuard* volatile const outer = tFaultGuard;
  if (sigsetjmp(guard.Jump, kJumpRestoresMask) != 0) {
    tFaultGuard = outer;
    return false;
  }
  tFaultGuard = &guard;
  // Neither may the compiler move the access out of the guarded stretch.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  AAccess();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tFaultGuard = outer;
  return true;
}

// The mapping, until it is handed to the object (unmapped here if anything fails later).
class TMapping {
 public:
  TMapping(int AFd, std::size_t ASize) : FSize(ASize) {
    void* memory = ::mmap(nullptr, ASize, PROT_READ | PROT_WRITE, MAP_SHARED, AFd, 0);
    if (memory == MAP_FAILED) common::RaiseLastOSError();
    FMemory = static_cast<std::uint8_t*>(memory);
  }
  TMapping(const TMapping&) = delete;
  TMapping& operator=(const TMapping&) = delete;
  ~TMapping() {
    if (FMemory != nullptr) ::munmap(FMemory, FSize);
  }
  std::uint8_t* Release() noexcept { return std::exchange(FMemory, nullptr); }

 private:
  std::size_t FSize;
  std::uint8_t* FMemory = nullptr;
};

// Removes a name this call created, unless the object was completed.
class TCreatedName {
 public:
  explicit TCreatedName(std::string AObjectName) : FObjectName(std::move(AObjectName)) {}
  TCreatedName(const TCreatedName&) = delete;
  TCreatedName& operator=(const TCreatedName&) = delete;
  ~TCreatedName() {
    if (FArmed) ::shm_unlink(FObjectName.c_str());
  }
  void Arm() noexcept { FArmed = true; }
  void Keep() noexcept { FArmed = false; }

 private:
  std::string FObjectName;
  bool FArmed = false;
};

// The size an existing object is used at, after checking that it may be used at all:
// a plain shared-memory object of this user, big enough for a block header. /dev/shm is
// writable by everyone, so without the owner check another user could plant an object
// under a name we are about to use and read or forge what passes through it.
std::size_t CheckExisting(int AFd) {
  struct stat status {};
  if (::fstat(AFd, &status) != 0) common::RaiseLastOSError();
  if (status.st_uid != ::geteuid()) common::RaiseLastOSError(EACCES);
  if (!S_ISREG(status.st_mode)) common::RaiseLastOSError(EINVAL);
  if (status.st_size < static_cast<off_t>(kMinSharedMemorySize)) common::RaiseLastOSError(EINVAL);
  return static_cast<std::size_t>(status.st_size);
}

}  // namespace

TShmReserveFunction SetShmReserveFunction(TShmReserveFunction AFunction) noexcept {
  return gReserve.exchange(AFunction != nullptr ? AFunction : ReserveByFallocate);
}

TMemoryMappedFile::TMemoryMappedFile(std::string AName, std::int64_t ASize, TShmCreation ACreation)
    : FName(std::move(AName)) {
  GW_ASSERT(!FName.empty());
  GW_ASSERT(ASize > 0);
  InstallBusHandler();
  const std::string objectName = ObjectName(FName);
  const std::scoped_lock lock(gNamesLock);
  TCreatedName created(objectName);
  // Create exclusively first, so that a new object is told from an existing one without
  // guessing from its size; when it exists (and may be used), open it as it is. Should it
  // vanish between the two calls, try again.
  for (;;) {
    FHandle.Reset(::shm_open(objectName.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
    if (FHandle.Valid()) {
      created.Arm();
      if (::ftruncate(FHandle.Get(), static_cast<off_t>(ASize)) != 0) common::RaiseLastOSError();
      // Pages the system cannot give fail here, not as SIGBUS at a later access.
      if (const int e = gReserve.load()(FHandle.Get(), static_cast<off_t>(ASize)); e != 0)
        common::RaiseLastOSError(e);
      FSize = static_cast<std::size_t>(ASize);
      break;
    }
    if (errno != EEXIST || ACreation == TShmCreation::scCreateNew) common::RaiseLastOSError();
    FHandle.Reset(::shm_open(objectName.c_str(), O_RDWR | O_CLOEXEC, 0600));
    if (FHandle.Valid()) {
      FSize = CheckExisting(FHandle.Get());
      break;
    }
    if (errno != ENOENT) common::RaiseLastOSError();
  }
  TMapping mapping(FHandle.Get(), FSize);
  ++gNameUses[FName];  // may throw bad_alloc: the mapping and a new name then go again
  FMemory = mapping.Release();
  created.Keep();
}

TMemoryMappedFile::~TMemoryMappedFile() {
  ::munmap(FMemory, FSize);
  FHandle.Reset();
  const std::scoped_lock lock(gNamesLock);
  const auto uses = gNameUses.find(FName);
  if (uses != gNameUses.end() && --uses->second == 0) {
    gNameUses.erase(uses);
    ::shm_unlink(ObjectName(FName).c_str());
  }
}

std::int64_t TMemoryMappedFile::CurrentSize() const noexcept {
  struct stat status {};
  if (::fstat(FHandle.Get(), &status) != 0) return -1;
  return static_cast<std::int64_t>(status.st_size);
}

bool TMemoryMappedFile::GuardedRead(std::size_t AOffset, void* ADest,
                                    std::size_t ACount) const noexcept {
  const std::uint8_t* source = FMemory + AOffset;
  return RunGuarded(source, ACount, [&] { std::memcpy(ADest, source, ACount); });
}

bool TMemoryMappedFile::GuardedWrite(std::size_t AOffset, const void* ASource,
                                     std::size_t ACount) const noexcept {
  std::uint8_t* target = FMemory + AOffset;
  return RunGuarded(target, ACount, [&] { std::memcpy(target, ASource, ACount); });
}

bool TMemoryMappedFile::GuardedLoadAcquire(std::size_t AOffset,
                                           std::uint8_t& AValue) const noexcept {
  const std::uint8_t* byte = FMemory + AOffset;
  return RunGuarded(byte, 1, [&] { AValue = LoadAcquireByte(byte); });
}

bool TMemoryMappedFile::GuardedStoreRelease(std::size_t AOffset,
                                            std::uint8_t AValue) const noexcept {
  std::uint8_t* byte = FMemory + AOffset;
  return RunGuarded(byte, 1, [&] { StoreReleaseByte(byte, AValue); });
}

bool TMemoryMappedFile::GuardedLoadWord(std::size_t AOffset, std::uint32_t& AValue) const noexcept {
  const auto* word = reinterpret_cast<const std::uint32_t*>(FMemory + AOffset);
  return RunGuarded(FMemory + AOffset, sizeof *word, [&] { AValue = LoadAcquireWord(word); });
}

void TMemoryMappedFile::WakeWord(std::size_t AOffset) const noexcept {
  ::syscall(SYS_futex, FMemory + AOffset, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void TMemoryMappedFile::WaitWord(std::size_t AOffset, std::uint32_t AExpected,
                                 std::chrono::nanoseconds ATimeout) const noexcept {
  if (ATimeout <= std::chrono::nanoseconds::zero()) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ATimeout);
  timespec timeout{};
  timeout.tv_sec = static_cast<time_t>(seconds.count());
  timeout.tv_nsec = static_cast<long>((ATimeout - seconds).count());
  // EAGAIN (the word changed already), EINTR, ETIMEDOUT and EFAULT (the object shrank) all
  // end the wait; the caller looks at the states again in every case.
  ::syscall(SYS_futex, FMemory + AOffset, FUTEX_WAIT, AExpected, &timeout, nullptr, 0);
}

bool TMemoryMappedFile::Unlink(std::string_view AName) noexcept {
  try {
    return ::shm_unlink(ObjectName(AName).c_str()) == 0;
  } catch (...) {  // the name could not even be built (out of memory)
    return false;
  }
}

}  // namespace gw::gateway
