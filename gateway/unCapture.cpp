#include "gateway/unCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/cuCodePage.h"
#include "common/cuHandles.h"
#include "common/cuLog.h"
#include "common/cuProcess.h"

namespace gw::gateway {

using common::TUniqueFd;

namespace {

constexpr std::size_t kChunkSize = 255;

}  // namespace

bool CaptureConsoleOutput(const std::string& AAppPath, const common::TStringList& AArguments,
                          std::string& AOutput) {
  int fds[2];
  // Close-on-exec, so that a program started at the same time on another thread does not
  // inherit the write end and keep this read loop waiting until it ends too.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  TUniqueFd readEnd(fds[0]);
  TUniqueFd writeEnd(fds[1]);

  common::TSpawnOptions options;
  options.StdOut.Fd = writeEnd.Get();
  options.StdErr.Fd = writeEnd.Get();
  // Standard input stays /dev/null: an application that reads it sees its end at once
  // instead of blocking.
  common::TChildProcess child;
  if (common::TrySpawnProcess(AAppPath, AArguments, options, child) != 0) return false;

  common::WriteLog("ReadBuffers");
  // Only the child holds the write end now, so the pipe ends when the child closes it.
  writeEnd.Reset();

  // Each chunk is appended at once, so after an exception AOutput holds what was read so
  // far: the caller answers with whatever was collected.
  common::TCodePageDecoder decoder(common::AnsiCodePage());
  char buffer[kChunkSize];
  for (;;) {
    const ssize_t n = ::read(readEnd.Get(), buffer, kChunkSize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end of the pipe, or a failed read
    // A zero byte ends the chunk's text; the rest of the chunk is dropped.
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    AOutput += decoder.Decode(chunk.substr(0, chunk.find('\0')));
  }
  AOutput += decoder.Finish();

  common::WriteLog("WaitForSingleObject");
  child.Wait();  // reaps it; the exit status plays no part
  common::WriteLog("CloseHandles");
  return true;
}

}  // namespace gw::gateway
