#include "http/IdTCPServer.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/cuExceptions.h"
#include "common/cuLog.h"
#include "common/cuText.h"

namespace gw::http {

TIdContext::TIdContext(std::unique_ptr<TIdIOHandler> AConnection, TIdSocketHandle* ABinding,
                       std::string ARemoteIP)
    : FConnection(std::move(AConnection)), FBinding(ABinding), FRemoteIP(std::move(ARemoteIP)) {}

namespace {

// Stack of a thread of the server (the request path and the gateway's handler use far
// less), and how many stacks of ended threads are kept for new ones. The server maps the
// stacks itself: when a thread on one of the C library's stacks ends, the library returns
// the stack's unused pages to the system (madvise), and whenever such a page had been
// touched this costs every other CPU running the process a TLB flush, and the next thread
// a page fault.
constexpr std::size_t kConnectionStackSize = 512 * 1024;
constexpr std::size_t kKeptStacks = 128;

// Pause before accepting again after a failed accept (out of descriptors, for example).
constexpr int kAcceptRetryMs = 100;

// Most bytes a refused connection's input is read for before its close.
constexpr std::size_t kRefusalReadBytes = 65536;

}  // namespace

TIdCustomTCPServer::TThreadStack& TIdCustomTCPServer::TThreadStack::operator=(
    TThreadStack&& AOther) noexcept {
  if (this != &AOther) {
    TThreadStack old(std::move(*this));
    FMapping = std::exchange(AOther.FMapping, nullptr);
  }
  return *this;
}

TIdCustomTCPServer::TThreadStack::~TThreadStack() {
  if (FMapping != nullptr) ::munmap(FMapping, kConnectionStackSize + ::getpagesize());
}

TIdCustomTCPServer::TThreadStack TIdCustomTCPServer::TThreadStack::Map() {
  const std::size_t guard = ::getpagesize();
  void* mapping = ::mmap(nullptr, kConnectionStackSize + guard, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) gw::common::RaiseLastOSError();
  TThreadStack stack;
  stack.FMapping = mapping;
  // The lowest page stays inaccessible, so an overflow faults instead of writing below.
  if (::mprotect(mapping, guard, PROT_NONE) != 0) gw::common::RaiseLastOSError();
  return stack;
}

void* TIdCustomTCPServer::TThreadStack::Base() const noexcept {
  return static_cast<char*>(FMapping) + ::getpagesize();
}

TIdCustomTCPServer::TThreadHandle& TIdCustomTCPServer::TThreadHandle::operator=(
    TThreadHandle&& AOther) noexcept {
  if (this != &AOther) {
    Join();
    FHandle = AOther.FHandle;
    FJoinable = std::exchange(AOther.FJoinable, false);
    FStack = std::move(AOther.FStack);
  }
  return *this;
}

void TIdCustomTCPServer::TThreadHandle::Join() noexcept {
  if (FJoinable) ::pthread_join(FHandle, nullptr);
  FJoinable = false;
}

TIdCustomTCPServer::TThreadStack TIdCustomTCPServer::TThreadHandle::JoinAndTakeStack() noexcept {
  Join();
  return std::move(FStack);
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
  {
    const std::scoped_lock lock(FContextsLock);
    FStopping = false;
  }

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
    if (FAcceptedSendTimeout.count() > 0) binding.SetSendTimeout(FAcceptedSendTimeout);
    // A waiting thread's accept returns after its idle time.
    if (FIdleThreadTime.count() > 0) binding.SetReceiveTimeout(FIdleThreadTime);
    // Before the listen, so that no connection is ever taken before its first data.
    if (FDeferAccept.count() > 0) binding.SetDeferAccept(FDeferAccept);
    binding.Listen(FListenQueue);
  }
  {
    const std::scoped_lock lock(FWaitingLock);
    FWaiting.assign(FBindings.Count(), 1);  // the first thread of each binding
    FWaitingStopped = false;
  }
  for (std::size_t i = 0; i < FBindings.Count(); ++i) {
    TThreadStart start{this, {}, i};
    StartThread(start, &TIdCustomTCPServer::ThreadEntry);
  }
}

void TIdCustomTCPServer::Deactivate() noexcept {
  if (!FActive.exchange(false)) return;
  {
    // From now on a thread that finishes its connection ends instead of waiting again.
    const std::scoped_lock lock(FWaitingLock);
    FWaitingStopped = true;
  }
  StopListening();
  TerminateAllConnections();
  WaitForConnectionThreads();
  for (std::size_t i = 0; i < FBindings.Count(); ++i) FBindings[i].CloseSocket();
}

void TIdCustomTCPServer::StopListening() noexcept {
  // A listening socket that is shut down stops listening at once: clients are refused and
  // a thread waiting in accept returns. The sockets are closed only once no thread can
  // use them any more.
  for (std::size_t i = 0; i < FBindings.Count(); ++i) FBindings[i].Shutdown(SHUT_RDWR);
}

void TIdCustomTCPServer::TerminateAllConnections() noexcept {
  // A thread that accepted a connection just before the listening stopped may list it
  // only now; it sees FStopping and shuts it down itself.
  const std::scoped_lock lock(FContextsLock);
  FStopping = true;
  for (TIdContext* context : FContexts) {
    if (context->Binding() != nullptr) context->Binding()->Shutdown(SHUT_RDWR);
  }
}

void TIdCustomTCPServer::WaitForConnectionThreads() noexcept {
  std::array<TThreadHandle, kJoinDelay> ended;
  {
    std::unique_lock lock(FThreadsLock);
    FThreadsEnded.wait(lock, [this] { return FThreadCount == 0; });
    ended = std::move(FEndedThreads);
  }
  // Every thread that ended is joined here or by a thread joined here (before that one
  // ended), so no thread and no stack is in use after this.
  for (TThreadHandle& thread : ended) thread.Join();
  const std::scoped_lock lock(FThreadsLock);
  FFreeStacks.clear();
}

std::size_t TIdCustomTCPServer::ContextCount() const {
  const std::scoped_lock lock(FContextsLock);
  return FContexts.size();
}

std::size_t TIdCustomTCPServer::ThreadCount() const {
  const std::scoped_lock lock(FThreadsLock);
  return FThreadCount;
}

std::size_t TIdCustomTCPServer::StartedThreadCount() const {
  const std::scoped_lock lock(FThreadsLock);
  return FStartedThreadCount;
}

std::size_t TIdCustomTCPServer::IdleThreadCount() const {
  const std::scoped_lock lock(FWaitingLock);
  std::size_t idle = 0;
  for (const std::size_t waiting : FWaiting) idle += waiting > 0 ? waiting - 1 : 0;
  return idle;
}

// --- connection threads ---

void TIdCustomTCPServer::StartThread(TThreadStart& AStart, TThreadEntry AEntry) {
  auto start = std::make_unique<TThreadStart>(std::move(AStart));
  const bool ownStack = FOwnStacks.load(std::memory_order_relaxed);
  // Counted before it exists, so that deactivation waits for it.
  {
    const std::scoped_lock lock(FThreadsLock);
    ++FThreadCount;
    ++FStartedThreadCount;
    if (ownStack && !FFreeStacks.empty()) {
      start->Stack = std::move(FFreeStacks.back());
      FFreeStacks.pop_back();
    }
  }
  int error = 0;
  try {
    if (ownStack && !start->Stack.Mapped()) start->Stack = TThreadStack::Map();
    error = CreateThread(*start, AEntry);
    if (error == EINVAL && ownStack) {
      // The C library keeps a thread's static TLS on its stack, and a program with a large
      // one (under a sanitizer, for example) needs more room than our stacks have: from now
      // on it places the stacks itself.
      FOwnStacks.store(false, std::memory_order_relaxed);
      KeepStack(std::move(start->Stack));
      error = CreateThread(*start, AEntry);
    }
    if (error == 0) {
      start.release();  // the thread owns it now
      return;
    }
  } catch (...) {
    error = ENOMEM;
  }
  if (start->Stack.Mapped()) KeepStack(std::move(start->Stack));
  {
    const std::scoped_lock lock(FThreadsLock);
    --FStartedThreadCount;
    if (--FThreadCount == 0) FThreadsEnded.notify_all();
  }
  gw::common::RaiseLastOSError(error);
}

int TIdCustomTCPServer::CreateThread(TThreadStart& AStart, TThreadEntry AEntry) noexcept {
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  if (AStart.Stack.Mapped())
    ::pthread_attr_setstack(&attributes, AStart.Stack.Base(), kConnectionStackSize);
  else
    ::pthread_attr_setstacksize(&attributes, kConnectionStackSize);
  pthread_t thread;
  const int error = ::pthread_create(&thread, &attributes, AEntry, &AStart);
  ::pthread_attr_destroy(&attributes);
  return error;
}

void* TIdCustomTCPServer::ThreadEntry(void* AStart) noexcept {
  const std::unique_ptr<TThreadStart> start(static_cast<TThreadStart*>(AStart));
  // A new thread takes the name of the thread that makes it, so this names them all.
  ::pthread_setname_np(::pthread_self(), "http-server");
  start->Server->ThreadMain(start->Binding);
  start->Server->FinishThread(std::move(start->Stack));
  return nullptr;
}

void TIdCustomTCPServer::ThreadMain(std::size_t ABinding) noexcept {
  for (;;) {
    std::unique_ptr<TIdContext> context;
    switch (AcceptContext(FBindings[ABinding], context)) {
      case TAcceptOutcome::aoStopped:
        Leave(ABinding);
        return;
      case TAcceptOutcome::aoTimedOut:
        if (LeaveIdle(ABinding)) return;
        continue;
      case TAcceptOutcome::aoConnection:
        break;
    }
    // The binding must not be left without a thread in accept while this one serves (or,
    // when no thread is to be had, until it is done).
    if (StopWaiting(ABinding)) StartWaitingThread(ABinding);
    RunContext(*context);
    context.reset();  // frees the connection, closing its socket if still open
    if (!Rejoin(ABinding)) return;
  }
}

void TIdCustomTCPServer::StartWaitingThread(std::size_t ABinding) noexcept {
  TThreadStart start{this, {}, ABinding};
  try {
    StartThread(start, &TIdCustomTCPServer::ThreadEntry);
  } catch (...) {
    Leave(ABinding);
  }
}

bool TIdCustomTCPServer::StopWaiting(std::size_t ABinding) noexcept {
  const std::scoped_lock lock(FWaitingLock);
  std::size_t& waiting = FWaiting[ABinding];
  --waiting;
  if (waiting > 0 || FWaitingStopped) return false;
  ++waiting;  // the thread the caller starts
  return true;
}

bool TIdCustomTCPServer::Rejoin(std::size_t ABinding) noexcept {
  const std::size_t maxIdle = FIdleThreadTime.count() > 0 ? FMaxIdleThreads : 0;
  const std::scoped_lock lock(FWaitingLock);
  std::size_t& waiting = FWaiting[ABinding];
  if (FWaitingStopped || waiting > maxIdle) return false;
  ++waiting;
  return true;
}

bool TIdCustomTCPServer::LeaveIdle(std::size_t ABinding) noexcept {
  const std::scoped_lock lock(FWaitingLock);
  std::size_t& waiting = FWaiting[ABinding];
  if (waiting <= 1) return false;
  --waiting;
  return true;
}

void TIdCustomTCPServer::Leave(std::size_t ABinding) noexcept {
  const std::scoped_lock lock(FWaitingLock);
  --FWaiting[ABinding];
}

TIdCustomTCPServer::TAcceptOutcome TIdCustomTCPServer::AcceptContext(
    TIdSocketHandle& ABinding, std::unique_ptr<TIdContext>& AContext) noexcept {
  for (;;) {
    sockaddr_storage peer{};
    int accepted = -1;
    try {
      accepted = ABinding.Accept(peer);
    } catch (...) {
      if (ABinding.WaitForShutdown(kAcceptRetryMs)) return TAcceptOutcome::aoStopped;
      continue;
    }
    if (accepted == kIdAcceptTimedOut) return TAcceptOutcome::aoTimedOut;
    if (accepted < 0) return TAcceptOutcome::aoStopped;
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
        if (FMaxConnections <= 0 || FContexts.size() < static_cast<std::size_t>(FMaxConnections)) {
          FContexts.push_back(context.get());
          if (FStopping) socketRef->Shutdown(SHUT_RDWR);
          AContext = std::move(context);
          return TAcceptOutcome::aoConnection;
        }
      }
      // One too many: answered here and closed at once (by the destructors).
      Refuse(*socketRef);
    } catch (...) {
      if (accepted >= 0) ::close(accepted);
    }
  }
}

void TIdCustomTCPServer::Refuse(TIdSocketHandle& ASocket) const noexcept {
  try {
    gw::common::WriteLogWarning(
        gw::common::Format("Limit MaxConnections %d: %s for a connection from %s", FMaxConnections,
                           FRefusalName.c_str(), ASocket.PeerIP().c_str()));
  } catch (...) {
    // A log that cannot be written does not keep the refusal from the client.
  }
  try {
    if (OnLimit) OnLimit("MaxConnections");
  } catch (...) {
    // Nor does a failing handler.
  }
  const int handle = ASocket.Handle();
  if (!FRefusalAnswer.empty())
    (void)::send(handle, FRefusalAnswer.data(), FRefusalAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ASocket.Shutdown(SHUT_WR);
  char scratch[4096];
  for (std::size_t read = 0; read < kRefusalReadBytes;) {
    const ssize_t received = ::recv(handle, scratch, sizeof(scratch), MSG_DONTWAIT);
    if (received <= 0) break;
    read += static_cast<std::size_t>(received);
  }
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

void TIdCustomTCPServer::FinishThread(TThreadStack AStack) noexcept {
  TThreadHandle earlier;
  {
    const std::scoped_lock lock(FThreadsLock);
    earlier = std::exchange(FEndedThreads[FNextEndedThread],
                            TThreadHandle(::pthread_self(), std::move(AStack)));
    FNextEndedThread = (FNextEndedThread + 1) % kJoinDelay;
    if (--FThreadCount == 0) FThreadsEnded.notify_all();
  }
  TThreadStack stack = earlier.JoinAndTakeStack();
  if (stack.Mapped()) KeepStack(std::move(stack));
}

void TIdCustomTCPServer::KeepStack(TThreadStack AStack) noexcept {
  const std::scoped_lock lock(FThreadsLock);
  // Deactivation may have emptied the list already; it is kept only while threads run.
  if (FThreadCount > 0 && FFreeStacks.size() < kKeptStacks)
    FFreeStacks.push_back(std::move(AStack));
}

}  // namespace gw::http
