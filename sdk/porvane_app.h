// porvane_app: the application program's side of the gateway, for programs in C++.
//
// A standing program is started once with four arguments
//   memorymappedfile=<block name> db=<account> lang=<language> session=<session>
// and then serves one request after another through the shared-memory block of that name:
// it waits until the gateway has placed a request, hands the request's argument string
// to a handler, writes the handler's answer back and announces it, and ends when the
// gateway tells it to. Serve() does all of that; the handler only computes the answer.
// A single-shot program gets db=, lang=, session= and its parameters as arguments and
// prints its answer; ParseLaunchArguments() and ExpandParams() serve it as well.
//
// This library stands alone: the C++ standard library, POSIX, Linux futexes and glibc's
// iconv, nothing of the gateway. It is meant to be copied into an application's own
// sources as it is. Functions are pure unless said otherwise; a TTransportBlock belongs to
// one thread.
#ifndef PORVANE_SDK_PORVANE_APP_H_
#define PORVANE_SDK_PORVANE_APP_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace porvane {

// The block's layout, shared with the gateway (all values little-endian):
//   offset 0  1 byte   server state, written by the gateway only
//   offset 1  1 byte   executor state, written by the gateway (reset) and the program
//   offset 2  2 bytes  reserved
//   offset 4  4 bytes  text length: signed 32-bit count of UTF-8 bytes
//   offset 8  ...      text: UTF-8 without byte-order mark or terminator
// The 32-bit word at offset 0 (both state bytes) is also a shared futex: whoever stores a
// state wakes all its waiters, and a side that waits sleeps on it with the value it last
// read. Both are optional: a side that only polls is served as well.
inline constexpr std::size_t kServerStateOffset = 0;
inline constexpr std::size_t kExecutorStateOffset = 1;
inline constexpr std::size_t kTextLengthOffset = 4;
inline constexpr std::size_t kTextOffset = 8;
inline constexpr std::size_t kHeaderSize = 8;
// The code page that stands in for the system's ANSI code page unless told otherwise
// (the gateway's [Settings] AnsiCodePage).
inline constexpr int kDefaultAnsiCodePage = 1251;
// The gateway puts its ANSI code page setting into this environment variable, which every
// program it starts inherits.
inline constexpr const char* kAnsiCodePageVariable = "PORVANE_ANSI_CODE_PAGE";

// The code page of console output and parameters files: the gateway's setting from the
// environment, or 1251 when the variable is missing or no number.
[[nodiscard]] int AnsiCodePageFromEnvironment();

enum class TServerState : std::uint8_t {
  wssWorking = 0,        // the gateway is placing a request: do not read yet
  wssWaitForResult = 1,  // the request text is complete
  wssTakeIt = 2,         // not used by the gateway
  wssNeedTerminate = 3,  // end the program
};

enum class TExecutorState : std::uint8_t {
  wesWaitForQuery = 0,   // set by the gateway with each new request
  wesWorking = 1,        // the program has taken the request (optional)
  wesReady = 2,          // answer written, request done
  wesFatalError = 3,     // answer written, the program can serve no more
  wesNeedTerminate = 4,  // answer written, the program wants to be ended
};

// Every failure of this library: bad arguments, a block that cannot be opened, a text
// that does not fit, an unreadable parameters file.
class EPorvaneError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the program was started with.
struct TLaunchArguments {
  bool Standing = false;            // started with memorymappedfile=
  std::string MemoryMappedFile;     // the block name (standing only)
  std::string Account;              // db=
  std::string Lang;                 // lang=
  std::string Session;              // session=
  std::vector<std::string> Params;  // single-shot: the request's other parameters
};

// Reads argv as the gateway passes it: standing "memorymappedfile=" "db=" "lang="
// "session=" (exactly these four), or single-shot "db=" "lang=" "session=" followed by
// the parameters. The reserved arguments are recognised by position, so a request
// parameter that happens to read "memorymappedfile=..." stays a parameter. Raises
// EPorvaneError for any other shape.
[[nodiscard]] TLaunchArguments ParseLaunchArguments(int AArgc, const char* const* AArgv);

// Splits an argument string by the usual Windows rules, as the gateway quotes it:
// blanks and tabs outside quotes separate; `"` opens and closes a quoted part; inside
// one, `""` is a literal quote; 2n backslashes before `"` give n backslashes, 2n+1 give
// n backslashes and a literal `"`; other backslashes are kept. `""` is one empty argument.
[[nodiscard]] std::vector<std::string> SplitCommandLine(std::string_view ACommandLine);

// Reads a parameters file: lines ended by CR LF (a lone CR or LF stays in its line),
// bytes in code page ACodePage, or UTF-8 when the file starts with the UTF-8 byte-order
// mark or ACodePage is 65001. Returns the parameters in UTF-8. Raises EPorvaneError when
// the file cannot be read or the code page is unknown.
[[nodiscard]] std::vector<std::string> ReadParamsFile(const std::string& AFileName,
                                                      int ACodePage = kDefaultAnsiCodePage);

// True when AParam is "CommandLineParamsFile=<file>" naming a file the gateway made:
// a name "Halvern" + 1 to 3 digits + 6 upper-case hex digits + ".params", a regular file
// of this user. Anything else is an ordinary parameter, so a client cannot make the
// program read a file of its choosing.
[[nodiscard]] bool IsParamsFileReference(std::string_view AParam, std::string* AFileName = nullptr);

// AParams itself, or the contents of the parameters file when AParams is the one
// reference to it (see IsParamsFileReference).
[[nodiscard]] std::vector<std::string> ExpandParams(std::vector<std::string> AParams,
                                                    int ACodePage = kDefaultAnsiCodePage);

// Conversions between UTF-8 and a code page (65001 is UTF-8 itself). A byte the code
// page leaves undefined reads as the character of the same number; a character the code
// page lacks is written as "?". Raises EPorvaneError for an unknown code page.
[[nodiscard]] std::string CodePageToUtf8(std::string_view ABytes, int ACodePage);
[[nodiscard]] std::string Utf8ToCodePage(std::string_view AText, int ACodePage);

// AText with every invalid UTF-8 sequence replaced by U+FFFD (the gateway refuses an
// answer that is not UTF-8).
[[nodiscard]] std::string RepairUtf8(std::string_view AText);

// The program's mapping of the block: opens the existing object "/" + AName (it must
// belong to this user and hold at least the header) and maps it at its own size.
class TTransportBlock {
 public:
  explicit TTransportBlock(const std::string& AName);  // raises EPorvaneError
  TTransportBlock(const TTransportBlock&) = delete;
  TTransportBlock& operator=(const TTransportBlock&) = delete;
  ~TTransportBlock();

  [[nodiscard]] const std::string& Name() const noexcept { return FName; }
  [[nodiscard]] std::size_t Size() const noexcept { return FSize; }

  // Acquire loads: after a state is seen, the text it announces is complete.
  [[nodiscard]] TServerState ServerState() const noexcept;
  [[nodiscard]] TExecutorState ExecutorState() const noexcept;
  // Release store: everything written before it is visible to the gateway first. Then
  // wakes whoever waits on the state word (a gateway waiting for the answer). AWake false
  // only stores: for wesWorking, which no gateway waits for; the wake-up of the final
  // state that always follows covers it.
  void SetExecutorState(TExecutorState AState, bool AWake = true) noexcept;

  // The 32-bit word at offset 0, both states in one acquire load: the value to wait on.
  [[nodiscard]] std::uint32_t StateWord() const noexcept;
  // Sleeps until the gateway stores a state and wakes the word's waiters, or ATimeout has
  // passed; returns at once when the word no longer reads AWord. True when woken or the
  // word had changed, false when the time ran out or a signal came. Read the states
  // afterwards in any case: a wake-up says only that something may have changed.
  bool WaitForChange(std::uint32_t AWord, std::chrono::microseconds ATimeout) const noexcept;

  // The stored text, exactly its bytes. Raises EPorvaneError when the stored length is
  // negative or runs past the block.
  [[nodiscard]] std::string Text() const;
  // Stores length, then bytes. Raises EPorvaneError, writing nothing, when AText does not
  // fit. The caller announces it afterwards with SetExecutorState.
  void SetText(std::string_view AText);

  // False once the gateway has removed the block's name (or replaced it by another
  // object): the gateway is done with this program.
  [[nodiscard]] bool NamePresent() const;

 private:
  std::string FName;
  int FFd = -1;
  std::size_t FSize = 0;
  std::uint8_t* FMemory = nullptr;
};

// One request as the handler sees it; valid during the handler's call.
struct TRequest {
  const TLaunchArguments& Launch;   // what the program was started with
  std::string Text;                 // the argument string as the gateway placed it
  std::vector<std::string> Params;  // split, and read from the parameters file if any
};

// The handler's answer. State: wesReady, or wesFatalError / wesNeedTerminate to be
// retired after this answer; any other value is sent as wesReady.
struct TAnswer {
  std::string Text;
  TExecutorState State = TExecutorState::wesReady;
};

using THandler = std::function<TAnswer(const TRequest& ARequest)>;

struct TServeOptions {
  // Code page of the parameters file and, single-shot, of the answer written to stdout.
  int AnsiCodePage = AnsiCodePageFromEnvironment();
  // How often, while idle, Serve checks that the block's name is still there and that
  // the process that started the program still runs.
  std::chrono::milliseconds HealthCheckInterval{1000};
  // End when the parent process has gone (the program was orphaned).
  bool EndWhenParentEnds = true;
  // The longest one wait for the next request lasts before Serve looks at the block by
  // itself. Zero: 0.5 ms, backing off to 1 ms after an idle second and to 2 ms after ten,
  // so that a gateway that only polls is served at once as well. Longer (up to
  // HealthCheckInterval) only with a gateway that wakes its programs: an idle program then
  // sleeps until the gateway's wake-up and costs nothing.
  std::chrono::microseconds LongestWait{0};
};

// Why Serve returned.
enum class TServeEnd {
  seNeedTerminate,  // the gateway set wssNeedTerminate
  seBlockRemoved,   // the block's name is gone
  seParentEnded,    // the parent process ended
};

// Serves requests until one of TServeEnd happens. Each look at the block reads the
// executor state first, then the server state; a request is there when they read
// wesWaitForQuery and wssWaitForResult (the other order can take a request whose text is
// not written yet). For each request: sets wesWorking, reads and splits the text, calls
// AHandler, writes the answer and then its state. A handler that throws, a request text
// that cannot be read and an answer that does not fit are answered with the error's
// message and wesFatalError. Between two looks it spins briefly after a change (the
// gateway writes a request in several steps), then sleeps on the state word until the
// gateway's wake-up or AOptions.LongestWait; every state it stores wakes the gateway.
TServeEnd Serve(TTransportBlock& ABlock, const TLaunchArguments& ALaunch, const THandler& AHandler,
                const TServeOptions& AOptions = {});

// The whole program: parses argv; standing (memorymappedfile=), opens the block and
// serves; single-shot (the gateway's work mode "a separate run for every request"), calls
// AHandler once with the command line's parameters and writes the answer to standard
// output in the ANSI code page. Returns the exit code: 0 after an ordinary end, 2 (with a
// message on standard error) when the arguments or the block are wrong.
int RunStanding(int AArgc, const char* const* AArgv, const THandler& AHandler,
                const TServeOptions& AOptions = {});

namespace internal {

// TEST HOOK, not for programs: when set, Serve calls it on every look at the block
// between its read of the executor state and its read of the server state, so that a test
// can play the gateway's steps exactly there. Set it only while no Serve runs. Null (the
// default) costs one comparison per look.
inline void (*BetweenStateReadsTestHook)() = nullptr;

}  // namespace internal

}  // namespace porvane

#endif  // PORVANE_SDK_PORVANE_APP_H_
