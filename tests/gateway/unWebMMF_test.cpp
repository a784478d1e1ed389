/*
 * Exercises TWebMemoryMappedFile, a named shared-memory block whose byte layout the tests pin
 * exactly. Byte 0 holds the server state, byte 1 the executor state, bytes 2 and 3 are reserved,
 * bytes 4 to 7 hold a little-endian int32 text length, and UTF-8 text starts at byte 8. The
 * fixture opens a fresh block under a unique name and gives helpers that read and write the raw
 * header directly, so a test can check both what the accessors return and what they leave in
 * memory. Further tests map one name twice to show shared contents and wake-ups through
 * WaitForStateChange. Others pre-size or truncate the backing object to check how size limits and
 * lost pages are reported.
 */
#include "gateway/unWebMMF.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/cuExceptions.h"
#include "common/cuHandles.h"
#include "tests/gateway/ShmTestNames.h"

namespace gw::gateway {
namespace {

using TServer = TWebMMFServerState;
using TExecutor = TWebMMFExecutorState;

class TWebMemoryMappedFileTest : public ::testing::Test {
 protected:
  // FNames is declared before FBlock, so it is constructed first and New() can already be called
  // in this initializer list.
  TWebMemoryMappedFileTest() : FBlock(std::make_unique<TWebMemoryMappedFile>(FNames.New())) {}

  std::uint8_t* Bytes() { return FBlock->Memory(); }
  // Reads the length field raw at offset 4, bypassing the checks in Text(), so tests can see
  // values that Text() would refuse.
  std::int32_t StoredLength() {
    std::int32_t length = 0;
    std::memcpy(&length, Bytes() + 4, 4);  // the test host is little-endian, like the layout
    return length;
  }
  // Writes any int32 into the length field, negative or past the block included, without touching
  // the text bytes.
  void StoreLength(std::int32_t ALength) { std::memcpy(Bytes() + 4, &ALength, 4); }
  // Reads ACount bytes from offset 8 whatever the stored length says, which exposes what is left
  // of earlier, longer texts.
  std::string StoredBytes(std::size_t ACount) {
    return std::string(reinterpret_cast<const char*>(Bytes() + 8), ACount);
  }
  // The message of what Text() raises, "" when it raises nothing.
  std::string TextError() {
    try {
      (void)FBlock->Text();
    } catch (const common::Exception& e) {
      // The "<class>: <message>" form lets the expected strings in the case tables name the
      // exception class as well as the message.
      return std::string(e.ClassName()) + ": " + e.Message();
    }
    return "";
  }

  TShmTestNames FNames;
  std::unique_ptr<TWebMemoryMappedFile> FBlock;
};

TEST_F(TWebMemoryMappedFileTest, FreshBlockIsWorkingWaitingAndEmpty) {
  // Size is the whole mapping and MaxTextSize is Size minus the 8-byte header: 5242880 - 8 =
  // 5242872.
  EXPECT_EQ(5242880u, FBlock->Size());
  EXPECT_EQ(5242872u, FBlock->MaxTextSize());
  EXPECT_EQ(TServer::wssWorking, FBlock->ServerState());
  EXPECT_EQ(TExecutor::wesWaitForQuery, FBlock->ExecutorState());
  EXPECT_EQ("", FBlock->Text());
}

TEST_F(TWebMemoryMappedFileTest, StatesAreBytesZeroAndOneAndNothingElse) {
  // Fills the first 16 bytes with 0xAA, so any byte the two setters write besides their own shows
  // up in the comparison.
  std::memset(Bytes(), 0xAA, 16);
  FBlock->SetServerState(TServer::wssNeedTerminate);
  FBlock->SetExecutorState(TExecutor::wesNeedTerminate);
  // Only bytes 0 and 1 change, to 3 and 4; the length field at bytes 4 to 7 keeps its 0xAA filler.
  const std::uint8_t kExpected[16] = {3,    4,    0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                                      0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(0, std::memcmp(kExpected, Bytes(), 16));
  EXPECT_EQ(TServer::wssNeedTerminate, FBlock->ServerState());
  EXPECT_EQ(TExecutor::wesNeedTerminate, FBlock->ExecutorState());
  // The getters cast the raw byte back to the enumeration: 2 reads as wssTakeIt, and 9 comes back
  // unchanged as shown below.
  Bytes()[0] = 2;
  Bytes()[1] = 9;  // a program's value outside the enumeration comes back as it is
  EXPECT_EQ(TServer::wssTakeIt, FBlock->ServerState());
  EXPECT_EQ(9, static_cast<int>(FBlock->ExecutorState()));
}

TEST_F(TWebMemoryMappedFileTest, TextIsByteCountThenUtf8Bytes) {
  // Each Length is the UTF-8 byte count, not the character count: six Cyrillic letters take 12
  // bytes, and "x", one four-byte character and "y" take 6.
  const struct {
    const char* Label;
    std::string Text;
    std::int32_t Length;
  } kCases[] = {
      {"empty", "", 0},
      {"ascii", "\"a=1\" \"b=2\" ", 12},
      {"six Cyrillic letters", "Привет", 12},
      {"four-byte character", "x\xF0\x9F\x98\x80y", 6},
      {"line breaks", "a\r\nb", 4},
  };
  for (const auto& c : kCases) {
    // Markers placed in reserved bytes 2 and 3 before each write prove that SetText leaves them
    // alone.
    Bytes()[2] = 0x11;
    Bytes()[3] = 0x22;
    FBlock->SetText(c.Text);
    EXPECT_EQ(c.Length, StoredLength()) << c.Label;
    // The raw bytes after the header equal the input string, so the text is stored as UTF-8 with
    // no conversion.
    EXPECT_EQ(c.Text, StoredBytes(c.Text.size())) << c.Label;
    EXPECT_EQ(c.Text, FBlock->Text()) << c.Label;
    EXPECT_EQ(0x11, Bytes()[2]) << c.Label;  // reserved bytes untouched
    EXPECT_EQ(0x22, Bytes()[3]) << c.Label;
    EXPECT_EQ(0, Bytes()[0]) << c.Label;  // states untouched
    EXPECT_EQ(0, Bytes()[1]) << c.Label;
  }
}

TEST_F(TWebMemoryMappedFileTest, LengthIsLittleEndian) {
  // A length of 0x0102 (258) has two different low bytes, which makes the byte order visible: 0x02
  // lands first, at offset 4.
  FBlock->SetText(std::string(0x0102, 'x'));
  EXPECT_EQ(0x02, Bytes()[4]);
  EXPECT_EQ(0x01, Bytes()[5]);
  EXPECT_EQ(0x00, Bytes()[6]);
  EXPECT_EQ(0x00, Bytes()[7]);
}

TEST_F(TWebMemoryMappedFileTest, ShorterTextLeavesTheOldTail) {
  // Writing "XY" over "abcdef" rewrites only the length and two bytes; bytes 2 to 5 keep "cdef",
  // and Text() stops at the stored length.
  FBlock->SetText("abcdef");
  FBlock->SetText("XY");
  EXPECT_EQ("XYcdef", StoredBytes(6));
  EXPECT_EQ("XY", FBlock->Text());
}

TEST_F(TWebMemoryMappedFileTest, TextThatDoesNotFitRaisesAndWritesNothing) {
  FBlock->SetText("old");
  // One byte more than MaxTextSize must raise EWebMMFError before anything reaches the block.
  try {
    FBlock->SetText(std::string(FBlock->MaxTextSize() + 1, 'z'));
    FAIL() << "no error";
  } catch (const EWebMMFError& e) {
    EXPECT_EQ("Text does not fit the transport block", e.Message());
    EXPECT_STREQ("EWebMMFError", e.ClassName());
  }
  // After the failed call the length is still 3 and the byte after "old" is still zero, so no byte
  // of the oversized text was copied.
  EXPECT_EQ(3, StoredLength());
  EXPECT_EQ("old", StoredBytes(3));
  EXPECT_EQ(0, Bytes()[8 + 3]);

  // Exactly MaxTextSize bytes fill the block up to its last byte, at Size() - 1.
  FBlock->SetText(std::string(FBlock->MaxTextSize(), 'z'));  // exactly full fits
  EXPECT_EQ(5242872, StoredLength());
  EXPECT_EQ('z', static_cast<char>(Bytes()[FBlock->Size() - 1]));
}

TEST_F(TWebMemoryMappedFileTest, StoredLengthOutsideTheBlockRaises) {
  // Text() checks the stored length against 0 and MaxTextSize before decoding. 5242872 + 1 =
  // 5242873 is refused, and so are both extreme int32 values.
  const struct {
    std::int32_t Length;
    std::string Expected;
  } kCases[] = {
      {-1, "EWebMMFError: Invalid text length in the transport block"},
      {INT32_MIN, "EWebMMFError: Invalid text length in the transport block"},
      {5242873, "EWebMMFError: Invalid text length in the transport block"},
      {INT32_MAX, "EWebMMFError: Invalid text length in the transport block"},
      {5242872, ""},  // the whole text area (zero bytes are valid UTF-8)
  };
  for (const auto& c : kCases) {
    StoreLength(c.Length);
    EXPECT_EQ(c.Expected, TextError()) << c.Length;
    EXPECT_EQ(c.Length, StoredLength()) << c.Length;  // the block is left as it was
  }
}

TEST_F(TWebMemoryMappedFileTest, InvalidUtf8RaisesTheEncodingError) {
  // Text() decodes strictly: every malformed sequence raises EEncodingError with this message
  // rather than being replaced.
  const std::string kError =
      "EEncodingError: No mapping for the Unicode character exists in the target multi-byte "
      "code page";
  const struct {
    const char* Label;
    std::string Bytes;
  } kCases[] = {
      {"lone continuation byte", "a\x80"}, {"byte FF", "\xFF"},
      {"overlong slash", "\xC0\xAF"},      {"surrogate", "\xED\xA0\x80"},
      {"cut sequence", "\xE2\x82"},        {"above U+10FFFF", "\xF4\x90\x80\x80"},
  };
  for (const auto& c : kCases) {
    // The raw bytes go straight into the text area, since SetText would replace malformed input,
    // as the next test shows.
    std::memcpy(Bytes() + 8, c.Bytes.data(), c.Bytes.size());
    StoreLength(static_cast<std::int32_t>(c.Bytes.size()));
    EXPECT_EQ(kError, TextError()) << c.Label;
  }
}

TEST_F(TWebMemoryMappedFileTest, InvalidUtf8IsStoredAsReplacementCharacters) {
  // Unlike Text(), SetText replaces the invalid byte 0xFF with the three-byte replacement
  // character instead of raising.
  FBlock->SetText(
      "a\xFF"
      "b");
  EXPECT_EQ(
      "a\xEF\xBF\xBD"
      "b",
      FBlock->Text());
  // 1 byte for "a" + 3 for the replacement character + 1 for "b" = 5.
  EXPECT_EQ(5, StoredLength());
}

TEST_F(TWebMemoryMappedFileTest, TwoObjectsWithOneNameShareOneBlock) {
  // A second object opened on the same name maps the same memory, so writes through FBlock are
  // read through other.
  const TWebMemoryMappedFile other(FBlock->Name());
  FBlock->SetServerState(TServer::wssWaitForResult);
  FBlock->SetText("Привет");
  EXPECT_EQ(TServer::wssWaitForResult, other.ServerState());
  EXPECT_EQ("Привет", other.Text());
}

// A side that waits on the state word: how long WaitForStateChange took.
std::future<std::chrono::steady_clock::duration> WaitInBackground(
    const TWebMemoryMappedFile& ABlock, std::uint32_t AWord, std::chrono::milliseconds ATimeout) {
  // The lambda captures ABlock by reference, so the block must outlive the future; each caller
  // calls get() while its block still exists.
  return std::async(std::launch::async, [&ABlock, AWord, ATimeout] {
    const auto start = std::chrono::steady_clock::now();
    // The elapsed time is what tells a wake-up from a wait that ran to its timeout.
    ABlock.WaitForStateChange(AWord, ATimeout);
    return std::chrono::steady_clock::now() - start;
  });
}

TEST_F(TWebMemoryMappedFileTest, AStateStoreWakesAWaiterInAnotherMapping) {
  using namespace std::chrono_literals;
  const TWebMemoryMappedFile other(FBlock->Name());
  // One pass stores the executor state and one the server state; each store must wake a thread
  // waiting through a second mapping.
  for (const bool server : {false, true}) {
    // The expected word is taken before the store changes it. The 10 s timeout against the 5 s
    // bound below separates a wake-up from a timeout.
    auto waited = WaitInBackground(other, other.StateWord(), 10s);
    std::this_thread::sleep_for(100ms);  // let it fall asleep first
    if (server)
      FBlock->SetServerState(TServer::wssWaitForResult);
    else
      FBlock->SetExecutorState(TExecutor::wesReady);
    EXPECT_LT(waited.get(), 5s) << "woken by the " << (server ? "server" : "executor") << " state";
  }
}

TEST_F(TWebMemoryMappedFileTest, AStoreThatDoesNotWakeIsSeenAtTheWaitsEnd) {
  using namespace std::chrono_literals;
  // A program that only polls stores its state without waking anyone.
  auto waited = WaitInBackground(*FBlock, FBlock->StateWord(), 300ms);
  std::this_thread::sleep_for(50ms);
  // A plain atomic release store of the executor byte, as a polling program makes, which issues no
  // wake-up.
  std::atomic_ref<std::uint8_t>(Bytes()[1])
      .store(static_cast<std::uint8_t>(TExecutor::wesReady), std::memory_order_release);
  // The waiter sleeps through nearly all of its 300 ms timeout, yet the stored value is visible
  // once the wait ends.
  EXPECT_GE(waited.get(), 250ms);
  EXPECT_EQ(TExecutor::wesReady, FBlock->ExecutorState());
  // A word that changed before the wait ends it at once.
  const auto start = std::chrono::steady_clock::now();
  // XOR with 1 gives a word that cannot equal the current one, so the wait returns without
  // sleeping.
  FBlock->WaitForStateChange(FBlock->StateWord() ^ 1, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(TWebMemoryMappedFileTest, SmallerExistingBlockIsBoundedByItsOwnSize) {
  const std::string name = FNames.New();
  {
    // A 16-byte object created under the name before TWebMemoryMappedFile opens it makes the class
    // use that existing size.
    const common::TUniqueFd fd(::shm_open(("/" + name).c_str(), O_CREAT | O_RDWR, 0600));
    ASSERT_TRUE(fd.Valid());
    ASSERT_EQ(0, ::ftruncate(fd.Get(), 16));
  }
  TWebMemoryMappedFile small(name);
  ASSERT_EQ(16u, small.Size());
  // 16 - 8 header bytes leaves 8 bytes of text, and both SetText and Text check against this
  // smaller area.
  EXPECT_EQ(8u, small.MaxTextSize());
  small.SetText("12345678");
  EXPECT_EQ("12345678", small.Text());
  EXPECT_THROW(small.SetText("123456789"), EWebMMFError);
  std::int32_t length = 9;
  // A stored length of 9 is one past the 8-byte area, so Text() must refuse it.
  std::memcpy(small.Memory() + 4, &length, 4);
  EXPECT_THROW((void)small.Text(), EWebMMFError);
}

TEST_F(TWebMemoryMappedFileTest, HugeExistingBlockIsBoundedByTheLengthField) {
  const std::string name = FNames.New();
  {
    const common::TUniqueFd fd(::shm_open(("/" + name).c_str(), O_CREAT | O_RDWR, 0600));
    ASSERT_TRUE(fd.Valid());
    ASSERT_EQ(0, ::ftruncate(fd.Get(), off_t{3} << 30));  // sparse: no memory is used
  }
  const TWebMemoryMappedFile huge(name);
  // The 3 GiB object is reported in full by Size, but MaxTextSize stops at INT32_MAX because the
  // length field is an int32.
  EXPECT_EQ(std::size_t{3} << 30, huge.Size());
  EXPECT_EQ(2147483647u, huge.MaxTextSize());
}

TEST_F(TWebMemoryMappedFileTest, ABlockMadeSmallerRaisesInsteadOfFaulting) {
  // 10000 bytes of text reach past the first 4096-byte page, which the one-page case below relies
  // on.
  FBlock->SetText(std::string(10000, 'x'));
  const struct {
    const char* Label;
    std::function<void()> Access;
  } kAccesses[] = {
      {"ServerState", [this] { (void)FBlock->ServerState(); }},
      {"SetServerState", [this] { FBlock->SetServerState(TServer::wssWaitForResult); }},
      {"ExecutorState", [this] { (void)FBlock->ExecutorState(); }},
      {"SetExecutorState", [this] { FBlock->SetExecutorState(TExecutor::wesReady); }},
      {"Text", [this] { (void)FBlock->Text(); }},
      {"SetText", [this] { FBlock->SetText("answer"); }},
      {"CheckSize", [this] { FBlock->CheckSize(); }},
  };
  // As a program that truncates its block would: nothing of it is left.
  ASSERT_EQ(0, ::ftruncate(FBlock->Handle(), 0));
  // With the object truncated to zero, each access must raise EWebMMFAccessError. CheckSize
  // reports the changed size and every other access reports that the block cannot be accessed.
  for (const auto& a : kAccesses) {
    try {
      a.Access();
      ADD_FAILURE() << a.Label << " raised nothing";
    } catch (const EWebMMFAccessError& e) {
      EXPECT_EQ(a.Label == std::string("CheckSize") ? "The transport block's size has changed"
                                                    : "The transport block cannot be accessed",
                e.Message())
          << a.Label;
    }
  }
  // One page left: the header is there, the text past it is not, and the size tells.
  ASSERT_EQ(0, ::ftruncate(FBlock->Handle(), 4096));
  // With one page left, the 8-byte header is mapped again, so the state accessors work.
  FBlock->SetServerState(TServer::wssWaitForResult);
  EXPECT_EQ(TServer::wssWaitForResult, FBlock->ServerState());
  // 10000 is within the original MaxTextSize but past the single page, so Text() must raise the
  // access error rather than the length error.
  StoreLength(10000);
  EXPECT_EQ("EWebMMFAccessError: The transport block cannot be accessed", TextError());
  EXPECT_THROW(FBlock->CheckSize(), EWebMMFAccessError);
  // Restoring the object to kWebMMFSize makes CheckSize pass again.
  ASSERT_EQ(0, ::ftruncate(FBlock->Handle(), static_cast<off_t>(kWebMMFSize)));
  EXPECT_NO_THROW(FBlock->CheckSize());
}

}  // namespace
}  // namespace gw::gateway
