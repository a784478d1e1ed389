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

TIdCustomTCPServer::TIdleThread::TIdleThread() { ::sem_init(&FReady, 0, 0); }

TIdCustomTCPServer::TIdleThread::~TIdleThread() { ::sem_destroy(&FReady); }

void TIdCustomTCPServer::TIdleThread::Post() noexcept { ::sem_post(&FReady); }

bool TIdCustomTCPServer::TIdleThread::WaitUntil(
    std::chrono::steady_clock::time_point ADeadline) noexcept {
  const auto since = ADeadline.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const timespec deadline{static_cast<time_t>(seconds.count()),
                          static_cast<long>((since - seconds) / std::chrono::nanoseconds(1))};
  for (;;) {
    if (::sem_clockwait(&FReady, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void TIdCustomTCPServer::TIdleThread::Wait() noexcept {
  while (::sem_wait(&FReady) != 0) {
  }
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
  for (std::size_t i = 0; i < FBindings.Count(); ++i) FBindings[i].Listen(FListenQueue);
  {
    const std::scoped_lock lock(FIdleLock);
    FIdleThreads.reserve(FMaxIdleThreads);
    FIdleStopped = false;
  }
  for (std::size_t i = 0; i < FBindings.Count(); ++i) {
    TThreadStart start{this, {}, &FBindings[i], nullptr};
    StartThread(start, &TIdCustomTCPServer::ListenerEntry);
  }
}

void TIdCustomTCPServer::Deactivate() noexcept {
  if (!FActive.exchange(false)) return;
  StopListening();
  TerminateAllConnections();
  EndIdleThreads();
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
  // A listener that accepted a connection just before the listening stopped may list it
  // only now; it sees FStopping and shuts it down itself.
  const std::scoped_lock lock(FContextsLock);
  FStopping = true;
  for (TIdContext* context : FContexts) {
    if (context->Binding() != nullptr) context->Binding()->Shutdown(SHUT_RDWR);
  }
}

void TIdCustomTCPServer::EndIdleThreads() noexcept {
  // A thread that finishes its connection from now on ends instead of waiting, and the
  // listener, finding none waiting, makes a thread for a connection it still accepts.
  std::vector<TIdleThread*> idle;
  {
    const std::scoped_lock lock(FIdleLock);
    FIdleStopped = true;
    idle.swap(FIdleThreads);
  }
  for (TIdleThread* thread : idle) thread->Post();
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
  {
    const std::scoped_lock lock(FThreadsLock);
    FFreeStacks.clear();
  }
  const std::scoped_lock lock(FIdleLock);
  FUsedIdlePlaces.clear();
  FSpareIdlePlaces.clear();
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
  const std::scoped_lock lock(FIdleLock);
  return FIdleThreads.size();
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
  AStart.Context = std::move(start->Context);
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

void* TIdCustomTCPServer::ListenerEntry(void* AStart) noexcept {
  const std::unique_ptr<TThreadStart> start(static_cast<TThreadStart*>(AStart));
  // A new thread takes the name of the thread that makes it, so this names the connection
  // threads as well.
  ::pthread_setname_np(::pthread_self(), "http-server");
  start->Server->ListenerMain(*start->Binding);
  start->Server->FinishThread(std::move(start->Stack));
  return nullptr;
}

void TIdCustomTCPServer::ListenerMain(TIdSocketHandle& ABinding) noexcept {
  for (;;) {
    TThreadStart start{this, {}, nullptr, AcceptContext(ABinding)};
    if (!start.Context) return;
    if (HandToIdleThread(start.Context)) continue;
    try {
      StartThread(start, &TIdCustomTCPServer::ConnectionEntry);
    } catch (...) {
      // No thread to be had (system limit): the connection is served here, and the next
      // one accepted after it.
      RunContext(*start.Context);
    }
  }
}

void* TIdCustomTCPServer::ConnectionEntry(void* AStart) noexcept {
  const std::unique_ptr<TThreadStart> start(static_cast<TThreadStart*>(AStart));
  TIdCustomTCPServer& server = *start->Server;
  std::optional<TIdlePlaces::iterator> place;
  for (std::unique_ptr<TIdContext> context = std::move(start->Context); context;
       context = server.WaitForNextContext(place)) {
    server.RunContext(*context);
    context.reset();  // frees the connection, closing its socket if still open
  }
  server.ReturnIdlePlace(place);
  server.FinishThread(std::move(start->Stack));
  return nullptr;
}

bool TIdCustomTCPServer::HandToIdleThread(std::unique_ptr<TIdContext>& AContext) noexcept {
  TIdleThread* idle = nullptr;
  {
    const std::scoped_lock lock(FIdleLock);
    if (FIdleThreads.empty()) return false;
    // The thread that waited least, whose stack and caches are the warmest; the others may
    // then run out their time and end.
    idle = FIdleThreads.back();
    FIdleThreads.pop_back();
    idle->Context = std::move(AContext);
  }
  idle->Post();
  return true;
}

std::unique_ptr<TIdContext> TIdCustomTCPServer::WaitForNextContext(
    std::optional<TIdlePlaces::iterator>& APlace) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + FIdleThreadTime;
  std::unique_lock lock(FIdleLock);
  if (FIdleStopped || FIdleThreads.size() >= FMaxIdleThreads ||
      FIdleThreads.size() == FIdleThreads.capacity())
    return nullptr;
  if (!APlace) {
    try {
      if (FSpareIdlePlaces.empty()) FSpareIdlePlaces.emplace_back();
    } catch (...) {
      return nullptr;  // no memory for a place: the thread ends instead
    }
    FUsedIdlePlaces.splice(FUsedIdlePlaces.end(), FSpareIdlePlaces, FSpareIdlePlaces.begin());
    APlace = std::prev(FUsedIdlePlaces.end());
  }
  TIdleThread& idle = **APlace;
  FIdleThreads.push_back(&idle);  // within the capacity reserved at activation
  lock.unlock();
  if (!idle.WaitUntil(deadline)) {
    lock.lock();
    const auto listed = std::find(FIdleThreads.begin(), FIdleThreads.end(), &idle);
    if (listed != FIdleThreads.end()) {
      FIdleThreads.erase(listed);
      return nullptr;
    }
    lock.unlock();
    // Taken just as the time ran out: the post is on its way.
    idle.Wait();
  }
  lock.lock();
  return std::move(idle.Context);  // none when deactivation woke the thread
}

void TIdCustomTCPServer::ReturnIdlePlace(std::optional<TIdlePlaces::iterator> APlace) noexcept {
  if (!APlace) return;
  const std::scoped_lock lock(FIdleLock);
  FSpareIdlePlaces.splice(FSpareIdlePlaces.end(), FUsedIdlePlaces, *APlace);
}

std::unique_ptr<TIdContext> TIdCustomTCPServer::AcceptContext(TIdSocketHandle& ABinding) noexcept {
  for (;;) {
    sockaddr_storage peer{};
    int accepted = -1;
    try {
      accepted = ABinding.Accept(peer);
    } catch (...) {
      if (ABinding.WaitForShutdown(kAcceptRetryMs)) return nullptr;
      continue;
    }
    if (accepted < 0) return nullptr;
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
          return context;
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
