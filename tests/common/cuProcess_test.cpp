/*
 * Checks the spawning layer for child programs: how SpawnProcess and TrySpawnProcess start a
 * program, what the child inherits, how start failures are reported and how TChildProcess owns,
 * moves, waits for and detaches children, handing forgotten ones to TChildReaper. Most tests run a
 * small system program through RunAndRead, which joins its standard output and error in one pipe,
 * reads to end of file and then waits, and inspect the child's own /proc entries in the captured
 * text. TTempFolder gives file-based tests a per-process folder removed after each test.
 */
#include "common/cuProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "common/cuExceptions.h"
#include "common/cuHandles.h"

namespace gw::common {
namespace {

struct TRunResult {
  std::string Output;
  int Status = 0;
};

// Runs a program with standard output and standard error into one pipe, reads the pipe
// to its end and waits for the program.
TRunResult RunAndRead(const std::string& APath, const TStringList& AArguments,
                      bool ANewSession = false) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) RaiseLastOSError();
  // Both ends are close-on-exec, so the child gets the write end only through the standard-stream
  // options below.
  TUniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  TSpawnOptions options;
  options.StdOut.Fd = writeEnd.Get();
  options.StdErr.Fd = writeEnd.Get();
  options.NewSession = ANewSession;
  TChildProcess child = SpawnProcess(APath, AArguments, options);
  // Closing the parent's copy of the write end lets read return 0 once the child exits; kept open,
  // the loop would block forever.
  writeEnd.Reset();
  TRunResult result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
    if (n > 0) {
      result.Output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // Waiting only after the pipe is drained keeps a child that writes more than the pipe holds from
  // stalling against the parent.
  result.Status = child.Wait();
  return result;
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status.
std::string StatusField(const std::string& AStatus, const std::string& AName) {
  std::istringstream lines(AStatus);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(AName + ":", 0) == 0) {
      const auto start = line.find_first_not_of(" \t", AName.size() + 1);
      return start == std::string::npos ? std::string() : line.substr(start);
    }
  // A missing field yields a marker naming it, which then shows in the failed expectation.
  return "<missing " + AName + ">";
}

// Waits (with a generous bound that only guards against a hang) until ACondition holds.
template <typename TCondition>
bool WaitUntil(TCondition ACondition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ACondition()) {
    // Returns false after 30 seconds so the caller's assertion fails instead of hanging; the
    // condition is polled every 2 ms.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class TTempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent test processes out of each other's folder.
    FFolder =
        std::filesystem::temp_directory_path() / ("cuProcess_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(FFolder);
  }
  void TearDown() override { std::filesystem::remove_all(FFolder); }
  std::string PathOf(const std::string& AName) const { return (FFolder / AName).string(); }
  std::filesystem::path FFolder;
};

TEST(SpawnProcess, PassesArgumentsIntactAndCapturesBothStreams) {
  // "sh" becomes $0, so the five arguments after it are the positional ones; the empty one must
  // come through as "[]".
  const TRunResult r = RunAndRead("/bin/sh", {"-c", "printf '[%s]' \"$@\"; printf 'E' >&2", "sh",
                                              "two words", "q\"uote", "back\\", "", "\xD0\x98"});
  EXPECT_EQ("[two words][q\"uote][back\\][][\xD0\x98]E", r.Output);
  ASSERT_TRUE(WIFEXITED(r.Status));
  EXPECT_EQ(0, WEXITSTATUS(r.Status));
}

TEST(SpawnProcess, StandardInputIsEmptyWithoutASource) {
  const TRunResult r = RunAndRead("/bin/sh", {"-c", "wc -c"});
  // A count of 0 shows the child's standard input reached end of file without any bytes.
  EXPECT_EQ("0", std::string(TrimBlanks(r.Output.substr(0, r.Output.find('\n')))));
}

TEST(SpawnProcess, ChildGetsCleanSignalsOwnGroupAndOnlyStandardStreams) {
  // What a careless gateway would hand down: a blocked signal, an ignored SIGPIPE and a
  // descriptor without close-on-exec.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, &block, &old));
  struct sigaction ignore {
  }, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, ::sigaction(SIGPIPE, &ignore, &oldPipe));
  // Duplicates standard input to a descriptor at 50 or above; F_DUPFD leaves close-on-exec off.
  TUniqueFd leaked(::fcntl(0, F_DUPFD, 50));  // no close-on-exec
  ASSERT_TRUE(leaked.Valid());

  // All three runs happen while the altered signal mask, SIGPIPE disposition and leaked descriptor
  // are in place.
  const TRunResult status = RunAndRead("/bin/cat", {"/proc/self/status"});
  const TRunResult stat = RunAndRead("/bin/cat", {"/proc/self/stat"});
  const TRunResult fds = RunAndRead("/bin/ls", {"/proc/self/fd"});

  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);

  // An all-zero blocked mask shows the parent's SIGUSR1 block was not inherited.
  EXPECT_EQ("0000000000000000", StatusField(status.Output, "SigBlk"));
  // Signals 32 and 33 are glibc's own (thread cancellation, set*id); its posix_spawn
  // leaves them ignored and no program can use them. Every other signal is default.
  const unsigned long long ignored = std::stoull(StatusField(status.Output, "SigIgn"), nullptr, 16);
  // Bit n-1 of the mask stands for signal n, so 0x180000000 covers signals 32 and 33.
  EXPECT_EQ(0u, ignored & ~0x180000000ull) << StatusField(status.Output, "SigIgn");
  // ls itself holds 3 for the folder it reads; the leaked descriptor must not be there.
  EXPECT_EQ("0\n1\n2\n3\n", fds.Output);

  // /proc/self/stat: "pid (comm) state ppid pgrp session ..."
  std::istringstream fields(stat.Output.substr(stat.Output.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  fields >> state >> ppid >> pgrp >> session;
  // stol reads the leading pid and stops at the blank after it.
  const long pid = std::stol(stat.Output);
  EXPECT_EQ(pid, pgrp) << "own process group";
  EXPECT_EQ(static_cast<long>(::getsid(0)), session) << "same session as the gateway";
}

TEST(SpawnProcess, NewSessionDetachesFromTheGatewaysSession) {
  const TRunResult stat = RunAndRead("/bin/cat", {"/proc/self/stat"}, true);
  // Parsing starts after the last ")" and its blank, since the command name may itself hold blanks
  // or parentheses.
  std::istringstream fields(stat.Output.substr(stat.Output.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  fields >> state >> ppid >> pgrp >> session;
  const long pid = std::stol(stat.Output);
  // Both equal the pid: the child leads a new session and its own group.
  EXPECT_EQ(pid, session);
  EXPECT_EQ(pid, pgrp);
}

TEST_F(TTempFolder, StartFailuresReportTheExecsError) {
  const std::string script = PathOf("script.txt");
  // A text file marked executable but without an interpreter line.
  std::ofstream(script) << "no interpreter line\n";
  ::chmod(script.c_str(), 0755);
  const std::string plain = PathOf("plain");
  // An interpreter line but no execute bits.
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);
  const struct {
    std::string Path;
    int Errno;
  } kCases[] = {
      {PathOf("missing"), ENOENT},
      {PathOf("missing-folder/app"), ENOENT},
      {FFolder.string(), EACCES},  // a folder
      {plain, EACCES},             // no execute permission
      {script, ENOEXEC},           // no shell fallback
  };
  for (const auto& c : kCases) {
    TChildProcess child;
    // TrySpawnProcess returns the exec's errno and leaves the child empty, while SpawnProcess
    // raises the same code as EOSError.
    EXPECT_EQ(c.Errno, TrySpawnProcess(c.Path, {}, {}, child)) << c.Path;
    EXPECT_FALSE(child.Valid()) << c.Path;
    try {
      (void)SpawnProcess(c.Path, {}, {});
      ADD_FAILURE() << "no exception for " << c.Path;
    } catch (const EOSError& e) {
      EXPECT_EQ(c.Errno, e.ErrorCode()) << c.Path;
    }
  }
  // glibc reaps the child of a failed exec itself: nothing is left to wait for.
  int status = 0;
  EXPECT_EQ(-1, ::waitpid(-1, &status, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
}

TEST(TChildProcess, AForgottenChildIsReapedInTheBackground) {
  pid_t pid = 0;
  {
    TChildProcess child = SpawnProcess("/bin/true", {}, {});
    pid = child.Pid();
    // Moving hands the pid over and leaves the source empty.
    TChildProcess moved = std::move(child);
    EXPECT_FALSE(child.Valid());
    EXPECT_EQ(pid, moved.Pid());
  }
  // Leaving the scope without Wait passes the child to the reaper; the count drops to zero once it
  // has been reaped.
  ASSERT_TRUE(WaitUntil([] { return TChildReaper::Instance().WatchedCount() == 0; }));
  int status = 0;
  // ECHILD shows the pid no longer belongs to an unreaped child of this process.
  EXPECT_EQ(-1, ::waitpid(pid, &status, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
}

TEST(TChildProcess, DetachReportsTheEndOfTheChild) {
  const struct {
    TStringList Arguments;
    bool Kill;
    std::string Expected;
  } kCases[] = {
      {{"-c", "exit 3"}, false, "exit code 3"},
      {{"-c", "exec sleep 60"}, true, "signal 9"},
  };
  for (const auto& c : kCases) {
    TChildProcess child = SpawnProcess("/bin/sh", c.Arguments, {});
    const pid_t pid = child.Pid();
    std::promise<int> ended;
    std::future<int> status = ended.get_future();
    // Detach empties the child object and later passes the raw wait status to the callback; the
    // promise carries it back to the test.
    child.Detach([&ended](int AStatus) { ended.set_value(AStatus); });
    EXPECT_FALSE(child.Valid());
    // Through exec, sleep becomes the process with the spawned pid, so SIGKILL reaches the very
    // process being watched.
    if (c.Kill) ::kill(pid, SIGKILL);
    ASSERT_EQ(std::future_status::ready, status.wait_for(std::chrono::seconds(30))) << c.Expected;
    // In these two cases the status reads "exit code N" or "signal N".
    EXPECT_EQ(c.Expected, DescribeWaitStatus(status.get()));
    int s = 0;
    EXPECT_EQ(-1, ::waitpid(pid, &s, WNOHANG)) << c.Expected;
  }
}

}  // namespace
}  // namespace gw::common
