/*
 * Turns the given signals into a readable descriptor with signalfd. A QSocketNotifier on the event
 * loop then calls ReadSignals, which drains the pending signals and calls AOnSignal once.
 */
#include "monitor/unStopSignals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include "common/cuExceptions.h"

namespace gw::monitor {

TStopSignalWatcher::TStopSignalWatcher(const sigset_t& ASignals, std::function<void()> AOnSignal)
    : FFd(::signalfd(-1, &ASignals, SFD_CLOEXEC | SFD_NONBLOCK)), FOnSignal(std::move(AOnSignal)) {
  if (!FFd.Valid()) gw::common::RaiseLastOSError();
  FNotifier = std::make_unique<QSocketNotifier>(FFd.Get(), QSocketNotifier::Read);
  // The notifier is the context object, so the connection ends when the notifier is destroyed.
  QObject::connect(FNotifier.get(), &QSocketNotifier::activated, FNotifier.get(),
                   [this] { ReadSignals(); });
}

void TStopSignalWatcher::ReadSignals() {
  bool arrived = false;
  signalfd_siginfo info{};
  while (::read(FFd.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) arrived = true;
  if (arrived) FOnSignal();
}

}  // namespace gw::monitor
