// The application programs' library (sdk/) against the gateway's own block class: a
// program served by porvane::Serve, in a thread or as the sample programs in C++ and
// Python, must understand exactly what TWebMemoryMappedFile writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cuCommandLine.h"
#include "gateway/unWebMMF.h"
#include "porvane_app.h"
#include "tests/gateway/AppTestSupport.h"
#include "tests/gateway/ShmTestNames.h"

// posix_spawn takes the environment explicitly, so TChild passes this process's own environment on
// to each sample program.
extern char** environ;

namespace gw::gateway {
namespace {

using namespace std::chrono_literals;
using porvane::TAnswer;
using porvane::TExecutorState;
using porvane::TRequest;
using porvane::TServeEnd;
using TServer = TWebMMFServerState;
using TExecutor = TWebMMFExecutorState;
using TStrings = std::vector<std::string>;

// Only a guard against a hanging test, never a measure of speed.
constexpr auto kPatience = 20s;

// A file that is removed again when the test ends.
class TTempFile {
 public:
  // The bytes are written in binary mode, so CR LF pairs, lone CR or LF and bytes above 0x7F reach
  // the file exactly as the test table gives them.
  TTempFile(const std::string& AName, const std::string& ABytes)
      : FPath(std::filesystem::temp_directory_path() / AName) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // any reader in the test opens it.
    std::ofstream(FPath, std::ios::binary) << ABytes;
  }
  // Copying is deleted because each copy's destructor would remove the same path.
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;
  // Removing a path that is already gone returns false rather than failing, so a test that deleted
  // the file itself still ends normally.
  ~TTempFile() { std::filesystem::remove(FPath); }
  // Returned as a string because the library calls under test take the path as text.
  [[nodiscard]] std::string Path() const { return FPath.string(); }

 private:
  std::filesystem::path FPath;
};

// ---- pure helpers ----

TEST(SdkSplitCommandLineTest, GivesBackWhatTheGatewayQuoted) {
  // Each row pairs a command line with the list SplitCommandLine must return. Blanks alone give an
  // empty list, and a blank after a closing quote adds no element. A backslash not before a quote
  // stays as it is. Two backslashes before a quote give one, and three give one backslash plus a
  // literal quote. A doubled quote inside quotes is one quote. An unterminated quote runs to the
  // end. Quoted and unquoted pieces with no blank between them join into one element.
  const struct {
    const char* CommandLine;
    TStrings Expected;
  } kCases[] = {
      {"", {}},
      {"   ", {}},
      {R"("a=1" "b=2" )", {"a=1", "b=2"}},
      {R"("a=x y" )", {"a=x y"}},
      {R"("" "x")", {"", "x"}},
      {R"("q=\"x\"" )", {"q=\"x\""}},
      {R"("p=a\b" )", {"p=a\\b"}},
      {R"("p=a\\" )", {"p=a\\"}},
      {R"("p=a\\\"b" )", {"p=a\\\"b"}},
      {R"("p=\\\\" )", {"p=\\\\"}},
      {R"(a\\b c)", {"a\\\\b", "c"}},
      {R"("a""b")", {"a\"b"}},
      {"\"tab\tinside\"\tnext", {"tab\tinside", "next"}},
      {R"("unterminated x)", {"unterminated x"}},
      {R"(plain"quoted part"rest)", {"plainquoted partrest"}},
      {"\"Привет=мир\" ", {"Привет=мир"}},
      {R"("CommandLineParamsFile=/tmp/Halvern4271A2B3C.params")",
       {"CommandLineParamsFile=/tmp/Halvern4271A2B3C.params"}},
  };
  // The command line is printed on failure so the row that broke can be found.
  for (const auto& c : kCases)
    EXPECT_EQ(c.Expected, porvane::SplitCommandLine(c.CommandLine)) << c.CommandLine;
}

// This is a round trip: every list quoted and joined the way the gateway builds a request must
// split back into the same list.
TEST(SdkSplitCommandLineTest, UndoesTheGatewaysQuoting) {
  // The lists hold the awkward cases: an empty string, quotes alone, trailing backslashes,
  // backslash-quote pairs, blanks, tabs and non-ASCII text.
  const TStrings kParams[] = {
      {"a=1", "b=2"},
      {""},
      {"q=\"x\"", "\"", "\"\""},
      {"p=a\\", "p=a\\\\", "p=\\\"", "\\"},
      {"blank inside", "tab\tinside", "  "},
      {"Имя=Пётр", "flag"},
      {"a\\b\\\\c", "x\\\"y"},
  };
  for (const TStrings& params : kParams) {
    std::string joined;  // as dispatch builds the argument string
    // Every parameter gets a trailing blank, so the joined string always ends in a blank, as a
    // real request does.
    for (const std::string& param : params) joined += common::QuoteArgument(param) + " ";
    EXPECT_EQ(params, porvane::SplitCommandLine(joined)) << joined;
  }
}

// The reserved arguments are recognised by their place in argv, not by name. With argv[1] starting
// "memorymappedfile=" and exactly five entries, the launch is standing. With argv[1] "db=", it is
// single-shot, and everything after the session becomes Params.
TEST(SdkLaunchArgumentsTest, ReservedArgumentsAreTakenByPosition) {
  const char* standing[] = {"prog", "memorymappedfile=main_3F2A9C_MMF", "db=main", "lang=ru",
                            "session="};
  // argc is 5 and matches the array, so all four reserved arguments are present.
  const porvane::TLaunchArguments s = porvane::ParseLaunchArguments(5, standing);
  EXPECT_TRUE(s.Standing);
  EXPECT_EQ("main_3F2A9C_MMF", s.MemoryMappedFile);
  EXPECT_EQ("main", s.Account);
  EXPECT_EQ("ru", s.Lang);
  // An empty session value is accepted, not treated as a missing argument.
  EXPECT_EQ("", s.Session);
  EXPECT_TRUE(s.Params.empty());

  // "memorymappedfile=x" and "db=y" in the fifth and sixth places are ordinary parameters, because
  // only positions count.
  const char* single[] = {"prog", "db=", "lang=en", "session=s1", "memorymappedfile=x", "db=y"};
  const porvane::TLaunchArguments o = porvane::ParseLaunchArguments(6, single);
  EXPECT_FALSE(o.Standing);
  EXPECT_EQ("en", o.Lang);
  EXPECT_EQ("s1", o.Session);
  EXPECT_EQ((TStrings{"memorymappedfile=x", "db=y"}), o.Params);
}

// The refused shapes are: no arguments at all, the reserved names in the wrong order, too few of
// them, an extra argument after a standing session, an empty block name, and an unknown first
// argument.
TEST(SdkLaunchArgumentsTest, OtherShapesAreRefused) {
  const std::vector<TStrings> kCases = {
      {"prog"},
      {"prog", "lang=", "db=", "session="},
      {"prog", "db=", "lang="},
      {"prog", "memorymappedfile=b", "db=", "lang=", "session=", "extra"},
      {"prog", "memorymappedfile=", "db=", "lang=", "session="},
      {"prog", "a=1", "db=", "lang=", "session="},
  };
  for (const TStrings& c : kCases) {
    // The pointers stay valid because the strings in c outlive the call. No terminating null is
    // added, because argc is passed separately.
    std::vector<const char*> argv;
    for (const std::string& arg : c) argv.push_back(arg.c_str());
    EXPECT_THROW((void)porvane::ParseLaunchArguments(static_cast<int>(argv.size()), argv.data()),
                 porvane::EPorvaneError)
        << c.size() << " " << c.back();
  }
}

// Lines are split only at CR LF. A lone LF or CR stays inside its line, empty lines are kept, and
// a last line without CR LF still counts. An empty file gives no lines. A byte that 1251 leaves
// undefined does not fail the read. A UTF-8 byte order mark overrides whatever code page is
// passed.
TEST(SdkParamsFileTest, ReadsLinesInTheCodePage) {
  const struct {
    const char* Label;
    std::string Bytes;
    int CodePage;
    TStrings Expected;
  } kCases[] = {
      {"1251", "a=\xCF\xF0\xE8\xE2\xE5\xF2\r\nb=2\r\n", 1251, {"a=Привет", "b=2"}},
      {"lone LF and CR stay", "a=1\nx\r\rb\r\n", 1251, {"a=1\nx\r\rb"}},
      {"empty line kept", "a=1\r\n\r\nb=2\r\n", 1251, {"a=1", "", "b=2"}},
      {"last line without CR LF", "a=1\r\nb=2", 1251, {"a=1", "b=2"}},
      {"empty file", "", 1251, {}},
      {"byte undefined in 1251", "\x98\r\n", 1251, {"\xC2\x98"}},
      {"866", "\x8F\xE0\xA8\xA2\xA5\xE2\r\n", 866, {"Привет"}},
      {"UTF-8 with BOM", "\xEF\xBB\xBF\xD0\x9F=1\r\n", 65001, {"П=1"}},
      {"BOM wins over the code page", "\xEF\xBB\xBF\xD0\x9F=1\r\n", 1251, {"П=1"}},
  };
  for (const auto& c : kCases) {
    // The process id in the name keeps concurrent test runs from sharing a file, and each file is
    // removed at the end of its loop turn.
    const TTempFile file("Halvern1" + std::to_string(::getpid()) + ".params", c.Bytes);
    EXPECT_EQ(c.Expected, porvane::ReadParamsFile(file.Path(), c.CodePage)) << c.Label;
  }
}

// An unknown code page is reported with its number in the message. A missing file also raises. The
// second call leaves out the code page, so that argument has a default.
TEST(SdkParamsFileTest, UnknownCodePageAndMissingFileRaise) {
  const TTempFile file("Halvern2" + std::to_string(::getpid()) + ".params", "a\r\n");
  try {
    (void)porvane::ReadParamsFile(file.Path(), 12345);
    // This is reached only if ReadParamsFile returned instead of throwing.
    FAIL() << "no error";
  } catch (const porvane::EPorvaneError& e) {
    EXPECT_STREQ("Invalid codepage (12345)", e.what());
  }
  EXPECT_THROW((void)porvane::ReadParamsFile(file.Path() + ".missing"), porvane::EPorvaneError);
}

TEST(SdkParamsFileTest, OnlyTheGatewaysOwnFilesAreRead) {
  // The accepted shape shown here is the prefix, some decimal digits, six upper-case hexadecimal
  // digits and ".params" in the temporary directory. The pid modulo 1000 supplies the digits, for
  // example pid 48213 gives "213".
  const std::string tag = std::to_string(::getpid() % 1000);
  // Only this file is expanded, and only when it is the sole parameter, spelled exactly
  // "CommandLineParamsFile=".
  const TTempFile good("Halvern" + tag + "1A2B3C.params", "x=1\r\ny=2\r\n");
  EXPECT_EQ((TStrings{"x=1", "y=2"}),
            porvane::ExpandParams({"CommandLineParamsFile=" + good.Path()}));

  const TTempFile lower("Halvern" + tag + "1a2b3c.params", "x\r\n");
  // This name has no decimal digits before the six hexadecimal ones, so it does not fit the
  // accepted shape.
  const TTempFile noDigits("Halvern1A2B3C.params", "x\r\n");
  const TTempFile other("Halvern" + tag + "1A2B3C.txt", "x\r\n");
  // The link's own name fits the shape ("FFFFFF" is upper-case hex), so its refusal can come only
  // from its being a symbolic link.
  const std::string link =
      std::filesystem::temp_directory_path() / ("Halvern" + tag + "FFFFFF.params");
  // create_symlink fails if the path exists, so any link left by an earlier run is removed first.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(good.Path(), link);
  const TStrings kRefused[] = {
      {"CommandLineParamsFile=" + lower.Path()},
      {"CommandLineParamsFile=" + noDigits.Path()},
      {"CommandLineParamsFile=" + other.Path()},
      {"CommandLineParamsFile=" + link},
      {"CommandLineParamsFile=/tmp/Halvern9999999.params"},  // missing
      {"CommandLineParamsFile=/etc/passwd"},
      {"CommandLineParamsFile=" + good.Path(), "b=2"},  // not the one parameter
      {"commandlineparamsfile=" + good.Path()},
  };
  // A refused request is not an error: ExpandParams returns the parameters unchanged.
  for (const TStrings& c : kRefused) EXPECT_EQ(c, porvane::ExpandParams(c)) << c.front();
  // The link is not a TTempFile, so it has to be removed by hand.
  std::filesystem::remove(link);
}

// Utf8ToCodePage turns characters that have no place in the code page into "?". CodePageToUtf8
// reverses the mapping. RepairUtf8 replaces each invalid piece with one three-byte replacement
// sequence: one for a stray byte, one for a truncated sequence, and three for an encoded
// surrogate, one per byte. Valid text passes through unchanged.
TEST(SdkTextTest, CodePagesAndRepair) {
  EXPECT_EQ("\xCF\xF0\xE8\xE2\xE5\xF2 \x88 ?", porvane::Utf8ToCodePage("Привет € 日", 1251));
  EXPECT_EQ("Привет € \xC2\x98",
            porvane::CodePageToUtf8("\xCF\xF0\xE8\xE2\xE5\xF2 \x88 \x98", 1251));
  EXPECT_EQ(
      "a\xEF\xBF\xBD"
      "b\xEF\xBF\xBD",
      porvane::RepairUtf8("a\xFF"
                          "b\xE2\x82"));
  EXPECT_EQ("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!",
            porvane::RepairUtf8("\xED\xA0\x80!"));  // surrogate
  EXPECT_EQ("Привет", porvane::RepairUtf8("Привет"));
}

// ---- the serving loop in a thread, driven by the gateway's block ----

// The wait for an answer (or "(no answer)" after kPatience).
std::pair<TExecutor, std::string> WaitForAnswer(TWebMemoryMappedFile& ABlock) {
  // One deadline covers the whole wait, so a program that never answers fails the test after
  // kPatience instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    // Only ready, fatal error and need-terminate end a request. wesWaitForQuery and wesWorking
    // mean the program has not finished yet.
    const TExecutor state = ABlock.ExecutorState();
    if (state == TExecutor::wesReady || state == TExecutor::wesFatalError ||
        state == TExecutor::wesNeedTerminate)
      return {state, ABlock.Text()};
    // The last seen state is returned with a marker text, so the expectation fails visibly.
    if (std::chrono::steady_clock::now() > deadline) return {state, "(no answer)"};
    std::this_thread::sleep_for(200us);
  }
}

// One request as a standing TAppObject places it, and the wait for its answer.
std::pair<TExecutor, std::string> AskThrough(TWebMemoryMappedFile& ABlock,
                                             const std::string& AText) {
  // Resetting both states first clears the previous answer's wesReady. wssWaitForResult is written
  // last, after the text, so it marks a complete request.
  ABlock.SetServerState(TServer::wssWorking);
  ABlock.SetExecutorState(TExecutor::wesWaitForQuery);
  ABlock.SetText(AText);
  ABlock.SetServerState(TServer::wssWaitForResult);
  return WaitForAnswer(ABlock);
}

// Places a request from inside the library's test hook, that is between the serving
// loop's two reads of the state bytes: the first two steps (wssWorking, wesWaitForQuery)
// in one call, the text and wssWaitForResult in the next. Armed by the test's thread, run
// on the serving thread.
struct THookedPlacement {
  // Block and Text are set in Arm before the hook is installed and before the serving thread
  // starts, so only Step is shared while both threads run.
  static inline TWebMemoryMappedFile* Block = nullptr;
  static inline std::string Text;
  // Step is atomic because the test thread sets 1 and waits for 3 while the serving thread
  // advances it.
  static inline std::atomic<int> Step{0};  // 0 idle, 1 and 2 the halves to come, 3 placed

  // Resetting Step to 0 keeps the hook inert until the test sets it to 1.
  static void Arm(TWebMemoryMappedFile& ABlock, std::string AText) {
    Block = &ABlock;
    Text = std::move(AText);
    Step = 0;
  }
  // Each call places one half and moves on, so the halves land in two consecutive gaps between the
  // state reads. From step 3 the hook does nothing.
  static void Hook() {
    if (Step == 1) {
      Block->SetServerState(TServer::wssWorking);
      Block->SetExecutorState(TExecutor::wesWaitForQuery);
      Step = 2;
    } else if (Step == 2) {
      Block->SetText(Text);
      Block->SetServerState(TServer::wssWaitForResult);
      Step = 3;
    }
  }
};

class TSdkServeTest : public ::testing::Test {
 protected:
  // FNames is declared before FBlock and so is initialised first, which lets it supply a fresh
  // block name here.
  TSdkServeTest() : FBlock(FNames.New()) {}
  ~TSdkServeTest() override {
    // Serving is stopped before the global hook is cleared, so the serving thread can never call a
    // hook pointer that is being reset.
    StopServing();
    porvane::internal::BetweenStateReadsTestHook = nullptr;  // no Serve runs any more
  }

  // Serves FBlock with AHandler on a thread of its own.
  void StartServing(porvane::THandler AHandler, porvane::TServeOptions AOptions = {}) {
    // FLaunch is filled before the thread starts, since Serve reads it from that thread. The
    // thread opens the block under its name, as a separate program would.
    FLaunch.Standing = true;
    FLaunch.MemoryMappedFile = FBlock.Name();
    FLaunch.Account = "main";
    FServed = std::async(std::launch::async, [this, AHandler, AOptions] {
      porvane::TTransportBlock block(FBlock.Name());
      // The TServeEnd that Serve returns becomes the value of FServed.
      return porvane::Serve(block, FLaunch, AHandler, AOptions);
    });
  }
  // Tells the program to end (as the gateway's termination does) and waits for it.
  void StopServing() {
    // The future is invalid if serving never started or a test has already called get(), so there
    // is nothing to stop.
    if (!FServed.valid()) return;
    // The executor is set to wesWaitForQuery after wssNeedTerminate, the same order the gateway
    // uses to end a program.
    FBlock.SetServerState(TServer::wssNeedTerminate);
    FBlock.SetExecutorState(TExecutor::wesWaitForQuery);
    // wait() leaves the result in place, so a test can still call get() afterwards.
    FServed.wait();
  }

  // One request as a standing TAppObject places it and waits for it.
  std::pair<TExecutor, std::string> Ask(const std::string& AText) {
    return AskThrough(FBlock, AText);
  }

  // Each parameter is wrapped in brackets, so the boundaries between them and empty parameters
  // stay visible. An empty request gives just "main:".
  static TAnswer Echo(const TRequest& ARequest) {
    std::string text = ARequest.Launch.Account + ":";
    for (const std::string& param : ARequest.Params) text += "[" + param + "]";
    return TAnswer{text};
  }

  TShmTestNames FNames;
  TWebMemoryMappedFile FBlock;
  porvane::TLaunchArguments FLaunch;
  std::future<TServeEnd> FServed;
};

TEST_F(TSdkServeTest, AnswersOneRequestAfterAnother) {
  // One serving thread answers all the rows in turn, so each row also checks that the block is
  // reused correctly after the previous answer.
  StartServing(Echo);
  const struct {
    std::string Request;
    std::string Answer;
  } kCases[] = {
      {R"("a=1" "b=2" )", "main:[a=1][b=2]"},
      {"", "main:"},
      {R"("q=\"x y\"" "Имя=Пётр" )", "main:[q=\"x y\"][Имя=Пётр]"},
      {R"("a=1" )", "main:[a=1]"},
  };
  for (const auto& c : kCases) {
    const auto [state, text] = Ask(c.Request);
    EXPECT_EQ(TExecutor::wesReady, state) << c.Request;
    EXPECT_EQ(c.Answer, text) << c.Request;
  }
}

TEST_F(TSdkServeTest, NextRequestPlacedBetweenTheStateReadsIsTakenWithItsOwnText) {
  // After an answer the block stays at wssWaitForResult; the next request's first steps
  // then land between the loop's two reads. Taking wesWaitForQuery with the stale
  // wssWaitForResult would answer the previous text and never run this request.
  THookedPlacement::Arm(FBlock, R"("b=2" )");
  // The hook is installed before StartServing so the serving loop sees it from its first turn.
  porvane::internal::BetweenStateReadsTestHook = THookedPlacement::Hook;
  StartServing(Echo);
  ASSERT_EQ(std::make_pair(TExecutor::wesReady, std::string("main:[a=1]")), Ask(R"("a=1" )"));
  // At this point the first answer has been read and the block still shows wssWaitForResult with
  // wesReady. Setting 1 starts the placement inside the loop.
  THookedPlacement::Step = 1;
  ASSERT_TRUE(WaitUntil([] { return THookedPlacement::Step == 3; }));
  // The answer must be the echo of b=2. An echo of a=1 would mean the stale wssWaitForResult was
  // taken for the new request.
  EXPECT_EQ(std::make_pair(TExecutor::wesReady, std::string("main:[b=2]")), WaitForAnswer(FBlock));
}

TEST_F(TSdkServeTest, ReadsTheParametersFile) {
  StartServing(Echo);
  // 100000 plus pid modulo 900000 always has six digits, for example pid 4242 gives
  // "Halvern7104242.params". Digits are upper-case hexadecimal too, so the name fits the shape
  // that ExpandParams accepts.
  const TTempFile file("Halvern7" + std::to_string(100000 + ::getpid() % 900000) + ".params",
                       "a=\xCF\xF0\xE8\xE2\xE5\xF2\r\nb=\"2\"\r\n");
  // The whole parameter is quoted, so a temporary path with blanks would still reach the library
  // as one parameter.
  const auto [state, text] = Ask("\"CommandLineParamsFile=" + file.Path() + "\"");
  EXPECT_EQ(TExecutor::wesReady, state);
  EXPECT_EQ("main:[a=Привет][b=\"2\"]", text);
}

TEST_F(TSdkServeTest, ShowsWorkingWhileTheHandlerRuns) {
  std::promise<void> release;
  // The future is shared so the handler stays copyable: the serving lambda copies it.
  std::shared_future<void> released = release.get_future().share();
  StartServing([released](const TRequest&) {
    released.wait();
    return TAnswer{"done"};
  });
  // No reset steps are needed because a fresh block starts at wesWaitForQuery, which the first
  // loop below waits to leave.
  FBlock.SetText("");
  FBlock.SetServerState(TServer::wssWaitForResult);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (FBlock.ExecutorState() == TExecutor::wesWaitForQuery &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200us);
  EXPECT_EQ(TExecutor::wesWorking, FBlock.ExecutorState());
  // The handler is released only after wesWorking was seen. Without this release the handler would
  // block for ever and StopServing in the destructor would never return.
  release.set_value();
  while (FBlock.ExecutorState() == TExecutor::wesWorking &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200us);
  EXPECT_EQ(TExecutor::wesReady, FBlock.ExecutorState());
  EXPECT_EQ("done", FBlock.Text());
}

TEST_F(TSdkServeTest, AnswerStatesAndFailures) {
  StartServing([](const TRequest& ARequest) -> TAnswer {
    // Params.at(0) picks the behaviour. Every request below has a first parameter.
    const std::string& what = ARequest.Params.at(0);
    if (what == "fatal") return {"bad", TExecutorState::wesFatalError};
    if (what == "working") return {"odd state", TExecutorState::wesWorking};
    if (what == "throw") throw std::runtime_error("handler failed");
    if (what == "latin1") return {"caf\xE9"};
    if (what == "huge") return {std::string(kWebMMFMaxTextSize + 1, 'x')};
    if (what == "full") return {std::string(kWebMMFMaxTextSize, 'x')};
    return {"?"};
  });
  const struct {
    std::string Request;
    TExecutor State;
    std::string Answer;
  } kCases[] = {
      {"fatal", TExecutor::wesFatalError, "bad"},
      {"working", TExecutor::wesReady, "odd state"},  // a state that ends nothing is sent as ready
      {"throw", TExecutor::wesFatalError, "handler failed"},
      {"latin1", TExecutor::wesReady, "caf\xEF\xBF\xBD"},  // the gateway would refuse the byte
      {"huge", TExecutor::wesFatalError, "Answer does not fit the transport block (5242873 bytes)"},
      {"full", TExecutor::wesReady, std::string(kWebMMFMaxTextSize, 'x')},
  };
  for (const auto& c : kCases) {
    const auto [state, text] = Ask(c.Request);
    EXPECT_EQ(c.State, state) << c.Request;
    // The strings are compared with == and only 100 characters are printed, so a mismatch on the
    // large answers cannot flood the log.
    EXPECT_TRUE(c.Answer == text) << c.Request << ": " << text.substr(0, 100);
  }
}

TEST_F(TSdkServeTest, NeedTerminateAnswerThenEndsOnTheGatewaysWord) {
  StartServing([](const TRequest&) { return TAnswer{"bye", TExecutorState::wesNeedTerminate}; });
  const auto [state, text] = Ask("");
  EXPECT_EQ(TExecutor::wesNeedTerminate, state);
  EXPECT_EQ("bye", text);
  // 20 ms without an end shows that Serve keeps running after a need-terminate answer until the
  // gateway says so.
  EXPECT_EQ(std::future_status::timeout, FServed.wait_for(20ms));  // still waiting for its end
  FBlock.SetServerState(TServer::wssNeedTerminate);                // what the gateway does next
  ASSERT_EQ(std::future_status::ready, FServed.wait_for(kPatience));
  EXPECT_EQ(TServeEnd::seNeedTerminate, FServed.get());
}

// A program terminated before any request still ends with seNeedTerminate.
TEST_F(TSdkServeTest, EndsWhenTerminatedWhileIdle) {
  StartServing(Echo);
  StopServing();
  EXPECT_EQ(TServeEnd::seNeedTerminate, FServed.get());
}

TEST_F(TSdkServeTest, EndsWhenTheBlockNameIsRemoved) {
  porvane::TServeOptions options;
  // A 5 ms interval lets the serving loop notice the removed name quickly.
  options.HealthCheckInterval = 5ms;
  StartServing(Echo, options);
  // The first answer proves the loop is serving before the name is unlinked.
  EXPECT_EQ(TExecutor::wesReady, Ask("\"a=1\"").first);
  ASSERT_TRUE(TMemoryMappedFile::Unlink(FBlock.Name()));
  ASSERT_EQ(std::future_status::ready, FServed.wait_for(kPatience));
  EXPECT_EQ(TServeEnd::seBlockRemoved, FServed.get());
}

TEST_F(TSdkServeTest, BlockThatCannotBeUsedIsRefused) {
  // A missing block, a name containing "/" and an empty name are all refused when the block is
  // opened.
  EXPECT_THROW(porvane::TTransportBlock("gwtest_no_such_block_MMF"), porvane::EPorvaneError);
  EXPECT_THROW(porvane::TTransportBlock("a/b"), porvane::EPorvaneError);
  EXPECT_THROW(porvane::TTransportBlock(""), porvane::EPorvaneError);
  // With the length field corrupted, opening still succeeds. The check happens when the text is
  // read.
  std::memcpy(FBlock.Memory() + 4, "\xFF\xFF\xFF\xFF", 4);  // length -1
  porvane::TTransportBlock block(FBlock.Name());
  EXPECT_THROW((void)block.Text(), porvane::EPorvaneError);
}

// ---- the sample programs as child processes ----

// A child process started like a standing program; killed and reaped if still running.
class TChild {
 public:
  // The pointers refer to the strings in AArgv, which outlive the spawn. posix_spawn does no PATH
  // search, so argv[0] must be a path.
  explicit TChild(const TStrings& AArgv) {
    std::vector<char*> argv;
    for (const std::string& arg : AArgv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // The programs' complaints about wrong arguments are expected here: keep them quiet.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // FError keeps the return code of posix_spawn. On failure FPid becomes -1, so the destructor
    // signals no one.
    FError = ::posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (FError != 0) FPid = -1;
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  // A child still running is killed and reaped, so no zombie outlives the test.
  ~TChild() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
  }
  [[nodiscard]] int SpawnError() const { return FError; }
  // The exit code once the child has ended, or nothing after kPatience.
  std::optional<int> WaitExit() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG lets the loop poll once per millisecond until the deadline.
      if (::waitpid(FPid, &status, WNOHANG) == FPid) {
        // FPid is cleared once the child is reaped, so the destructor never signals a pid that may
        // have been reused.
        FPid = -1;
        // A child killed by a signal gives 128 plus the signal number, as shells report it, for
        // example 137 for SIGKILL.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

 private:
  pid_t FPid = -1;
  int FError = 0;
};

class TSampleTest : public ::testing::TestWithParam<const char*> {
 protected:
  TSampleTest() : FBlock(FNames.New()) {}

  // The session value contains a blank, so the launch row below checks that it arrives as one
  // argument. Copy elision lets the non-copyable TChild be returned.
  TChild Start() {
    return TChild(
        {GetParam(), "memorymappedfile=" + FBlock.Name(), "db=main", "lang=ru", "session=s 1"});
  }
  std::pair<TExecutor, std::string> Ask(const std::string& AText) {
    return AskThrough(FBlock, AText);
  }
  // This uses the same order as StopServing: wssNeedTerminate first, then wesWaitForQuery.
  void Terminate() {
    FBlock.SetServerState(TServer::wssNeedTerminate);
    FBlock.SetExecutorState(TExecutor::wesWaitForQuery);
  }

  TShmTestNames FNames;
  TWebMemoryMappedFile FBlock;
};

// The sample answers with the parameters joined by CR LF. launch=1 also puts the launch arguments
// first, bytes=5 answers with five "x", and an empty request gives an empty answer. The program
// must exit with 0 once it is terminated.
TEST_P(TSampleTest, EchoesParametersAndEndsWhenTold) {
  TChild child = Start();
  ASSERT_EQ(0, child.SpawnError());
  const struct {
    std::string Request;
    TExecutor State;
    std::string Answer;
  } kCases[] = {
      {R"("a=1" "b=2" )", TExecutor::wesReady, "a=1\r\nb=2"},
      {R"("q=\"Привет\"" "p=a\\" )", TExecutor::wesReady, "q=\"Привет\"\r\np=a\\"},
      {R"("launch=1" )", TExecutor::wesReady,
       "memorymappedfile=" + FBlock.Name() + "\r\ndb=main\r\nlang=ru\r\nsession=s 1\r\nlaunch=1"},
      {R"("sleep=30" "x=y" )", TExecutor::wesReady, "sleep=30\r\nx=y"},
      {R"("bytes=5" )", TExecutor::wesReady, "xxxxx"},
      {"", TExecutor::wesReady, ""},
  };
  for (const auto& c : kCases) {
    const auto [state, text] = Ask(c.Request);
    EXPECT_EQ(c.State, state) << c.Request;
    EXPECT_EQ(c.Answer, text) << c.Request;
  }
  Terminate();
  EXPECT_EQ(std::optional<int>(0), child.WaitExit());
}

TEST_P(TSampleTest, FinalStatesAreAnsweredBeforeTheEnd) {
  const struct {
    const char* Request;
    TExecutor State;
    const char* Answer;
  } kCases[] = {
      {R"("fatal=1" "a=1" )", TExecutor::wesFatalError, "fatal=1\r\na=1"},
      {R"("terminate=1" )", TExecutor::wesNeedTerminate, "terminate=1"},
  };
  for (const auto& c : kCases) {
    // The previous case left wssNeedTerminate, which would end the new program at once, so each
    // start resets it.
    FBlock.SetServerState(TServer::wssWorking);  // a fresh start for each program
    TChild child = Start();
    const auto [state, text] = Ask(c.Request);
    EXPECT_EQ(c.State, state) << c.Request;
    EXPECT_EQ(c.Answer, text) << c.Request;
    FBlock.SetServerState(TServer::wssNeedTerminate);  // what the gateway does next
    // Even after a fatal or need-terminate answer, the program exits 0 only when the gateway's
    // word arrives.
    EXPECT_EQ(std::optional<int>(0), child.WaitExit()) << c.Request;
  }
}

TEST_P(TSampleTest, ExitLeavesTheRequestUnanswered) {
  TChild child = Start();
  // The fresh block is already at wesWaitForQuery, so only the text and wssWaitForResult are
  // placed.
  FBlock.SetText(R"("exit=1" )");
  FBlock.SetServerState(TServer::wssWaitForResult);
  EXPECT_EQ(std::optional<int>(3), child.WaitExit());
  // The program ended with code 3 and never wrote an answer, so the executor state stays
  // wesWorking.
  EXPECT_EQ(TExecutor::wesWorking, FBlock.ExecutorState());
}

TEST_P(TSampleTest, WrongArgumentsEndWithCodeTwo) {
  // Without "db=" in its place (db=, lang=, session= alone run the sample single-shot).
  TChild child({GetParam(), "lang=", "session=", "db=main"});
  EXPECT_EQ(std::optional<int>(2), child.WaitExit());
  // The argument shape is right but the block does not exist, which also ends the program with
  // code 2.
  TChild missing(
      {GetParam(), "memorymappedfile=gwtest_no_such_block_MMF", "db=", "lang=", "session="});
  EXPECT_EQ(std::optional<int>(2), missing.WaitExit());
}

INSTANTIATE_TEST_SUITE_P(Samples, TSampleTest,
                         ::testing::Values(ECHO_STANDING_PATH, ECHO_STANDING_PY_PATH),
                         [](const auto& AInfo) {
                           // The instances are named by position: the first path is the C++
                           // sample, the second the Python one.
                           return std::string(AInfo.index == 0 ? "Cpp" : "Python");
                         });

}  // namespace
}  // namespace gw::gateway
