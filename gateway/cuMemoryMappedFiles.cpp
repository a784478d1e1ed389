#include "gateway/cuMemoryMappedFiles.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

TMemoryMappedFile::TMemoryMappedFile(std::string AName, std::int64_t ASize)
    : FName(std::move(AName)) {
  GW_ASSERT(!FName.empty());
  GW_ASSERT(ASize > 0);
  const std::string objectName = ObjectName(FName);
  const std::scoped_lock lock(gNamesLock);
  TCreatedName created(objectName);
  // Create exclusively first, so that a new object is told from an existing one without
  // guessing from its size; when it exists, open it as it is. Should it vanish between
  // the two calls, try again.
  for (;;) {
    FHandle.Reset(::shm_open(objectName.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
    if (FHandle.Valid()) {
      created.Arm();
      if (::ftruncate(FHandle.Get(), static_cast<off_t>(ASize)) != 0) common::RaiseLastOSError();
      FSize = static_cast<std::size_t>(ASize);
      break;
    }
    if (errno != EEXIST) common::RaiseLastOSError();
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

bool TMemoryMappedFile::Unlink(std::string_view AName) noexcept {
  try {
    return ::shm_unlink(ObjectName(AName).c_str()) == 0;
  } catch (...) {  // the name could not even be built (out of memory)
    return false;
  }
}

}  // namespace gw::gateway
