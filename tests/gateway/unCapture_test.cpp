/*
 * Exercises CaptureConsoleOutput by running helper programs and checking three things: the text
 * gathered from them, the log entries each run adds, and that no child process is left behind. Two
 * overloads are used. The first returns a bool and appends to the caller's string. The second
 * takes TCaptureLimits and returns a TCaptureResult with End, Error and Pid. The tests cover large
 * output, conversion across reads, argument quoting, start failures with their errno, concurrent
 * captures, and deadline, size and cancellation limits that end the program's process group.
 */
#include "gateway/unCapture.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cuCodePage.h"
#include "common/cuHandles.h"
#include "tests/gateway/AppTestSupport.h"

namespace gw::gateway {
namespace {

using TEntries = std::vector<std::string>;

// Log entries a run that reaches its end adds, in this order; a program that cannot start adds
// none, and a cut run stops after the first one or two.
const TEntries kStartedEntries = {"I ReadBuffers", "I WaitForSingleObject", "I CloseHandles"};

class TCaptureTest : public TLoggedTest {};

TEST_F(TCaptureTest, CollectsWhatTheProgramWrites) {
  const struct {
    common::TStringList Arguments;
    std::string Expected;
  } kCases[] = {
      {{"silent"}, ""},
      {{"cp1251"}, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // "Привет"
      {{"zero"}, "abctail"},  // the zero byte ends its chunk's text; the next chunk counts
      {{"interleave"}, "out0\nerr0\nout1\nerr1\nout2\nerr2\nout3\nerr3\nout4\nerr4\n"},
      {{"exit", "7"}, "bye"},  // the exit code plays no part
      {{"stdin"}, "stdin 0"},  // standard input is empty, not the output pipe
      {{"fds"}, "0\n1\n2\n"},  // no descriptor of the gateway reaches the program
  };
  // Every case checks output, log and reaping in turn, tagged with its first argument so a failure
  // names the case.
  for (const auto& c : kCases) {
    std::string output;
    EXPECT_TRUE(CaptureConsoleOutput(CAPTURE_PROBE, c.Arguments, output)) << c.Arguments[0];
    EXPECT_EQ(c.Expected, output) << c.Arguments[0];
    EXPECT_EQ(kStartedEntries, NewLogEntries()) << c.Arguments[0];
    EXPECT_TRUE(NoChildLeft()) << c.Arguments[0];
  }
}

TEST_F(TCaptureTest, AppendsToTheCallersText) {
  std::string output = "before:";
  // The captured text is appended, so the caller's prefix stays in front.
  EXPECT_TRUE(CaptureConsoleOutput(CAPTURE_PROBE, {"exit", "0"}, output));
  EXPECT_EQ("before:bye", output);
}

TEST_F(TCaptureTest, ReadsOutputLargerThanThePipeBuffer) {
  // One mebibyte, far beyond a usual pipe buffer, so the program blocks on its writes unless the
  // pipe is drained while it runs.
  constexpr std::size_t kSize = 1 << 20;
  std::string output;
  ASSERT_TRUE(CaptureConsoleOutput(CAPTURE_PROBE, {"big", std::to_string(kSize)}, output));
  ASSERT_EQ(kSize, output.size());
  std::string expected;
  while (expected.size() < kSize) expected += "0123456789";
  expected.resize(kSize);
  // Comparing with == keeps a mismatch from printing a megabyte of text.
  EXPECT_TRUE(expected == output) << "the bytes arrive in order";
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(TCaptureTest, KeepsAUtf8CharacterSplitBetweenReads) {
  // The code page is process-wide state, so it is switched to UTF-8 only around the capture and
  // restored before the checks.
  common::SetAnsiCodePage(common::kCodePageUtf8);
  std::string output;
  const bool started = CaptureConsoleOutput(CAPTURE_PROBE, {"split-utf8"}, output);
  common::SetAnsiCodePage(common::kDefaultAnsiCodePage);
  EXPECT_TRUE(started);
  // The two-byte character after the 254 single bytes must come out whole, even though its bytes
  // arrive in separate reads.
  EXPECT_EQ(std::string(254, 'a') + "\xD0\x98", output);
}

TEST_F(TCaptureTest, PassesArgumentsIntact) {
  // echo_single writes its UTF-8 arguments back as they are: read them as UTF-8.
  common::SetAnsiCodePage(common::kCodePageUtf8);
  // Rows mix empty values, blanks, tabs, quotes, backslashes including trailing ones, non-ASCII
  // bytes and markers such as {BR}; each must reach the program unchanged.
  const common::TStringList kArguments[] = {
      {"db=main", "lang=", "session="},
      {"two words", "\ttab", ""},
      {"q\"uote", "\"", "\"\"", "a\\\"b"},
      {"trail\\", "\\\\", "C:\\Program Files\\"},
      {"\xD0\x98\xD0\xBC\xD1\x8F", "{BR}", "x=1&y=2"},
  };
  for (const auto& args : kArguments) {
    std::string expected;
    // The echo program writes each argument followed by CR LF, so the expected text is the
    // arguments joined that way.
    for (const auto& a : args) expected += a + "\r\n";
    std::string output;
    EXPECT_TRUE(CaptureConsoleOutput(ECHO_SINGLE, args, output)) << expected;
    EXPECT_EQ(expected, output);
  }
  common::SetAnsiCodePage(common::kDefaultAnsiCodePage);
}

TEST_F(TCaptureTest, RunsAProgramWhosePathHoldsBlanks) {
  // Both the folder and the file name hold a blank, so the path must reach the program start as
  // one unit.
  const std::string folder = PathOf("my apps");
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/echo single";
  std::filesystem::copy_file(ECHO_SINGLE, path);
  std::string output;
  EXPECT_TRUE(CaptureConsoleOutput(path, {"a b"}, output));
  EXPECT_EQ("a b\r\n", output);
}

TEST_F(TCaptureTest, AProgramThatCannotStartGivesFalseAndNoLogLines) {
  // Not made executable, so the start is refused even though it has an interpreter line.
  std::ofstream(PathOf("plain")) << "#!/bin/sh\n";
  std::ofstream(PathOf("script.txt")) << "no interpreter line\n";
  ::chmod(PathOf("script.txt").c_str(), 0755);
  // A missing file, a missing folder, a non-executable file, executable text without an
  // interpreter line, and a directory: none can start.
  const std::string kPaths[] = {PathOf("missing"), PathOf("missing-folder/app"), PathOf("plain"),
                                PathOf("script.txt"), FFolder.string()};
  for (const auto& path : kPaths) {
    // A failed start must leave the caller's text untouched, log nothing and leave no child.
    std::string output = "unchanged";
    EXPECT_FALSE(CaptureConsoleOutput(path, {"a"}, output)) << path;
    EXPECT_EQ("unchanged", output) << path;
    EXPECT_EQ(TEntries(), NewLogEntries()) << path;
    EXPECT_TRUE(NoChildLeft()) << path;
  }
}

TEST_F(TCaptureTest, AProgramThatCannotStartTellsWhy) {
  std::ofstream(PathOf("plain")) << "#!/bin/sh\n";
  std::ofstream(PathOf("script.txt")) << "no interpreter line\n";
  ::chmod(PathOf("script.txt").c_str(), 0755);
  const struct {
    std::string Path;
    int Error;
  } kCases[] = {
      {PathOf("missing"), ENOENT}, {PathOf("missing-folder/app"), ENOENT},
      {PathOf("plain"), EACCES},   {PathOf("script.txt"), ENOEXEC},
      {FFolder.string(), EACCES},
  };
  // The start's errno is reported: ENOENT for both missing paths, EACCES for the plain file and
  // the folder, ENOEXEC for the script; Pid stays 0 because no process ran.
  for (const auto& c : kCases) {
    std::string output;
    const TCaptureResult result = CaptureConsoleOutput(c.Path, {"a"}, TCaptureLimits{}, output);
    EXPECT_EQ(TCaptureEnd::ceNotStarted, result.End) << c.Path;
    EXPECT_EQ(c.Error, result.Error) << c.Path;
    EXPECT_EQ(0, result.Pid) << c.Path;
  }
  // A program that started has no reason to tell.
  std::string output;
  // {} gives default limits; the exit code 3 does not make the result an error.
  const TCaptureResult started = CaptureConsoleOutput(CAPTURE_PROBE, {"exit", "3"}, {}, output);
  EXPECT_EQ(TCaptureEnd::ceFinished, started.End);
  EXPECT_EQ(0, started.Error);
  EXPECT_LT(0, started.Pid);
}

TEST_F(TCaptureTest, AConcurrentProgramDoesNotInheritAnotherCapturesPipe) {
  // The first capture's program waits for a file, so its pipe stays open meanwhile.
  const std::string go = PathOf("go");
  std::string first;
  // The first capture runs on another thread; its program prints "done" only once the go file
  // appears, so its pipe stays open while the second capture runs.
  std::thread waiting([&] { CaptureConsoleOutput(CAPTURE_PROBE, {"wait-file", go}, first); });
  // Waits until the first capture logs that it is reading, so its pipe exists before the second
  // program starts.
  ASSERT_TRUE(WaitUntil([this] {
    for (const auto& e : LogEntries())
      if (e == "I ReadBuffers") return true;
    return false;
  }));
  std::string second;
  // The second program lists its open descriptors; seeing only 0, 1 and 2 shows that it inherited
  // nothing from the first capture.
  EXPECT_TRUE(CaptureConsoleOutput(CAPTURE_PROBE, {"fds"}, second));
  // Creating the file releases the first program, so the thread can be joined.
  std::ofstream(go) << "";
  waiting.join();
  EXPECT_EQ("0\n1\n2\n", second);
  EXPECT_EQ("done", first);
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(TCaptureTest, LimitsCutAProgramShortAndEndItsGroup) {
  using namespace std::chrono_literals;
  // An eventfd created with count 1 is readable at once, so a capture given it sees cancellation
  // immediately; EFD_CLOEXEC keeps it out of the programs.
  const common::TUniqueFd cancelled(::eventfd(1, EFD_CLOEXEC));  // readable from the start
  const struct {
    const char* Label;
    common::TStringList Arguments;
    std::chrono::milliseconds Deadline;  // 0: none
    // With 1000 bytes written, a limit of 1000 finishes and 999 is cut, so output exactly at the
    // limit is accepted.
    std::size_t MaxOutputSize;
    bool Cancel;
    TCaptureEnd End;
    // A cut while reading stops after "I ReadBuffers"; a cut while waiting for exit after the
    // output closed also has "I WaitForSingleObject"; only a finished run reaches "I
    // CloseHandles".
    TEntries Entries;
  } kCases[] = {
      {"hangs while writing",
       {"hang"},
       200ms,
       0,
       false,
       TCaptureEnd::ceTimedOut,
       {"I ReadBuffers"}},
      {"hangs after closing its output",
       {"closed-hang"},
       200ms,
       0,
       false,
       TCaptureEnd::ceTimedOut,
       {"I ReadBuffers", "I WaitForSingleObject"}},
      {"ends in time", {"exit", "0"}, 10000ms, 0, false, TCaptureEnd::ceFinished, kStartedEntries},
      {"one byte too many",
       {"big", "1000"},
       0ms,
       999,
       false,
       TCaptureEnd::ceOutputLimit,
       {"I ReadBuffers"}},
      {"just fits", {"big", "1000"}, 0ms, 1000, false, TCaptureEnd::ceFinished, kStartedEntries},
      {"writes without end",
       {"flood"},
       0ms,
       100000,
       false,
       TCaptureEnd::ceOutputLimit,
       {"I ReadBuffers"}},
      {"cancelled", {"hang"}, 0ms, 0, true, TCaptureEnd::ceCancelled, {"I ReadBuffers"}},
  };
  for (const auto& c : kCases) {
    TCaptureLimits limits;
    // A zero in the table leaves Deadline at its default; otherwise the deadline is absolute,
    // counted from just before the call.
    if (c.Deadline != 0ms) limits.Deadline = std::chrono::steady_clock::now() + c.Deadline;
    limits.MaxOutputSize = c.MaxOutputSize;
    // -1 passes no cancellation descriptor, as the rows that finish show.
    limits.CancelFd = c.Cancel ? cancelled.Get() : -1;
    std::string output = "before:";
    const TCaptureResult result = CaptureConsoleOutput(CAPTURE_PROBE, c.Arguments, limits, output);
    EXPECT_EQ(c.End, result.End) << c.Label;
    EXPECT_LT(0, result.Pid) << c.Label;
    EXPECT_EQ(c.Entries, NewLogEntries()) << c.Label;
    if (c.End == TCaptureEnd::ceFinished) {
      // A finished run appends the program's text, so the output grows past the prefix.
      EXPECT_LT(std::string("before:").size(), output.size()) << c.Label;
      continue;
    }
    EXPECT_EQ("before:", output) << c.Label << ": nothing of a cut answer is kept";
    // The program and what it started in its group end, and are reaped.
    EXPECT_TRUE(WaitUntil([&] { return !GroupAlive(result.Pid); })) << c.Label;
    EXPECT_TRUE(WaitUntil(NoChildLeft)) << c.Label;
  }
}

TEST_F(TCaptureTest, AProgramThatIgnoresSigtermIsKilledTwoSecondsLater) {
  TCaptureLimits limits;
  // The stubborn program ignores SIGTERM, so this deadline starts the escalation.
  limits.Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  std::string output;
  const TCaptureResult result = CaptureConsoleOutput(CAPTURE_PROBE, {"stubborn"}, limits, output);
  const auto cut = std::chrono::steady_clock::now();
  ASSERT_EQ(TCaptureEnd::ceTimedOut, result.End);
  // The capture returns while the group still lives, without waiting for the final kill.
  EXPECT_TRUE(GroupAlive(result.Pid)) << "SIGTERM alone does not end it";
  EXPECT_TRUE(WaitUntil([&] { return !GroupAlive(result.Pid); }));
  // The group must survive at least two seconds after the capture returns, so the stronger signal
  // follows only after that delay.
  EXPECT_GE(std::chrono::steady_clock::now() - cut, std::chrono::seconds(2));
  EXPECT_TRUE(WaitUntil(NoChildLeft));
}

}  // namespace
}  // namespace gw::gateway
