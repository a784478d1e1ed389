/*
 * Exercises TMemoryMappedFile over POSIX shared memory. A new object gets the size asked for and
 * is all zero. An existing one is used at its own size with its contents. Objects sharing a name
 * share the memory, and the name goes with the last user in this process. Bad arguments raise
 * assertions, system refusals raise EOSError with their errno, and guarded accesses survive the
 * object being shrunk. Plant makes objects outside the class, as another process would, and
 * ErrorOf reduces a construction to its error code. Every name comes from FNames, which unlinks
 * them all when the test ends.
 */
#include "gateway/cuMemoryMappedFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "common/cuExceptions.h"
#include "common/cuHandles.h"
#include "tests/gateway/ShmTestNames.h"

namespace gw::gateway {
namespace {

using common::EAssertionFailed;
using common::EOSError;
using common::TUniqueFd;

class TMemoryMappedFileTest : public ::testing::Test {
 protected:
  // Makes the object "/" + AName outside the class, ASize bytes, filled with AFill.
  static void Plant(const std::string& AName, off_t ASize, std::uint8_t AFill) {
    // O_EXCL makes Plant fail on a leftover name, so the test always sees the object it planted. A
    // size of 0 skips the mapping, because a zero-length mmap fails.
    const TUniqueFd fd(::shm_open(("/" + AName).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600));
    ASSERT_TRUE(fd.Valid()) << AName;
    ASSERT_EQ(0, ::ftruncate(fd.Get(), ASize));
    if (ASize == 0) return;
    void* memory = ::mmap(nullptr, ASize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    ASSERT_NE(MAP_FAILED, memory);
    std::memset(memory, AFill, ASize);
    ::munmap(memory, ASize);
  }

  // Returns 0 when construction succeeds; the object is destroyed at the end of the try block.
  // Exceptions other than EOSError, such as EAssertionFailed, propagate.
  static int ErrorOf(const std::string& AName, std::int64_t ASize,
                     TShmCreation ACreation = TShmCreation::scCreateOrOpen) {
    try {
      const TMemoryMappedFile file(AName, ASize, ACreation);
    } catch (const EOSError& e) {
      return e.ErrorCode();
    }
    return 0;
  }

  TShmTestNames FNames;
};

TEST_F(TMemoryMappedFileTest, NewObjectHasTheSizeAskedForAndIsAllZero) {
  const std::string name = FNames.New();
  const TMemoryMappedFile file(name, 65536);
  EXPECT_EQ(name, file.Name());
  ASSERT_EQ(65536u, file.Size());
  // Every byte is checked, not just a sample, to show the whole new object is zero.
  for (std::size_t i = 0; i < file.Size(); ++i) ASSERT_EQ(0, file.Memory()[i]) << i;

  struct stat status {};
  ASSERT_EQ(0, ::stat(("/dev/shm/" + name).c_str(), &status));
  EXPECT_EQ(65536, status.st_size);
  EXPECT_EQ(0600u, status.st_mode & 0777);
  // Besides the size, the object is created with mode 0600 and its descriptor is close-on-exec.
  EXPECT_EQ(FD_CLOEXEC, ::fcntl(file.Handle(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(TMemoryMappedFileTest, ExistingObjectIsUsedAtItsOwnSizeWithItsContents) {
  const std::string name = FNames.New();
  Plant(name, 4096, 0x5A);
  // The 5 MiB asked for is ignored: an existing object keeps its size and contents.
  const TMemoryMappedFile file(name, 5242880);
  ASSERT_EQ(4096u, file.Size());
  EXPECT_EQ(0x5A, file.Memory()[0]);
  EXPECT_EQ(0x5A, file.Memory()[4095]);
}

TEST_F(TMemoryMappedFileTest, TwoObjectsWithOneNameShareTheMemory) {
  const std::string name = FNames.New();
  const TMemoryMappedFile first(name, 4096);
  const TMemoryMappedFile second(name, 4096);
  first.Memory()[100] = 0x42;
  EXPECT_EQ(0x42, second.Memory()[100]);
  // Two mappings at different addresses see the same memory.
  EXPECT_NE(first.Memory(), second.Memory());
}

TEST_F(TMemoryMappedFileTest, NameGoesWithTheLastObjectThatUsesIt) {
  const std::string name = FNames.New();
  auto first = std::make_unique<TMemoryMappedFile>(name, 4096);
  auto second = std::make_unique<TMemoryMappedFile>(name, 4096);
  // The name stays while one object still uses it.
  first.reset();
  EXPECT_TRUE(TShmTestNames::Exists(name));
  second.reset();
  EXPECT_FALSE(TShmTestNames::Exists(name));
}

TEST_F(TMemoryMappedFileTest, UnlinkRemovesTheNameButKeepsTheMapping) {
  const std::string name = FNames.New();
  const TMemoryMappedFile file(name, 4096);
  EXPECT_TRUE(TMemoryMappedFile::Unlink(name));
  EXPECT_FALSE(TShmTestNames::Exists(name));
  // A second Unlink finds no name and returns false. The mapping itself stays usable after the
  // name is gone.
  EXPECT_FALSE(TMemoryMappedFile::Unlink(name));
  file.Memory()[4095] = 1;  // still mapped
  EXPECT_EQ(1, file.Memory()[4095]);
}

TEST_F(TMemoryMappedFileTest, PreconditionsAreAssertions) {
  EXPECT_THROW(TMemoryMappedFile("", 4096), EAssertionFailed);
  const std::string name = FNames.New();
  EXPECT_THROW(TMemoryMappedFile(name, 0), EAssertionFailed);
  EXPECT_THROW(TMemoryMappedFile(name, -1), EAssertionFailed);
  // The assertions fire before any object is made, so no name is left.
  EXPECT_FALSE(TShmTestNames::Exists(name));
}

TEST_F(TMemoryMappedFileTest, ObjectTooSmallForAHeaderIsRefusedAndLeftAlone) {
  const struct {
    off_t Size;
    int Expected;
  } kCases[] = {{0, EINVAL}, {7, EINVAL}, {8, 0}};
  for (const auto& c : kCases) {
    const std::string name = FNames.New();
    Plant(name, c.Size, 0);
    EXPECT_EQ(c.Expected, ErrorOf(name, 4096)) << c.Size;
    EXPECT_EQ(c.Expected != 0, TShmTestNames::Exists(name)) << c.Size;
  }
}

TEST_F(TMemoryMappedFileTest, ObjectOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving an object away needs root";
  const std::string name = FNames.New();
  Plant(name, 4096, 0);
  {
    const TUniqueFd fd(::shm_open(("/" + name).c_str(), O_RDWR, 0));
    // The object is handed to another user and group, so opening it is refused with EACCES and the
    // object stays.
    ASSERT_EQ(0, ::fchown(fd.Get(), 65534, 65534));
  }
  EXPECT_EQ(EACCES, ErrorOf(name, 4096));
  EXPECT_TRUE(TShmTestNames::Exists(name));
}

TEST_F(TMemoryMappedFileTest, NameTheSystemRefusesRaisesItsError) {
  EXPECT_EQ(EINVAL, ErrorOf("a/b", 4096));
  // A name with '/' gives EINVAL. A 300-character name only needs to give some error.
  EXPECT_NE(0, ErrorOf(std::string(300, 'x'), 4096));  // glibc: EINVAL or ENAMETOOLONG
}

TEST_F(TMemoryMappedFileTest, FailedCreationRemovesTheNewName) {
  const std::string name = FNames.New();
  // tmpfs accepts the size lazily or refuses it; the mapping cannot be made either way.
  EXPECT_NE(0, ErrorOf(name, std::numeric_limits<std::int64_t>::max() / 2));
  EXPECT_FALSE(TShmTestNames::Exists(name));
}

TEST_F(TMemoryMappedFileTest, CreatingOnlyANewObjectRefusesAnExistingName) {
  const std::string name = FNames.New();
  Plant(name, 4096, 0x5A);
  EXPECT_EQ(EEXIST, ErrorOf(name, 65536, TShmCreation::scCreateNew));
  struct stat status {};
  ASSERT_EQ(0, ::stat(("/dev/shm/" + name).c_str(), &status));
  EXPECT_EQ(4096, status.st_size) << "left as it was";
  const TMemoryMappedFile file(name, 4096);  // another may still open it
  EXPECT_EQ(0x5A, file.Memory()[0]);
  // A name of this process counts as existing too.
  EXPECT_EQ(EEXIST, ErrorOf(name, 4096, TShmCreation::scCreateNew));
}

// Replaces the reserving call for one test.
class TReserveFunction {
 public:
  // Swaps in AFunction and restores the previous one in the destructor, so later tests get the
  // real call back even when an assertion ends the test early.
  explicit TReserveFunction(TShmReserveFunction AFunction)
      : FPrevious(SetShmReserveFunction(AFunction)) {}
  ~TReserveFunction() { SetShmReserveFunction(FPrevious); }
  TReserveFunction(const TReserveFunction&) = delete;
  TReserveFunction& operator=(const TReserveFunction&) = delete;

 private:
  TShmReserveFunction FPrevious;
};

TEST_F(TMemoryMappedFileTest, PagesAreReservedAtCreation) {
  {
    const std::string name = FNames.New();
    const TMemoryMappedFile file(name, 65536, TShmCreation::scCreateNew);
    struct stat status {};
    ASSERT_EQ(0, ::fstat(file.Handle(), &status));
    // st_blocks counts 512-byte units, so at least 65536 bytes are allocated at creation rather
    // than on first touch.
    EXPECT_GE(status.st_blocks * 512, 65536) << "the pages are the object's already";
  }
  // A full /dev/shm: creation fails with its error and leaves no name.
  const TReserveFunction full([](int, off_t) { return ENOSPC; });
  for (const TShmCreation creation : {TShmCreation::scCreateNew, TShmCreation::scCreateOrOpen}) {
    const std::string name = FNames.New();
    EXPECT_EQ(ENOSPC, ErrorOf(name, 65536, creation));
    EXPECT_FALSE(TShmTestNames::Exists(name));
  }
}

TEST_F(TMemoryMappedFileTest, GuardedAccessesToAnObjectMadeSmallerFailInsteadOfFaulting) {
  const std::string name = FNames.New();
  const TMemoryMappedFile file(name, 65536);
  std::uint8_t bytes[16] = {1, 2, 3};
  std::uint8_t byte = 0;
  const struct {
    std::size_t Offset;
    off_t NewSize;
    bool Accessible;  // the pages at Offset are still part of the object
  } kCases[] = {
      {0, 65536, true},     // as created
      {0, 0, false},        // nothing left
      {8192, 4096, false},  // past the new end
      {100, 4096, true},    // the first page stays
      {8192, 65536, true},  // grown back: the pages are there again (all zero)
  };
  for (const auto& c : kCases) {
    // Shrinking and growing through the handle stand in for the other process. Each guarded call
    // must return false instead of faulting where the pages are gone. After growing back, the
    // store and load at offset 8192 see 7 again.
    ASSERT_EQ(0, ::ftruncate(file.Handle(), c.NewSize));  // as the other process would
    EXPECT_EQ(c.NewSize, file.CurrentSize());
    EXPECT_EQ(c.Accessible, file.GuardedWrite(c.Offset, bytes, sizeof bytes)) << c.NewSize;
    EXPECT_EQ(c.Accessible, file.GuardedRead(c.Offset, bytes, sizeof bytes)) << c.NewSize;
    EXPECT_EQ(c.Accessible, file.GuardedStoreRelease(c.Offset, 7)) << c.NewSize;
    EXPECT_EQ(c.Accessible, file.GuardedLoadAcquire(c.Offset, byte)) << c.NewSize;
    if (c.Accessible) {
      EXPECT_EQ(7, byte) << c.NewSize;
    }
  }
  // The faults caught leave the thread's signal mask as it was.
  sigset_t mask;
  // After the caught faults, SIGBUS must not be left blocked.
  ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, nullptr, &mask));
  EXPECT_FALSE(sigismember(&mask, SIGBUS));
}

TEST_F(TMemoryMappedFileTest, AFaultOutsideAGuardedAccessStillEndsTheProcess) {
  const std::string name = FNames.New();
  const TMemoryMappedFile file(name, 65536);
  // A successful guarded call first ensures the guard's handler is installed. The child then shows
  // that a plain access to a truncated object still dies of SIGBUS rather than being swallowed by
  // that handler.
  ASSERT_TRUE(file.GuardedStoreRelease(0, 1));  // the guard's handler is in place
  EXPECT_EXIT(
      {
        ASSERT_EQ(0, ::ftruncate(file.Handle(), 0));
        volatile std::uint8_t value = file.Memory()[0];
        (void)value;
        std::_Exit(0);
      },
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
      // A sanitizer reports the fault itself and ends the process with its exit code.
      [](int AStatus) { return WIFEXITED(AStatus) && WEXITSTATUS(AStatus) != 0; },
#else
      testing::KilledBySignal(SIGBUS),
#endif
      "");
}

}  // namespace
}  // namespace gw::gateway
