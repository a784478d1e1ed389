// The program entry: porvane [--no-window] [INI].
//
// Runs the gateway until SIGINT or SIGTERM, which act as a confirmed close: waiting
// standing processes are told to end, then the teardown runs. Without a window the
// automatic termination keeps its defaults and ticks every 2 seconds.
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "common/cuDateTime.h"
#include "common/cuExceptions.h"
#include "common/cuLog.h"
#include "common/cuText.h"
#include "common/desktop/cuLocalization.h"
#include "gateway/unMain.h"

namespace {

using gw::common::TStringList;

// Ticks the automatic termination every 2 seconds until Stop().
class TAutoTerminator {
 public:
  explicit TAutoTerminator(gw::gateway::TGateway& AGateway)
      : FGateway(AGateway), FThread([this] { Run(); }) {}
  TAutoTerminator(const TAutoTerminator&) = delete;
  TAutoTerminator& operator=(const TAutoTerminator&) = delete;
  ~TAutoTerminator() { Stop(); }

  void Stop() {
    {
      const std::scoped_lock lock(FLock);
      FStopping = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
  }

 private:
  void Run() {
    std::unique_lock lock(FLock);
    while (!FWake.wait_for(lock, std::chrono::seconds(2), [this] { return FStopping; })) {
      lock.unlock();
      try {
        if (gw::gateway::TProcessList* list = FGateway.ProcessList())
          list->AutoTerminate(gw::gateway::TAutoTerminateSettings{}, gw::common::Now());
      } catch (const std::exception& e) {
        // The objects not ended now are considered again at the next tick.
        gw::common::WriteLogException(e);
      }
      lock.lock();
    }
  }

  gw::gateway::TGateway& FGateway;
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStopping = false;  // guarded by FLock
  std::thread FThread;
};

// A message the window would show in a box: standard error and an "E" log line.
void ShowError(const std::string& AMessage) {
  std::cerr << AMessage << std::endl;
  gw::common::WriteLogError(AMessage);
}

}  // namespace

int main(int argc, char** argv) {
  TStringList args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg != "--no-window") args.push_back(arg);
  }

  // SIGINT and SIGTERM are taken by sigwait below; blocked before any thread starts, so
  // that no other thread receives them. Children get an empty mask of their own.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  gw::common::SelectLanguageFromEnvironment();

  int exitCode = 0;
  {
    gw::gateway::TGateway gateway;
    try {
      gateway.Start(args);
    } catch (const std::exception& e) {
      // Nobody could switch the listener on without a window: end, so that a service
      // manager can restart the program.
      ShowError(e.what());
      return 1;
    }
    std::cout << gateway.Caption() << ": serving on http://127.0.0.1:" << gateway.ListeningPort()
              << "/  (configuration " << gateway.IniFileName() << ")" << std::endl
              << "Try: curl 'http://127.0.0.1:" << gateway.ListeningPort()
              << "/echo?a=1&b=2'   Ctrl-C ends." << std::endl;

    TAutoTerminator autoTerminator(gateway);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    autoTerminator.Stop();

    gw::common::WriteLog("MainForm.FormCloseQuery");
    try {
      if (gw::gateway::TProcessList* list = gateway.ProcessList()) list->TerminateAllWaiting();
    } catch (const std::exception& e) {
      ShowError(e.what());
      exitCode = 1;
    }
    try {
      gateway.Stop();
    } catch (const std::exception& e) {
      ShowError(e.what());
      exitCode = 1;
    }
  }
  return exitCode;
}
