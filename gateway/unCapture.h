// unCapture: runs one single-shot application and collects its console output.
//
// CaptureConsoleOutput starts a program with its standard output and standard error in
// one pipe and its standard input on /dev/null, reads the pipe to its end, converting the
// bytes from the ANSI code page (AnsiCodePage()), and then waits for the program by its
// pid. Limits may cut this short: a deadline, a largest answer, and a descriptor that
// turns readable when the program must end at once; a program cut short is ended through
// TProgramEnder (SIGTERM to its group now, SIGKILL later) and not waited for. It keeps no
// state between calls: calls on different threads run in parallel, and no other child can
// inherit this call's pipe (it is close-on-exec, and children keep only their standard
// streams).
#ifndef GW_GATEWAY_UNCAPTURE_H_
#define GW_GATEWAY_UNCAPTURE_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "common/cuText.h"

namespace gw::gateway {

// How a capture ended.
enum class TCaptureEnd {
  ceNotStarted,   // the pipe or the program could not be made
  ceFinished,     // the program closed its output and ended
  ceTimedOut,     // the deadline passed first
  ceOutputLimit,  // the answer would have grown past the largest allowed
  ceCancelled,    // the cancel descriptor turned readable
};

struct TCaptureLimits {
  // When the program must have finished; the largest time point: no deadline.
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
  // The most bytes of the answer (UTF-8, as appended to the output); 0: no limit.
  std::size_t MaxOutputSize = 0;
  // A descriptor (an eventfd) that turns readable when the program must end now; -1: none.
  int CancelFd = -1;
};

struct TCaptureResult {
  TCaptureEnd End = TCaptureEnd::ceNotStarted;
  pid_t Pid = 0;       // the program's pid once started
  int Error = 0;       // ceNotStarted: the errno of the pipe or the start (ENOENT, EACCES, ...)
  int WaitStatus = 0;  // ceFinished: the program's wait status, as waitpid gives it
};

// Runs AAppPath with the arguments AArguments (argv[1..]; argv[0] is AAppPath) until it
// has closed its output and ended, or a limit of ALimits cuts it short, and appends its
// output to AOutput.
// Reads at most 255 bytes at a time; each chunk is cut at its first zero byte, the rest of
// that chunk dropped. With code page 65001 a character split between two reads is kept
// whole. Logs "ReadBuffers" once the program has started, "WaitForSingleObject" once its
// output has ended and "CloseHandles" once it has ended (information). A program cut
// short, while it writes or after, is ended (SIGTERM to
// its process group, SIGKILL two seconds later) without a wait, and AOutput is left as it
// was given. ceNotStarted, without a log line and with AOutput unchanged, when the pipe
// could not be made or the program could not be started (a missing file, no execute
// permission, not an executable format). An exception (a failed conversion, out of
// memory) leaves the program to the background reaper, and with it the pipe closed.
// ceNotStarted carries the reason in Error.
TCaptureResult CaptureConsoleOutput(const std::string& AAppPath,
                                    const gw::common::TStringList& AArguments,
                                    const TCaptureLimits& ALimits, std::string& AOutput);

// Without limits: true when the program was started (whatever it did then).
bool CaptureConsoleOutput(const std::string& AAppPath, const gw::common::TStringList& AArguments,
                          std::string& AOutput);

}  // namespace gw::gateway

#endif  // GW_GATEWAY_UNCAPTURE_H_
