// unProgramEnder: ends application programs that went past a limit.
//
// TProgramEnder sends SIGTERM to a program's process group at once and SIGKILL to that
// group kKillDelaySeconds later, unless the program has ended by then; the caller does not
// wait for any of it. Every program the gateway starts leads its own process group (a
// single-shot one) or its own session (a standing one), so the group is the program and
// whatever it started without leaving it.
//
// One background thread keeps the pending SIGKILLs, watching each program by a pidfd; it
// is started on first use and, at program end, sends the SIGKILLs still pending at once and
// is joined. All methods may be called from any thread.
#ifndef GW_GATEWAY_UNPROGRAMENDER_H_
#define GW_GATEWAY_UNPROGRAMENDER_H_

#include <sys/types.h>

#include <memory>

#include "common/cuProcess.h"

namespace gw::gateway {

class TProgramEnder {
 public:
  static TProgramEnder& Instance();

  // A started child nobody has waited for (a single-shot program). It is not reaped
  // before its group has had the SIGKILL, so its pid names it and its group all along;
  // then it goes to the background reaper. SIGKILL goes to the group as soon as the child
  // itself has ended (for what it left behind), else after the delay.
  void EndChild(common::TChildProcess AChild) noexcept;
  // A program the background reaper waits for (a standing one). SIGKILL goes to the group
  // after the delay only while the program still runs. Nothing happens for a pid that is
  // no longer a process of ours.
  void EndDetached(pid_t APid) noexcept;

  // Programs whose SIGKILL is still to come (for tests).
  [[nodiscard]] int PendingCount() const;

  TProgramEnder(const TProgramEnder&) = delete;
  TProgramEnder& operator=(const TProgramEnder&) = delete;
  ~TProgramEnder();

 private:
  TProgramEnder();
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace gw::gateway

#endif  // GW_GATEWAY_UNPROGRAMENDER_H_
