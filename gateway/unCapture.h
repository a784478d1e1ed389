// unCapture: runs one single-shot application and collects its console output.
//
// CaptureConsoleOutput starts a program with its standard output and standard error in
// one pipe and its standard input on /dev/null, reads the pipe to its end, converting the
// bytes from the ANSI code page (AnsiCodePage()), and then waits for the program by its
// pid. It keeps no state between calls: calls on different threads run in parallel, and
// no other child can inherit this call's pipe (it is close-on-exec, and children keep
// only their standard streams).
#ifndef GW_GATEWAY_UNCAPTURE_H_
#define GW_GATEWAY_UNCAPTURE_H_

#include <string>

#include "common/cuText.h"

namespace gw::gateway {

// Runs AAppPath with the arguments AArguments (argv[1..]; argv[0] is AAppPath) until it
// has closed its output and ended, and appends its output to AOutput.
// Reads at most 255 bytes at a time; each chunk is cut at its first zero byte, the rest of
// that chunk dropped. With code page 65001 a character split between two reads is kept
// whole. Logs "ReadBuffers", "WaitForSingleObject" and "CloseHandles" (information) once
// the program has started. Returns true when the program was started (whatever it did
// then), false without a log line and with AOutput unchanged when the pipe could not be
// made or the program could not be started (a missing file, no execute permission, not
// an executable format). No time limit. An exception (a failed conversion, out of memory)
// leaves the program to the background reaper, and with it the pipe closed.
bool CaptureConsoleOutput(const std::string& AAppPath, const gw::common::TStringList& AArguments,
                          std::string& AOutput);

}  // namespace gw::gateway

#endif  // GW_GATEWAY_UNCAPTURE_H_
