// The transport block's reader on arbitrary block bytes.
//
// The input is the whole block: a shared-memory object of exactly the input's size is
// made with these bytes and opened as a transport block, as the gateway opens a block that
// exists already. Checked: a block shorter than its header is refused (EOSError EINVAL);
// the states and the state word are the bytes at their offsets; Text() gives exactly the
// bytes its length field announces, or raises EWebMMFError for a length that is negative
// or runs past the block and EEncodingError for bytes that are not UTF-8, and nothing
// else. Then the object is cut to nothing behind the mapping's back: every access must
// raise EWebMMFAccessError instead of faulting.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/cuExceptions.h"
#include "common/cuHandles.h"
#include "common/cuText.h"
#include "fuzz/FuzzCheck.h"
#include "gateway/unWebMMF.h"

namespace {

using gw::fuzz::Check;
using gw::fuzz::Fail;
using gw::gateway::TWebMemoryMappedFile;

// The object's name, removed again whatever happens to the block.
class TBlockName {
 public:
  TBlockName() : FName("porvane-fuzz-block-" + std::to_string(::getpid())) {
    TWebMemoryMappedFile::Unlink(FName);  // left over by an earlier run that crashed
  }
  TBlockName(const TBlockName&) = delete;
  TBlockName& operator=(const TBlockName&) = delete;
  ~TBlockName() { TWebMemoryMappedFile::Unlink(FName); }
  [[nodiscard]] const std::string& Name() const noexcept { return FName; }
  [[nodiscard]] std::string Path() const { return "/" + FName; }

 private:
  std::string FName;
};

// A new object of exactly ABytes.
void MakeObject(const TBlockName& AName, std::string_view ABytes) {
  const gw::common::TUniqueFd fd(
      ::shm_open(AName.Path().c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
  if (!fd.Valid()) Fail("shm_open failed", AName.Name());
  if (::ftruncate(fd.Get(), static_cast<off_t>(ABytes.size())) != 0) Fail("ftruncate failed");
  if (!ABytes.empty() &&
      ::pwrite(fd.Get(), ABytes.data(), ABytes.size(), 0) != static_cast<ssize_t>(ABytes.size()))
    Fail("pwrite failed");
}

std::int64_t LengthField(std::string_view ABlock) {
  std::uint32_t value = 0;
  for (int i = 7; i >= 4; --i) value = (value << 8) | static_cast<unsigned char>(ABlock[i]);
  return static_cast<std::int32_t>(value);
}

// What Text() must give for ABlock: the text, or the class of the error.
struct TExpected {
  std::optional<std::string> Text;
  std::string_view Error;
};

TExpected ExpectedText(std::string_view ABlock) {
  const std::int64_t length = LengthField(ABlock);
  if (length < 0 || static_cast<std::size_t>(length) > ABlock.size() - 8)
    return {std::nullopt, "EWebMMFError"};
  const std::string_view text = ABlock.substr(8, static_cast<std::size_t>(length));
  if (!gw::common::IsValidUtf8(text)) return {std::nullopt, "EEncodingError"};
  return {std::string(text), {}};
}

void CheckReading(const TWebMemoryMappedFile& ABlock, std::string_view ABytes) {
  Check(ABlock.Size() == ABytes.size(), "mapped size differs from the object's", ABytes);
  Check(static_cast<std::uint8_t>(ABlock.ServerState()) == static_cast<unsigned char>(ABytes[0]),
        "server state differs", ABytes);
  Check(static_cast<std::uint8_t>(ABlock.ExecutorState()) == static_cast<unsigned char>(ABytes[1]),
        "executor state differs", ABytes);
  const std::uint32_t word = ABlock.StateWord();
  Check(std::string_view(reinterpret_cast<const char*>(&word), 4) == ABytes.substr(0, 4),
        "state word differs", ABytes);
  const TExpected expected = ExpectedText(ABytes);
  try {
    const std::string text = ABlock.Text();
    Check(expected.Text == text, "text differs from the announced bytes", ABytes);
  } catch (const gw::common::Exception& e) {
    Check(!expected.Text && e.ClassName() == expected.Error, "unexpected error", e.what());
  }
}

// After the object is cut to nothing, every access faults and must raise, not crash.
void CheckCutBlock(const TWebMemoryMappedFile& ABlock) {
  if (::ftruncate(ABlock.Handle(), 0) != 0) Fail("ftruncate failed");
  const auto raisesAccessError = [](const auto& AAccess) {
    try {
      AAccess();
    } catch (const gw::gateway::EWebMMFAccessError&) {
      return true;
    }
    return false;
  };
  Check(raisesAccessError([&] { (void)ABlock.Text(); }), "Text of a cut block");
  Check(raisesAccessError([&] { (void)ABlock.ServerState(); }), "ServerState of a cut block");
  Check(raisesAccessError([&] { ABlock.CheckSize(); }), "CheckSize of a cut block");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string_view bytes = gw::fuzz::InputOf(AData, ASize);
  static const TBlockName name;
  MakeObject(name, bytes);
  std::unique_ptr<TWebMemoryMappedFile> block;
  try {
    block = std::make_unique<TWebMemoryMappedFile>(name.Name());
  } catch (const gw::common::EOSError& e) {
    TWebMemoryMappedFile::Unlink(name.Name());
    Check(bytes.size() < gw::gateway::kMinSharedMemorySize && e.ErrorCode() == EINVAL,
          "block refused", e.what());
    return 0;
  }
  Check(bytes.size() >= gw::gateway::kMinSharedMemorySize, "short block accepted", bytes);
  CheckReading(*block, bytes);
  CheckCutBlock(*block);
  block.reset();  // the last user of the name removes it
  return 0;
}
