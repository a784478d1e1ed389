#include "http/IdTCPServer.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/cuExceptions.h"

namespace gw::http {

// One connection thread. It is created parked (the listener's spare), receives its task
// through Lock/Wake, runs it, and at its end removes its yarn from FActiveYarns.
struct TIdCustomTCPServer::TYarn {
  TIdCustomTCPServer* Server;
  TThreadHandle Thread;
  std::list<std::unique_ptr<TYarn>>::iterator Self;  // position in FActiveYarns
  std::mutex Lock;
  std::condition_variable Wake;
  std::unique_ptr<TIdContext> Task;  // guarded by Lock
  bool Cancelled = false;            // guarded by Lock
};

TIdContext::TIdContext(std::unique_ptr<TIdIOHandler> AConnection, TIdSocketHandle* ABinding,
                       std::string ARemoteIP)
    : FConnection(std::move(AConnection)), FBinding(ABinding), FRemoteIP(std::move(ARemoteIP)) {}

namespace {

// Stack of a connection thread. The system's default (8 MiB) would keep only a handful of
// stacks in the C library's cache of freed stacks (40 MiB), so most connections would map
// and unmap a stack; 512 KiB stacks stay cached for 80 live connections. The request path
// and the gateway's handler use far less.
constexpr std::size_t kConnectionStackSize = 512 * 1024;

}  // namespace

TIdCustomTCPServer::TThreadHandle& TIdCustomTCPServer::TThreadHandle::operator=(
    TThreadHandle&& AOther) noexcept {
  if (this != &AOther) {
    Join();
    FHandle = AOther.FHandle;
    FJoinable = std::exchange(AOther.FJoinable, false);
  }
  return *this;
}

void TIdCustomTCPServer::TThreadHandle::Start(void* (*ARoutine)(void*), void* AArgument,
                                              std::size_t AStackSize) {
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, AStackSize);
  const int error = ::pthread_create(&FHandle, &attributes, ARoutine, AArgument);
  ::pthread_attr_destroy(&attributes);
  if (error != 0) gw::common::RaiseLastOSError(error);
  FJoinable = true;
}

void TIdCustomTCPServer::TThreadHandle::Join() noexcept {
  if (FJoinable) ::pthread_join(FHandle, nullptr);
  FJoinable = false;
}

TIdCustomTCPServer::TIdCustomTCPServer() = default;

TIdCustomTCPServer::~TIdCustomTCPServer() { Deactivate(); }

void TIdCustomTCPServer::SetActive(bool AValue) {
  const std::scoped_lock lock(FActiveLock);
  if (AValue == FActive.load()) return;
  if (!AValue) {
    Deactivate();
    return;
  }
  try {
    Activate();
    FActive = true;
  } catch (...) {
    // Whatever was started is stopped again before the error goes to the caller.
    FActive = true;
    Deactivate();
    throw;
  }
}

void TIdCustomTCPServer::Activate() {
  if (FBindings.Count() == 0) {
    FBindings.Add().SetBinding("0.0.0.0", DefaultPort(), kIdIPv4);
    if (const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0); probe >= 0) {
      ::close(probe);
      FBindings.Add().SetBinding("::", DefaultPort(), kIdIPv6);
    }
  }
  FStopEvent.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!FStopEvent.Valid()) gw::common::RaiseLastOSError();

  std::size_t bound = 0;
  try {
    for (; bound < FBindings.Count(); ++bound) {
      TIdSocketHandle& binding = FBindings[bound];
      binding.AllocateSocket();
      if (FReuseSocket != TIdReuseSocket::rsOSDependent) binding.SetReuseSocket(FReuseSocket);
      binding.Bind();
    }
  } catch (...) {
    // Close what this pass opened, the failed socket and then the bound ones, last first.
    for (std::size_t i = std::min(bound + 1, FBindings.Count()); i-- > 0;)
      FBindings[i].CloseSocket();
    throw;
  }
  for (std::size_t i = 0; i < FBindings.Count(); ++i) {
    TIdSocketHandle& binding = FBindings[i];
    binding.Listen(FListenQueue);
    FListeners.push_back({&binding, std::thread()});
    FListeners.back().Thread = std::thread(&TIdCustomTCPServer::ListenerMain, this, &binding);
  }
}

void TIdCustomTCPServer::Deactivate() noexcept {
  if (!FActive.exchange(false)) return;
  StopListening();
  TerminateAllConnections();
  WaitForConnectionThreads();
  FStopEvent.Reset();
}

void TIdCustomTCPServer::StopListening() noexcept {
  if (FStopEvent.Valid()) {
    const std::uint64_t one = 1;
    // The event stays readable, so every listener sees it, now or at its next wait.
    [[maybe_unused]] const ssize_t written = ::write(FStopEvent.Get(), &one, sizeof(one));
  }
  for (TListener& listener : FListeners) {
    if (listener.Thread.joinable()) listener.Thread.join();
  }
  FListeners.clear();
  for (std::size_t i = 0; i < FBindings.Count(); ++i) FBindings[i].CloseSocket();
}

void TIdCustomTCPServer::TerminateAllConnections() noexcept {
  // Every accepted connection is listed by now: the listener lists it before it hands it
  // to a thread, and the listeners have ended.
  const std::scoped_lock lock(FContextsLock);
  for (TIdContext* context : FContexts) {
    if (context->Binding() != nullptr) context->Binding()->Shutdown(SHUT_RDWR);
  }
}

void TIdCustomTCPServer::WaitForConnectionThreads() noexcept {
  TThreadHandle last;
  {
    std::unique_lock lock(FYarnsLock);
    FYarnsChanged.wait(lock, [this] { return FActiveYarns.empty(); });
    last = std::move(FLastEndedThread);
  }
  // Each ending thread joins the one that ended before it, so joining the last one joins
  // them all.
  last.Join();
}

bool TIdCustomTCPServer::WaitForStop(int ATimeoutMs) const noexcept {
  pollfd fd{FStopEvent.Get(), POLLIN, 0};
  return ::poll(&fd, 1, ATimeoutMs) > 0;
}

std::size_t TIdCustomTCPServer::ContextCount() const {
  const std::scoped_lock lock(FContextsLock);
  return FContexts.size();
}

std::size_t TIdCustomTCPServer::ThreadCount() const {
  const std::scoped_lock lock(FYarnsLock);
  return FActiveYarns.size();
}

// --- listener ---

void TIdCustomTCPServer::ListenerMain(TIdSocketHandle* ABinding) noexcept {
  ::pthread_setname_np(::pthread_self(), "http-listen");
  for (;;) {
    TYarn* spare = nullptr;
    try {
      spare = AcquireYarn();
    } catch (...) {
      // No thread to be had (system limit): try again shortly unless stopping.
      if (WaitForStop(100)) return;
      continue;
    }
    int accepted = -1;
    sockaddr_storage peer{};
    try {
      accepted = ABinding->Accept(FStopEvent.Get(), peer);
    } catch (...) {
      // A failed accept (out of descriptors, for example) is retried after a pause.
      ReleaseYarn(spare);
      if (WaitForStop(100)) return;
      continue;
    }
    if (accepted < 0) {
      ReleaseYarn(spare);
      return;
    }
    try {
      auto socket = std::make_unique<TIdSocketHandle>();
      TIdSocketHandle* socketRef = socket.get();
      socket->SetUseNagle(FUseNagle);
      socket->Adopt(accepted, peer);
      accepted = -1;
      std::string remoteIP = socket->PeerIP();
      auto connection =
          std::make_unique<TIdIOHandler>(std::make_unique<TIdSocketTransport>(std::move(socket)));
      auto context =
          std::make_unique<TIdContext>(std::move(connection), socketRef, std::move(remoteIP));
      {
        const std::scoped_lock lock(FContextsLock);
        if (FMaxConnections > 0 && FContexts.size() >= static_cast<std::size_t>(FMaxConnections)) {
          context->Connection().Close();
          ReleaseYarn(spare);
          continue;
        }
        FContexts.push_back(context.get());
      }
      StartYarn(spare, std::move(context));
    } catch (...) {
      if (accepted >= 0) ::close(accepted);
      ReleaseYarn(spare);
    }
  }
}

TIdCustomTCPServer::TYarn* TIdCustomTCPServer::AcquireYarn() {
  TYarn* yarn = nullptr;
  {
    const std::scoped_lock lock(FYarnsLock);
    FActiveYarns.push_back(std::make_unique<TYarn>());
    yarn = FActiveYarns.back().get();
    yarn->Server = this;
    yarn->Self = std::prev(FActiveYarns.end());
  }
  try {
    // The thread waits for its task before it looks at its own thread handle, and the
    // task is handed over under the yarn's lock, after this assignment.
    yarn->Thread.Start(&TIdCustomTCPServer::YarnEntry, yarn, kConnectionStackSize);
  } catch (...) {
    const std::scoped_lock lock(FYarnsLock);
    FActiveYarns.erase(yarn->Self);
    FYarnsChanged.notify_all();
    throw;
  }
  return yarn;
}

void TIdCustomTCPServer::StartYarn(TYarn* AYarn, std::unique_ptr<TIdContext> AContext) noexcept {
  // Notify under the lock: once it is released the thread may run to its end and free
  // the yarn.
  const std::scoped_lock lock(AYarn->Lock);
  AYarn->Task = std::move(AContext);
  AYarn->Wake.notify_one();
}

void TIdCustomTCPServer::ReleaseYarn(TYarn* AYarn) noexcept {
  const std::scoped_lock lock(AYarn->Lock);
  AYarn->Cancelled = true;
  AYarn->Wake.notify_one();
}

// --- connection threads ---

void* TIdCustomTCPServer::YarnEntry(void* AYarn) noexcept {
  auto* yarn = static_cast<TYarn*>(AYarn);
  yarn->Server->YarnMain(yarn);
  return nullptr;
}

void TIdCustomTCPServer::YarnMain(TYarn* AYarn) noexcept {
  std::unique_ptr<TIdContext> task;
  {
    std::unique_lock lock(AYarn->Lock);
    AYarn->Wake.wait(lock, [AYarn] { return AYarn->Task != nullptr || AYarn->Cancelled; });
    task = std::move(AYarn->Task);
  }
  if (task) {
    ::pthread_setname_np(::pthread_self(), "http-conn");
    RunContext(*task);
    task.reset();  // frees the connection, closing its socket if still open
  }
  FinishYarn(AYarn);
}

void TIdCustomTCPServer::RunContext(TIdContext& AContext) noexcept {
  std::exception_ptr error;
  try {
    while (FConnectionRoutine && FConnectionRoutine(AContext)) {
    }
  } catch (...) {
    error = std::current_exception();
  }
  AContext.Connection().Close();
  RemoveContext(&AContext);
  if (!error || !OnException) return;
  try {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      OnException(&AContext, &e);
    } catch (...) {
      OnException(&AContext, nullptr);
    }
  } catch (...) {
    // An error handler that raises has nobody left to tell.
  }
}

void TIdCustomTCPServer::RemoveContext(TIdContext* AContext) noexcept {
  const std::scoped_lock lock(FContextsLock);
  const auto it = std::find(FContexts.begin(), FContexts.end(), AContext);
  if (it != FContexts.end()) FContexts.erase(it);
}

void TIdCustomTCPServer::FinishYarn(TYarn* AYarn) noexcept {
  TThreadHandle previous;
  {
    const std::scoped_lock lock(FYarnsLock);
    TThreadHandle self = std::move(AYarn->Thread);
    FActiveYarns.erase(AYarn->Self);  // AYarn is gone from here on
    previous = std::exchange(FLastEndedThread, std::move(self));
    FYarnsChanged.notify_all();
  }
  // The previous thread has left the list already and waits for nothing, so this join
  // is short; the last thread to end is joined by deactivation.
  previous.Join();
}

}  // namespace gw::http
