#include "porvane_app.h"

#include <fcntl.h>
#include <iconv.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>
#include <utility>

namespace porvane {

static_assert(std::atomic_ref<std::uint8_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);

namespace {

constexpr std::string_view kParamsFilePrefix = "CommandLineParamsFile=";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool StartsWith(std::string_view AText, std::string_view APrefix) {
  return AText.substr(0, APrefix.size()) == APrefix;
}

[[noreturn]] void RaiseErrno(const std::string& AWhat, int AErrno = errno) {
  throw EPorvaneError(AWhat + ": " + std::strerror(AErrno));
}

// ---- UTF-8 ----

// Length of the well-formed UTF-8 character at the start of AText, or 0 when it does not
// start with one; then AInvalid is the length of the maximal invalid subpart (at least 1).
std::size_t Utf8CharLength(std::string_view AText, std::size_t& AInvalid) {
  const auto byte = [&](std::size_t AIndex) { return static_cast<unsigned char>(AText[AIndex]); };
  const unsigned char lead = byte(0);
  AInvalid = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= AText.size()) return 0;
    const unsigned char b = byte(i);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
    AInvalid = i + 1;
  }
  return length;
}

void AppendLatin1(std::string& AOut, unsigned char AByte) {
  if (AByte < 0x80) {
    AOut += static_cast<char>(AByte);
  } else {
    AOut += static_cast<char>(0xC0 | (AByte >> 6));
    AOut += static_cast<char>(0x80 | (AByte & 0x3F));
  }
}

// ---- code pages ----

std::string IconvName(int ACodePage) {
  if (ACodePage == 65001) return "UTF-8";
  if (ACodePage == 20866) return "KOI8-R";
  if (ACodePage == 21866) return "KOI8-U";
  if (ACodePage >= 28591 && ACodePage <= 28599)
    return "ISO-8859-" + std::to_string(ACodePage - 28590);
  if (ACodePage == 28603) return "ISO-8859-13";
  if (ACodePage == 28605) return "ISO-8859-15";
  return "CP" + std::to_string(ACodePage);
}

class TIconv {
 public:
  TIconv(const std::string& ATo, const std::string& AFrom, int ACodePage)
      : FHandle(::iconv_open(ATo.c_str(), AFrom.c_str())) {
    if (FHandle == reinterpret_cast<iconv_t>(-1))
      throw EPorvaneError("Invalid codepage (" + std::to_string(ACodePage) + ")");
  }
  TIconv(const TIconv&) = delete;
  TIconv& operator=(const TIconv&) = delete;
  ~TIconv() { ::iconv_close(FHandle); }

  // Converts as much of AIn as possible into AOut; advances AIn. Returns 0 when all was
  // converted, else the errno that stopped it (EILSEQ or EINVAL at AIn's front).
  int Convert(std::string_view& AIn, std::string& AOut) {
    char buffer[4096];
    while (!AIn.empty()) {
      char* in = const_cast<char*>(AIn.data());
      std::size_t inLeft = AIn.size();
      char* out = buffer;
      std::size_t outLeft = sizeof(buffer);
      const std::size_t result = ::iconv(FHandle, &in, &inLeft, &out, &outLeft);
      const int error = errno;
      AOut.append(buffer, out);
      AIn.remove_prefix(AIn.size() - inLeft);
      if (result == static_cast<std::size_t>(-1) && error != E2BIG) return error;
    }
    return 0;
  }

 private:
  iconv_t FHandle;
};

// ---- the parameters file ----

bool IsGatewayParamsFileName(std::string_view AName) {
  constexpr std::string_view kStart = "Halvern", kEnd = ".params";
  if (!StartsWith(AName, kStart) || AName.size() < kStart.size() + kEnd.size()) return false;
  if (AName.substr(AName.size() - kEnd.size()) != kEnd) return false;
  const std::string_view middle =
      AName.substr(kStart.size(), AName.size() - kStart.size() - kEnd.size());
  if (middle.size() < 7 || middle.size() > 9) return false;  // 1-3 digits, 6 hex digits
  const std::string_view digits = middle.substr(0, middle.size() - 6);
  const std::string_view tag = middle.substr(middle.size() - 6);
  for (const char c : digits)
    if (c < '0' || c > '9') return false;
  for (const char c : tag)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string ReadWholeFile(const std::string& AFileName) {
  std::ifstream stream(AFileName, std::ios::binary);
  if (!stream) RaiseErrno("Cannot open parameters file \"" + AFileName + "\"");
  std::ostringstream contents;
  contents << stream.rdbuf();
  if (stream.bad()) RaiseErrno("Cannot read parameters file \"" + AFileName + "\"");
  return std::move(contents).str();
}

// ---- the block ----

std::uint8_t LoadAcquire(const std::uint8_t* AByte) noexcept {
  return std::atomic_ref<std::uint8_t>(*const_cast<std::uint8_t*>(AByte))
      .load(std::memory_order_acquire);
}

void StoreRelease(std::uint8_t* AByte, std::uint8_t AValue) noexcept {
  std::atomic_ref<std::uint8_t>(*AByte).store(AValue, std::memory_order_release);
}

// The state word as a futex: shared (no FUTEX_PRIVATE_FLAG), since the gateway maps the
// block at another address of another process.
void WakeAll(std::uint8_t* AWord) noexcept {
  (void)::syscall(SYS_futex, AWord, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

std::int32_t LoadInt32Le(const std::uint8_t* ABytes) noexcept {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | ABytes[i];
  return static_cast<std::int32_t>(value);
}

void StoreInt32Le(std::uint8_t* ABytes, std::uint32_t AValue) noexcept {
  for (int i = 0; i < 4; ++i, AValue >>= 8) ABytes[i] = static_cast<std::uint8_t>(AValue);
}

// ---- serving ----

bool IsFinalState(TExecutorState AState) {
  return AState == TExecutorState::wesReady || AState == TExecutorState::wesFatalError ||
         AState == TExecutorState::wesNeedTerminate;
}

// Takes one request from the block and leaves its answer there, announced.
void ServeRequest(TTransportBlock& ABlock, const TLaunchArguments& ALaunch,
                  const THandler& AHandler, const TServeOptions& AOptions) {
  // No wake-up: the gateway waits for the final state, and waking it now would only send
  // it back to sleep.
  ABlock.SetExecutorState(TExecutorState::wesWorking, false);
  TAnswer answer;
  try {
    std::string text = ABlock.Text();
    std::vector<std::string> params = ExpandParams(SplitCommandLine(text), AOptions.AnsiCodePage);
    answer = AHandler(TRequest{ALaunch, std::move(text), std::move(params)});
  } catch (const std::exception& e) {
    answer = TAnswer{e.what(), TExecutorState::wesFatalError};
  } catch (...) {
    answer = TAnswer{"Unknown error", TExecutorState::wesFatalError};
  }
  if (!IsFinalState(answer.State)) answer.State = TExecutorState::wesReady;
  try {
    ABlock.SetText(RepairUtf8(answer.Text));
  } catch (const std::exception& e) {
    ABlock.SetText(std::string_view(e.what()).substr(0, ABlock.Size() - kHeaderSize));
    answer.State = TExecutorState::wesFatalError;
  }
  // Last: the state announces an answer that is already complete.
  ABlock.SetExecutorState(answer.State);
}

// The longest wait between two looks at the block: short while requests come, longer
// when the program has been idle for a while, never so long that a request placed by a
// gateway that does not wake its programs waits noticeably.
std::chrono::microseconds PollPause(std::chrono::steady_clock::duration AIdle) {
  using namespace std::chrono_literals;
  if (AIdle < 1s) return 500us;
  if (AIdle < 10s) return 1000us;
  return 2000us;
}

// The longest the next wait may last: the back-off or the program's own limit, and no
// longer than until the next look at the block's name and the parent.
std::chrono::microseconds WaitLimit(const TServeOptions& AOptions,
                                    std::chrono::steady_clock::duration AIdle,
                                    std::chrono::steady_clock::duration AUntilCheck) {
  using std::chrono::microseconds;
  const microseconds limit =
      AOptions.LongestWait > microseconds::zero() ? AOptions.LongestWait : PollPause(AIdle);
  return std::clamp(std::chrono::ceil<microseconds>(AUntilCheck), microseconds(1), limit);
}

void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long to re-read the state word before sleeping on it, after a change: the gateway
// places a request in several stores, and the next one usually follows within
// microseconds. Cheaper than a sleep and a wake-up, and short enough not to matter on a
// busy machine.
constexpr std::chrono::microseconds kSpin{60};

// True as soon as the state word no longer reads AWord, false after kSpin.
bool SpinWhileUnchanged(const TTransportBlock& ABlock, std::uint32_t AWord) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + kSpin;
  do {
    for (int i = 0; i < 64; ++i) {
      if (ABlock.StateWord() != AWord) return true;
      CpuRelax();
    }
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace

// ---- arguments ----

TLaunchArguments ParseLaunchArguments(int AArgc, const char* const* AArgv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < AArgc; ++i) args.emplace_back(AArgv[i]);
  TLaunchArguments result;
  std::size_t next = 0;
  if (!args.empty() && StartsWith(args[0], "memorymappedfile=")) {
    result.Standing = true;
    result.MemoryMappedFile = args[0].substr(std::string_view("memorymappedfile=").size());
    next = 1;
  }
  const std::pair<std::string_view, std::string*> kReserved[] = {
      {"db=", &result.Account}, {"lang=", &result.Lang}, {"session=", &result.Session}};
  for (const auto& [prefix, value] : kReserved) {
    if (next >= args.size() || !StartsWith(args[next], prefix))
      throw EPorvaneError("Expected the argument " + std::string(prefix) + " at position " +
                          std::to_string(next + 1));
    *value = std::string(args[next].substr(prefix.size()));
    ++next;
  }
  if (result.Standing && next != args.size())
    throw EPorvaneError("A standing program expects exactly four arguments");
  if (result.Standing && result.MemoryMappedFile.empty())
    throw EPorvaneError("The argument memorymappedfile= names no block");
  result.Params.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return result;
}

std::vector<std::string> SplitCommandLine(std::string_view ACommandLine) {
  std::vector<std::string> result;
  std::string current;
  bool inArgument = false;  // an argument has begun, possibly empty (from "")
  bool quoted = false;
  std::size_t i = 0;
  while (i < ACommandLine.size()) {
    const char c = ACommandLine[i];
    if (c == '\\') {
      std::size_t count = 0;
      while (i < ACommandLine.size() && ACommandLine[i] == '\\') ++count, ++i;
      const bool beforeQuote = i < ACommandLine.size() && ACommandLine[i] == '"';
      current.append(beforeQuote ? count / 2 : count, '\\');
      inArgument = true;
      if (beforeQuote && count % 2 == 1) current += '"', ++i;  // an escaped quote
      continue;
    }
    if (c == '"') {
      inArgument = true;
      if (quoted && i + 1 < ACommandLine.size() && ACommandLine[i + 1] == '"') {
        current += '"';  // "" inside a quoted part
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    if ((c == ' ' || c == '\t') && !quoted) {
      if (inArgument) result.push_back(std::exchange(current, {}));
      inArgument = false;
      ++i;
      continue;
    }
    current += c;
    inArgument = true;
    ++i;
  }
  if (inArgument) result.push_back(std::move(current));
  return result;
}

// ---- texts ----

std::string RepairUtf8(std::string_view AText) {
  std::string result;
  result.reserve(AText.size());
  while (!AText.empty()) {
    std::size_t invalid = 0;
    const std::size_t length = Utf8CharLength(AText, invalid);
    if (length > 0) {
      result.append(AText.substr(0, length));
      AText.remove_prefix(length);
    } else {
      result.append(kReplacementCharacter);
      AText.remove_prefix(invalid);
    }
  }
  return result;
}

std::string CodePageToUtf8(std::string_view ABytes, int ACodePage) {
  if (ACodePage == 65001) return RepairUtf8(ABytes);
  TIconv converter("UTF-8", IconvName(ACodePage), ACodePage);
  std::string result;
  while (converter.Convert(ABytes, result) != 0) {
    // A byte the code page leaves undefined reads as the character of its own number.
    AppendLatin1(result, static_cast<unsigned char>(ABytes.front()));
    ABytes.remove_prefix(1);
  }
  return result;
}

std::string Utf8ToCodePage(std::string_view AText, int ACodePage) {
  std::string text = RepairUtf8(AText);
  if (ACodePage == 65001) return text;
  TIconv converter(IconvName(ACodePage), "UTF-8", ACodePage);
  std::string result;
  std::string_view rest = text;
  while (converter.Convert(rest, result) != 0) {
    result += '?';  // a character the code page lacks
    std::size_t invalid = 0;
    const std::size_t length = Utf8CharLength(rest, invalid);
    rest.remove_prefix(length > 0 ? length : invalid);
  }
  return result;
}

// ---- the parameters file ----

std::vector<std::string> ReadParamsFile(const std::string& AFileName, int ACodePage) {
  std::string bytes = ReadWholeFile(AFileName);
  std::string text;
  if (StartsWith(bytes, "\xEF\xBB\xBF"))
    text = RepairUtf8(std::string_view(bytes).substr(3));
  else
    text = CodePageToUtf8(bytes, ACodePage);
  std::vector<std::string> params;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    params.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return params;
}

bool IsParamsFileReference(std::string_view AParam, std::string* AFileName) {
  if (!StartsWith(AParam, kParamsFilePrefix)) return false;
  const std::string fileName(AParam.substr(kParamsFilePrefix.size()));
  const std::size_t slash = fileName.find_last_of('/');
  if (!IsGatewayParamsFileName(slash == std::string::npos ? fileName : fileName.substr(slash + 1)))
    return false;
  struct stat status {};
  if (::lstat(fileName.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != ::geteuid())
    return false;
  if (AFileName != nullptr) *AFileName = fileName;
  return true;
}

std::vector<std::string> ExpandParams(std::vector<std::string> AParams, int ACodePage) {
  std::string fileName;
  if (AParams.size() == 1 && IsParamsFileReference(AParams.front(), &fileName))
    return ReadParamsFile(fileName, ACodePage);
  return AParams;
}

// ---- TTransportBlock ----

TTransportBlock::TTransportBlock(const std::string& AName) : FName(AName) {
  if (AName.empty() || AName.find('/') != std::string::npos)
    throw EPorvaneError("Invalid transport block name \"" + AName + "\"");
  FFd = ::shm_open(("/" + AName).c_str(), O_RDWR | O_CLOEXEC, 0);
  if (FFd < 0) RaiseErrno("Cannot open the transport block \"" + AName + "\"");
  struct stat status {};
  const int error = ::fstat(FFd, &status) != 0 ? errno : 0;
  const auto fail = [&](const std::string& AMessage) {
    ::close(FFd);
    throw EPorvaneError("Cannot use the transport block \"" + AName + "\": " + AMessage);
  };
  if (error != 0) fail(std::strerror(error));
  if (status.st_uid != ::geteuid()) fail("it belongs to another user");
  if (status.st_size < static_cast<off_t>(kHeaderSize)) fail("it is too small");
  FSize = static_cast<std::size_t>(status.st_size);
  void* memory = ::mmap(nullptr, FSize, PROT_READ | PROT_WRITE, MAP_SHARED, FFd, 0);
  if (memory == MAP_FAILED) fail(std::strerror(errno));
  FMemory = static_cast<std::uint8_t*>(memory);
}

TTransportBlock::~TTransportBlock() {
  ::munmap(FMemory, FSize);
  ::close(FFd);
}

TServerState TTransportBlock::ServerState() const noexcept {
  return static_cast<TServerState>(LoadAcquire(FMemory + kServerStateOffset));
}

TExecutorState TTransportBlock::ExecutorState() const noexcept {
  return static_cast<TExecutorState>(LoadAcquire(FMemory + kExecutorStateOffset));
}

void TTransportBlock::SetExecutorState(TExecutorState AState, bool AWake) noexcept {
  StoreRelease(FMemory + kExecutorStateOffset, static_cast<std::uint8_t>(AState));
  if (AWake) WakeAll(FMemory);
}

std::uint32_t TTransportBlock::StateWord() const noexcept {
  // The mapping starts on a page boundary, so the word is aligned.
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(FMemory))
      .load(std::memory_order_acquire);
}

bool TTransportBlock::WaitForChange(std::uint32_t AWord,
                                    std::chrono::microseconds ATimeout) const noexcept {
  const auto micros = std::max<std::chrono::microseconds::rep>(ATimeout.count(), 0);
  const timespec timeout{static_cast<std::time_t>(micros / 1000000),
                         static_cast<long>(micros % 1000000 * 1000)};
  if (::syscall(SYS_futex, FMemory, FUTEX_WAIT, AWord, &timeout, nullptr, 0) == 0) return true;
  return errno == EAGAIN;  // the word had changed before the wait began
}

std::string TTransportBlock::Text() const {
  const std::int32_t length = LoadInt32Le(FMemory + kTextLengthOffset);
  if (length < 0 || static_cast<std::size_t>(length) > FSize - kHeaderSize)
    throw EPorvaneError("Invalid text length in the transport block");
  return std::string(reinterpret_cast<const char*>(FMemory + kTextOffset),
                     static_cast<std::size_t>(length));
}

void TTransportBlock::SetText(std::string_view AText) {
  // The length field is a signed 32-bit count, whatever the size of the block.
  const std::size_t room = std::min(
      FSize - kHeaderSize, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()));
  if (AText.size() > room)
    throw EPorvaneError("Answer does not fit the transport block (" + std::to_string(AText.size()) +
                        " bytes)");
  StoreInt32Le(FMemory + kTextLengthOffset, static_cast<std::uint32_t>(AText.size()));
  if (!AText.empty()) std::memcpy(FMemory + kTextOffset, AText.data(), AText.size());
}

bool TTransportBlock::NamePresent() const {
  struct stat named {
  }, mapped{};
  if (::stat(("/dev/shm/" + FName).c_str(), &named) != 0) return errno != ENOENT;
  if (::fstat(FFd, &mapped) != 0) return true;  // cannot tell: assume it is
  return named.st_dev == mapped.st_dev && named.st_ino == mapped.st_ino;
}

// ---- serving ----

TServeEnd Serve(TTransportBlock& ABlock, const TLaunchArguments& ALaunch, const THandler& AHandler,
                const TServeOptions& AOptions) {
  using TClock = std::chrono::steady_clock;
  const pid_t parent = ::getppid();
  TClock::time_point lastActivity = TClock::now();
  TClock::time_point lastCheck = lastActivity;
  bool changed = true;  // started, served or woken: the next store is likely to follow soon
  for (;;) {
    // The word before the states: a wait on it returns at once when a store came after
    // this read, so no wake-up is missed between the look and the wait.
    const std::uint32_t word = ABlock.StateWord();
    // Executor state first: the gateway resets it to wesWaitForQuery only after it has set
    // wssWorking, so a wssWaitForResult read after it belongs to the same request and
    // announces a complete text. Read the other way round, a wssWaitForResult left from
    // the previous answer would pair with the reset of the next request before its text
    // is written.
    const TExecutorState executor = ABlock.ExecutorState();
    if (internal::BetweenStateReadsTestHook != nullptr) internal::BetweenStateReadsTestHook();
    const TServerState server = ABlock.ServerState();
    if (server == TServerState::wssNeedTerminate) return TServeEnd::seNeedTerminate;
    if (server == TServerState::wssWaitForResult && executor == TExecutorState::wesWaitForQuery) {
      ServeRequest(ABlock, ALaunch, AHandler, AOptions);
      lastActivity = lastCheck = TClock::now();
      changed = true;
      continue;
    }
    const TClock::time_point now = TClock::now();
    if (now - lastCheck >= AOptions.HealthCheckInterval) {
      lastCheck = now;
      if (!ABlock.NamePresent()) return TServeEnd::seBlockRemoved;
      if (AOptions.EndWhenParentEnds && ::getppid() != parent) return TServeEnd::seParentEnded;
    }
    if (std::exchange(changed, false) && SpinWhileUnchanged(ABlock, word)) {
      changed = true;
      continue;
    }
    changed = ABlock.WaitForChange(word, WaitLimit(AOptions, now - lastActivity,
                                                   lastCheck + AOptions.HealthCheckInterval - now));
  }
}

int AnsiCodePageFromEnvironment() {
  const char* value = std::getenv(kAnsiCodePageVariable);
  if (value == nullptr || *value == '\0') return kDefaultAnsiCodePage;
  char* end = nullptr;
  const long number = std::strtol(value, &end, 10);
  if (*end != '\0' || number <= 0 || number > 65535) return kDefaultAnsiCodePage;
  return static_cast<int>(number);
}

int RunStanding(int AArgc, const char* const* AArgv, const THandler& AHandler,
                const TServeOptions& AOptions) {
  try {
    const TLaunchArguments launch = ParseLaunchArguments(AArgc, AArgv);
    if (!launch.Standing) {
      // One run for one request: the answer is what the program prints.
      const TRequest request{launch, {}, ExpandParams(launch.Params, AOptions.AnsiCodePage)};
      const std::string bytes = Utf8ToCodePage(AHandler(request).Text, AOptions.AnsiCodePage);
      std::fwrite(bytes.data(), 1, bytes.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    TTransportBlock block(launch.MemoryMappedFile);
    (void)Serve(block, launch, AHandler, AOptions);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << (AArgc > 0 ? AArgv[0] : "program") << ": " << e.what() << '\n';
    return 2;
  }
}

}  // namespace porvane
