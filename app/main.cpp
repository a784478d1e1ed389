// The program entry: porvane [--no-window] [INI], or --help, or --version.
//
// The command line is read first (app/unOptions): --help and --version answer before
// anything else starts, and an unknown option ends the program with exit code 2. With a
// window Qt takes its own options before the rest is checked. Without a display (no
// DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM) the program runs as with --no-window.
// SIGINT and SIGTERM act as a confirmed close: waiting standing processes are told to end,
// then the teardown runs. Without a window the automatic termination keeps its defaults
// and ticks every 2 seconds, and a start-up failure ends the program.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/unOptions.h"
#include "app/unWindowEntry.h"
#include "common/cuDateTime.h"
#include "common/cuExceptions.h"
#include "common/cuLog.h"
#include "common/cuText.h"
#include "common/cuUtils.h"
#include "common/desktop/cuLocalization.h"
#include "gateway/unMain.h"

#ifdef PORVANE_WINDOW
#include <dlfcn.h>
#endif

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

// Each connection holds a descriptor, and the gateway serves up to MaxConnections (1000 by
// default) at once: the soft limit, often 1024 under a service manager, goes up to the hard
// one.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // a refusal leaves the limit as it was
}

// What the console says once the gateway listens: where, with which file, and a request
// that the configuration can answer.
std::string StartBanner(gw::gateway::TGateway& AGateway) {
  const std::string address = AGateway.BindAddress();
  const bool everywhere = address == gw::gateway::kDefaultBindAddress;
  const std::string port = std::to_string(AGateway.ListeningPort());
  const std::string base =
      "http://" + (everywhere ? std::string("127.0.0.1") : address) + ":" + port;
  std::string text = "Porvane is listening on " +
                     (everywhere ? std::string("all IPv4 addresses") : address) + ", port " + port +
                     ".\nConfiguration: " + AGateway.IniFileName() + "\n";
  const gw::common::TStringList apps = AGateway.ApplicationNames();
  if (apps.empty())
    text += "No application is configured: add an [app_<name>] section with a Path.\n";
  else
    text += "Try: curl '" + base + "/" + apps.front() + "?a=1'\n";
  return text + "Ctrl-C ends.\n";
}

// A message the window would show in a box: standard error and an "E" log line.
void ShowError(const std::string& AMessage) {
  std::cerr << AMessage << std::endl;
  gw::common::WriteLogError(AMessage);
}

// Runs the gateway without Qt until SIGINT or SIGTERM (AStopSignals, blocked already).
int RunWithoutWindow(const TStringList& AArgs, const sigset_t& AStopSignals) {
  int exitCode = 0;
  {
    gw::gateway::TGateway gateway;
    try {
      gateway.Start(AArgs);
    } catch (const std::exception& e) {
      // Nobody could switch the listener on without a window: end, so that a service
      // manager can restart the program.
      ShowError(e.what());
      return 1;
    }
    std::cout << StartBanner(gateway) << std::flush;

    TAutoTerminator autoTerminator(gateway);
    int signal = 0;
    sigwait(&AStopSignals, &signal);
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

#ifdef PORVANE_WINDOW
bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The window lives in a module of its own beside the program (porvane-window.so), loaded
// only when a window is shown: without one, Qt and its libraries are never loaded, which
// keeps the gateway's memory small. The module stays loaded for the life of the process.
gw::app::TRunWindow* LoadWindow() {
  const std::string path = gw::common::GetAppFolder() + gw::app::kWindowModuleName;
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::cerr << "The window could not be loaded (" << ::dlerror() << "): running without a window."
              << std::endl;
    return nullptr;
  }
  void* entry = ::dlsym(module, gw::app::kRunWindowSymbol);
  if (entry == nullptr) {
    std::cerr << "The window module " << path << " has no entry: running without a window."
              << std::endl;
    return nullptr;
  }
  return reinterpret_cast<gw::app::TRunWindow*>(entry);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  gw::app::TCommandLine commandLine = gw::app::ParseCommandLine(TStringList(argv + 1, argv + argc));
  switch (commandLine.Action) {
    case gw::app::TOptionsAction::oaShowHelp:
      std::cout << gw::app::UsageText(gw::common::GetAppIniFileName()) << std::flush;
      return 0;
    case gw::app::TOptionsAction::oaShowVersion:
      std::cout << gw::app::VersionText() << std::flush;
      return 0;
    case gw::app::TOptionsAction::oaRun:
      break;
  }
  gw::app::TRunWindow* runWindow = nullptr;
#ifdef PORVANE_WINDOW
  if (!commandLine.NoWindow && HasDisplay()) runWindow = LoadWindow();
#endif
  const bool withWindow = runWindow != nullptr;
  // Without a window no toolkit takes options: the command line is checked in full now.
  TStringList startArgs;
  if (!withWindow) {
    try {
      startArgs = gw::app::StartArguments(commandLine.Options, commandLine.Operands);
    } catch (const gw::app::EUsage& e) {
      return gw::app::ReportUsageError(e, gw::common::GetAppIniFileName(), std::cerr);
    }
  }

  // SIGINT and SIGTERM are taken by sigwait or a signalfd; blocked before any thread
  // starts, so that no other thread receives them. Children get an empty mask of their own.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  gw::common::SelectLanguageFromEnvironment();
  RaiseOpenFileLimit();

#ifdef PORVANE_WINDOW
  if (withWindow) return runWindow(argv[0], &commandLine, &stopSignals);
  if (!commandLine.NoWindow && !HasDisplay())
    std::cerr << "No display found: running without a window." << std::endl;
#endif
  return RunWithoutWindow(startArgs, stopSignals);
}
