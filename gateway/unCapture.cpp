#include "gateway/unCapture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/cuCodePage.h"
#include "common/cuHandles.h"
#include "common/cuLog.h"
#include "common/cuProcess.h"
#include "gateway/unProgramEnder.h"

namespace gw::gateway {

using common::TUniqueFd;

namespace {

constexpr std::size_t kChunkSize = 255;

// Milliseconds until ADeadline, rounded up so that the wait never ends before it; -1 for
// no deadline.
int PollTimeout(std::chrono::steady_clock::time_point ADeadline) {
  if (ADeadline == std::chrono::steady_clock::time_point::max()) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(ADeadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

// Appends AText unless that takes the answer (what was appended since AStart) past the
// limit; false then, with nothing appended.
bool AppendWithin(std::string& AOutput, std::size_t AStart, const std::string& AText,
                  std::size_t ALimit) {
  if (ALimit != 0 && AOutput.size() - AStart + AText.size() > ALimit) return false;
  AOutput += AText;
  return true;
}

// Waits until AFd is readable (ceFinished; also when the wait itself fails, so that the
// caller's own call finds out), or a limit of ALimits comes first.
TCaptureEnd WaitReadable(int AFd, const TCaptureLimits& ALimits) {
  for (;;) {
    pollfd fds[2] = {{AFd, POLLIN, 0}, {ALimits.CancelFd, POLLIN, 0}};
    const int ready = ::poll(fds, ALimits.CancelFd >= 0 ? 2 : 1, PollTimeout(ALimits.Deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return TCaptureEnd::ceFinished;
    if ((fds[1].revents & POLLIN) != 0) return TCaptureEnd::ceCancelled;
    if (ready > 0) return TCaptureEnd::ceFinished;
    if (std::chrono::steady_clock::now() >= ALimits.Deadline) return TCaptureEnd::ceTimedOut;
  }
}

// Reads the pipe AFd to its end, or until a limit of ALimits cuts it short.
TCaptureEnd ReadOutput(int AFd, const TCaptureLimits& ALimits, std::string& AOutput) {
  // Each chunk is appended at once, so after an exception AOutput holds what was read so
  // far: the caller answers with whatever was collected.
  const std::size_t start = AOutput.size();
  common::TCodePageDecoder decoder(common::AnsiCodePage());
  char buffer[kChunkSize];
  for (;;) {
    if (const TCaptureEnd end = WaitReadable(AFd, ALimits); end != TCaptureEnd::ceFinished)
      return end;
    const ssize_t n = ::read(AFd, buffer, kChunkSize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end of the pipe, or a failed read
    // A zero byte ends the chunk's text; the rest of the chunk is dropped.
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    if (!AppendWithin(AOutput, start, decoder.Decode(chunk.substr(0, chunk.find('\0'))),
                      ALimits.MaxOutputSize))
      return TCaptureEnd::ceOutputLimit;
  }
  if (!AppendWithin(AOutput, start, decoder.Finish(), ALimits.MaxOutputSize))
    return TCaptureEnd::ceOutputLimit;
  return TCaptureEnd::ceFinished;
}

// A program may close its output and still not end: the wait for its end keeps the limits.
TCaptureEnd WaitForEnd(pid_t APid, const TCaptureLimits& ALimits) {
  if (ALimits.Deadline == std::chrono::steady_clock::time_point::max() && ALimits.CancelFd < 0)
    return TCaptureEnd::ceFinished;
#ifdef SYS_pidfd_open
  // The child is not reaped yet, so the pid names it.
  const TUniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, APid, 0)));
  if (pidFd.Valid()) return WaitReadable(pidFd.Get(), ALimits);
#else
  (void)APid;
#endif
  return TCaptureEnd::ceFinished;  // no way to wait with a limit: the plain wait follows
}

}  // namespace

TCaptureResult CaptureConsoleOutput(const std::string& AAppPath,
                                    const common::TStringList& AArguments,
                                    const TCaptureLimits& ALimits, std::string& AOutput) {
  int fds[2];
  // Close-on-exec, so that a program started at the same time on another thread does not
  // inherit the write end and keep this read loop waiting until it ends too.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {TCaptureEnd::ceNotStarted, 0, errno};
  TUniqueFd readEnd(fds[0]);
  TUniqueFd writeEnd(fds[1]);

  common::TSpawnOptions options;
  options.StdOut.Fd = writeEnd.Get();
  options.StdErr.Fd = writeEnd.Get();
  // Standard input stays /dev/null: an application that reads it sees its end at once
  // instead of blocking.
  common::TChildProcess child;
  if (const int error = common::TrySpawnProcess(AAppPath, AArguments, options, child); error != 0)
    return {TCaptureEnd::ceNotStarted, 0, error};
  TCaptureResult result{TCaptureEnd::ceFinished, child.Pid(), 0};

  common::WriteLog("ReadBuffers");
  // Only the child holds the write end now, so the pipe ends when the child closes it.
  writeEnd.Reset();

  const std::size_t start = AOutput.size();
  TCaptureEnd end = ReadOutput(readEnd.Get(), ALimits, AOutput);
  if (end == TCaptureEnd::ceFinished) {
    common::WriteLog("WaitForSingleObject");
    end = WaitForEnd(result.Pid, ALimits);
  }
  if (end != TCaptureEnd::ceFinished) {
    // Nothing of a cut answer is kept; the program is ended without a wait.
    AOutput.resize(start);
    TProgramEnder::Instance().EndChild(std::move(child));
    return {end, result.Pid, 0};
  }
  // Reaps it; the status plays no part in the answer, but the log names a crash.
  result.WaitStatus = child.Wait();
  common::WriteLog("CloseHandles");
  return result;
}

bool CaptureConsoleOutput(const std::string& AAppPath, const common::TStringList& AArguments,
                          std::string& AOutput) {
  return CaptureConsoleOutput(AAppPath, AArguments, TCaptureLimits{}, AOutput).End !=
         TCaptureEnd::ceNotStarted;
}

}  // namespace gw::gateway
