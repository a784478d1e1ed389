// unStopSignals: SIGINT and SIGTERM delivered to the window's thread.
//
// TStopSignalWatcher reads the signals of ASignals through a signalfd watched by the
// application's event loop and calls AOnSignal on the application's thread when one or
// more have arrived. The signals must be blocked in every thread of the process (block them before
// the first thread starts), so that none is delivered to a handler instead.
#ifndef GW_MONITOR_UNSTOPSIGNALS_H_
#define GW_MONITOR_UNSTOPSIGNALS_H_

#include <signal.h>

#include <QSocketNotifier>
#include <functional>
#include <memory>

#include "common/cuHandles.h"

namespace gw::monitor {

class TStopSignalWatcher {
 public:
  // Raises EOSError when the signalfd cannot be made.
  TStopSignalWatcher(const sigset_t& ASignals, std::function<void()> AOnSignal);
  TStopSignalWatcher(const TStopSignalWatcher&) = delete;
  TStopSignalWatcher& operator=(const TStopSignalWatcher&) = delete;

 private:
  void ReadSignals();

  gw::common::TUniqueFd FFd;
  std::function<void()> FOnSignal;
  std::unique_ptr<QSocketNotifier> FNotifier;  // destroyed before the descriptor closes
};

}  // namespace gw::monitor

#endif  // GW_MONITOR_UNSTOPSIGNALS_H_
