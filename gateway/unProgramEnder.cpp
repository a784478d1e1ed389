#include "gateway/unProgramEnder.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/cuExceptions.h"
#include "common/cuHandles.h"
#include "gateway/unLimits.h"

namespace gw::gateway {

namespace {

using TClock = std::chrono::steady_clock;

common::TUniqueFd OpenPidFd(pid_t APid) noexcept {
#ifdef SYS_pidfd_open
  return common::TUniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, APid, 0)));
#else
  (void)APid;
  return common::TUniqueFd();
#endif
}

// True when the process of APidFd has ended (a pidfd turns readable then).
bool HasEnded(const common::TUniqueFd& APidFd) noexcept {
  if (!APidFd.Valid()) return false;
  pollfd fd{APidFd.Get(), POLLIN, 0};
  return ::poll(&fd, 1, 0) == 1;
}

}  // namespace

struct TProgramEnder::TImpl {
  struct TEntry {
    pid_t Pid = 0;
    common::TUniqueFd PidFd;      // invalid: the deadline alone decides
    common::TChildProcess Child;  // empty for a program the reaper waits for
    TClock::time_point Deadline;
  };

  common::TUniqueFd WakeFd;
  std::thread Thread;
  mutable std::mutex Lock;
  std::vector<TEntry> Pending;  // guarded by Lock; handed over to the thread
  bool Stop = false;            // guarded by Lock
  std::atomic<int> Count{0};

  // The SIGKILL, once the program has ended (AEnded) or its time is up. An unreaped child
  // still owns its pid and group, so the group is killed whatever it did; a program
  // reaped elsewhere only while it runs. The child then goes to the background reaper.
  static void Finish(TEntry& AEntry, bool AEnded) noexcept {
    if (AEntry.Child.Valid() || !AEnded) ::kill(-AEntry.Pid, SIGKILL);
    AEntry.Child = common::TChildProcess();
  }

  void Add(TEntry AEntry) noexcept {
    bool handed = false;
    try {
      const std::lock_guard lock(Lock);
      if (!Stop) {
        Pending.push_back(std::move(AEntry));  // strong guarantee: kept whole if it throws
        ++Count;
        handed = true;
      }
    } catch (...) {
      // No room to keep it: see below.
    }
    if (!handed) {
      Finish(AEntry, HasEnded(AEntry.PidFd));  // the SIGKILL now instead
      return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(WakeFd.Get(), &one, sizeof one);
  }

  // Milliseconds until the earliest deadline, rounded up; -1 when there is none.
  static int PollTimeout(const std::vector<TEntry>& AEntries) {
    if (AEntries.empty()) return -1;
    TClock::time_point earliest = AEntries.front().Deadline;
    for (const TEntry& entry : AEntries) earliest = std::min(earliest, entry.Deadline);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - TClock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
  }

  void Run() noexcept {
    std::vector<TEntry> watched;
    std::vector<pollfd> fds;
    for (;;) {
      {
        const std::lock_guard lock(Lock);
        if (Stop) break;
        for (TEntry& entry : Pending) watched.push_back(std::move(entry));
        Pending.clear();
      }
      fds.assign(1, {WakeFd.Get(), POLLIN, 0});
      for (const TEntry& entry : watched) fds.push_back({entry.PidFd.Get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), PollTimeout(watched)) < 0 && errno != EINTR)
        ::poll(nullptr, 0, 100);  // should not happen; no busy loop meanwhile
      if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t value = 0;
        [[maybe_unused]] const ssize_t n = ::read(WakeFd.Get(), &value, sizeof value);
      }
      const TClock::time_point now = TClock::now();
      std::size_t kept = 0;
      for (std::size_t i = 0; i < watched.size(); ++i) {
        const bool ended = fds[i + 1].revents != 0;
        if (ended || now >= watched[i].Deadline) {
          Finish(watched[i], ended);
          --Count;
        } else {
          watched[kept++] = std::move(watched[i]);
        }
      }
      watched.resize(kept);
    }
    // The program is ending: whatever is still pending gets its SIGKILL now.
    for (TEntry& entry : watched) Finish(entry, HasEnded(entry.PidFd));
  }
};

TProgramEnder::TProgramEnder() : FImpl(std::make_unique<TImpl>()) {
  // Made first, so that it is destroyed after this one: the children handed over at the
  // end still find it.
  (void)common::TChildReaper::Instance();
  FImpl->WakeFd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!FImpl->WakeFd.Valid()) common::RaiseLastOSError();
  FImpl->Thread = std::thread([impl = FImpl.get()] { impl->Run(); });
}

TProgramEnder::~TProgramEnder() {
  std::vector<TImpl::TEntry> pending;
  {
    const std::lock_guard lock(FImpl->Lock);
    FImpl->Stop = true;
    pending.swap(FImpl->Pending);
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(FImpl->WakeFd.Get(), &one, sizeof one);
  FImpl->Thread.join();
  for (TImpl::TEntry& entry : pending) TImpl::Finish(entry, HasEnded(entry.PidFd));
}

TProgramEnder& TProgramEnder::Instance() {
  static TProgramEnder instance;
  return instance;
}

void TProgramEnder::EndChild(common::TChildProcess AChild) noexcept {
  if (!AChild.Valid()) return;
  TImpl::TEntry entry;
  entry.Pid = AChild.Pid();
  ::kill(-entry.Pid, SIGTERM);
  entry.PidFd = OpenPidFd(entry.Pid);
  entry.Child = std::move(AChild);
  entry.Deadline = TClock::now() + std::chrono::seconds(kKillDelaySeconds);
  FImpl->Add(std::move(entry));
}

void TProgramEnder::EndDetached(pid_t APid) noexcept {
  if (APid <= 0) return;
  TImpl::TEntry entry;
  entry.PidFd = OpenPidFd(APid);
  // No such process (reaped already), or it has ended and waits for the reaper.
  if (!entry.PidFd.Valid() || HasEnded(entry.PidFd)) return;
  entry.Pid = APid;
  ::kill(-APid, SIGTERM);
  entry.Deadline = TClock::now() + std::chrono::seconds(kKillDelaySeconds);
  FImpl->Add(std::move(entry));
}

int TProgramEnder::PendingCount() const { return FImpl->Count.load(); }

}  // namespace gw::gateway
