// IdTCPServer: the TCP layer of the HTTP server: bindings, listener threads, one thread
// per connection, the connection records and activation.
//
// Each binding has a listener thread that waits in accept. It hands every connection it
// accepts to a thread of its own, which runs the connection routine until it returns
// false and then closes the connection. That thread then waits a short while
// (IdleThreadTime) for the next connection before it ends; the listener hands a
// connection to such an idle thread when one waits, and makes a new thread otherwise. A
// connection therefore always has one thread to itself from accept to close, and a
// thread serves one connection at a time. Errors that escape the routine reach
// OnException on the connection's thread after the connection has been closed. The
// derived class supplies the connection routine with SetConnectionRoutine.
//
// Threads: SetActive, the settings and Bindings belong to one controlling thread (the
// user-interface thread in the gateway); change settings and bindings only while inactive.
// The routine and OnException run on connection threads, any number at once. Deactivation
// stops every binding from listening at once (new clients are refused), shuts down every
// live connection socket, wakes the idle threads and returns only when every connection
// thread has ended and been joined; nothing the server starts outlives it. A derived class whose
// connection routine uses its own members must call Deactivate() in its destructor.
#ifndef GW_HTTP_IDTCPSERVER_H_
#define GW_HTTP_IDTCPSERVER_H_

#include <pthread.h>
#include <semaphore.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/IdIOHandler.h"
#include "http/IdSocketHandle.h"

namespace gw::http {

// The server's own defaults of the listen backlog and of the most live connections (0: no
// limit), and the values a server open to many clients should run with instead (the
// gateway's defaults).
inline constexpr int kIdDefaultListenQueue = 15;
inline constexpr int kIdDefaultMaxConnections = 0;
inline constexpr int kIdGatewayListenQueue = 511;
inline constexpr int kIdGatewayMaxConnections = 1000;
// How many threads that have finished a connection may wait for the next one, and for how
// long, by default.
inline constexpr std::size_t kIdDefaultMaxIdleThreads = 16;
inline constexpr std::chrono::milliseconds kIdDefaultIdleThreadTime{250};

// Called with the key of a limit the server has hit ("MaxConnections", "ReadTimeout",
// "SendTimeout", "MaxBodySize", "MaxHeaderSize"), once per hit, after its log line.
using TIdLimitEvent = std::function<void(std::string_view ALimit)>;

// One client connection: its reader and writer and the peer's address.
class TIdContext {
 public:
  // ABinding, when given, is the socket inside AConnection's transport; the server uses it
  // to shut the connection down from another thread.
  TIdContext(std::unique_ptr<TIdIOHandler> AConnection, TIdSocketHandle* ABinding,
             std::string ARemoteIP);
  TIdContext(const TIdContext&) = delete;
  TIdContext& operator=(const TIdContext&) = delete;

  [[nodiscard]] TIdIOHandler& Connection() noexcept { return *FConnection; }
  // The connection's socket; nullptr for a connection over bytes in memory.
  [[nodiscard]] TIdSocketHandle* Binding() noexcept { return FBinding; }
  [[nodiscard]] const std::string& RemoteIP() const noexcept { return FRemoteIP; }

 private:
  std::unique_ptr<TIdIOHandler> FConnection;
  TIdSocketHandle* FBinding;
  std::string FRemoteIP;
};

class TIdCustomTCPServer {
 public:
  // Called on the connection's thread with the context (still alive, no longer listed)
  // and the error; AException is nullptr for an error that is not a std::exception.
  using TExceptionEvent = std::function<void(TIdContext*, const std::exception*)>;

  TIdCustomTCPServer();
  TIdCustomTCPServer(const TIdCustomTCPServer&) = delete;
  TIdCustomTCPServer& operator=(const TIdCustomTCPServer&) = delete;
  virtual ~TIdCustomTCPServer();

  TExceptionEvent OnException;
  // Called on the thread that hit a limit (the listener for MaxConnections, a connection
  // thread for the request loop's limits); set it while inactive. It must be quick: the
  // listener accepts nothing while it runs. What it raises is dropped.
  TIdLimitEvent OnLimit;

  // Setting true binds and listens on every binding (an empty list first gets "0.0.0.0"
  // and DefaultPort, and "::" when the system has IPv6) and starts the listeners; on any
  // failure the server is fully deactivated again and the error propagates (a bind
  // failure is EIdCouldNotBindSocket). Setting false deactivates. Setting the current
  // value does nothing.
  void SetActive(bool AValue);
  [[nodiscard]] bool Active() const noexcept { return FActive.load(); }

  [[nodiscard]] TIdSocketHandles& Bindings() noexcept { return FBindings; }
  // Port given to each binding added to Bindings. Default: 80.
  void SetDefaultPort(std::uint16_t APort) noexcept { FBindings.SetDefaultPort(APort); }
  [[nodiscard]] std::uint16_t DefaultPort() const noexcept { return FBindings.DefaultPort(); }
  // Backlog of the listen call. Default: kIdDefaultListenQueue (15).
  void SetListenQueue(int AValue) noexcept { FListenQueue = AValue; }
  [[nodiscard]] int ListenQueue() const noexcept { return FListenQueue; }
  // Most live connections. A connection beyond it gets the refusal answer (see
  // SetRefusalAnswer) and is closed at once by the listener, which makes no thread for it
  // and logs one warning. 0 (kIdDefaultMaxConnections, the default): no limit.
  void SetMaxConnections(int AValue) noexcept { FMaxConnections = AValue; }
  [[nodiscard]] int MaxConnections() const noexcept { return FMaxConnections; }
  // Copied to every binding at activation unless rsOSDependent (the default).
  void SetReuseSocket(TIdReuseSocket AValue) noexcept { FReuseSocket = AValue; }
  // Nagle's algorithm on the accepted sockets. Default: true (left on).
  void SetUseNagle(bool AValue) noexcept { FUseNagle = AValue; }
  [[nodiscard]] bool UseNagle() const noexcept { return FUseNagle; }
  // Most threads that wait for a next connection after finishing one; a thread that
  // finishes while that many wait ends at once, and 0 makes a new thread for every
  // connection. Default: kIdDefaultMaxIdleThreads (16).
  void SetMaxIdleThreads(std::size_t AValue) noexcept { FMaxIdleThreads = AValue; }
  [[nodiscard]] std::size_t MaxIdleThreads() const noexcept { return FMaxIdleThreads; }
  // How long such a thread waits before it ends. Default: kIdDefaultIdleThreadTime (250 ms).
  void SetIdleThreadTime(std::chrono::milliseconds AValue) noexcept { FIdleThreadTime = AValue; }
  [[nodiscard]] std::chrono::milliseconds IdleThreadTime() const noexcept {
    return FIdleThreadTime;
  }

  // Live connections (the server's Contexts list).
  [[nodiscard]] std::size_t ContextCount() const;
  // Threads of the server that exist: listeners and connection threads, idle ones included.
  [[nodiscard]] std::size_t ThreadCount() const;
  // Threads the server has started since it was made, listeners included.
  [[nodiscard]] std::size_t StartedThreadCount() const;
  // Connection threads that wait for a next connection.
  [[nodiscard]] std::size_t IdleThreadCount() const;

 protected:
  // The connection routine, run on the connection's thread while it returns true. Set it
  // while inactive (normally in the derived constructor). A plain function rather than a
  // virtual method: connection threads may still run it while a derived destructor waits
  // for them, when a virtual call would race with the destructor's change of the vtable.
  using TConnectionRoutine = std::function<bool(TIdContext&)>;
  void SetConnectionRoutine(TConnectionRoutine ARoutine) {
    FConnectionRoutine = std::move(ARoutine);
  }
  // Deactivates; for derived destructors. Never throws.
  void Deactivate() noexcept;
  // What a connection beyond MaxConnections is sent before the close, at most what the
  // socket takes at once (the listener never waits for it), and what the log line names it
  // ("Limit MaxConnections <n>: <AName> for a connection from <address>"). Default: nothing
  // is sent, named "no answer". Set it while inactive.
  void SetRefusalAnswer(std::string AAnswer, std::string AName) {
    FRefusalAnswer = std::move(AAnswer);
    FRefusalName = std::move(AName);
  }

 private:
  // The memory of one connection thread's stack, with a guard page below it; unmapped when
  // destroyed. The server keeps the stacks of ended threads for the next ones.
  class TThreadStack {
   public:
    TThreadStack() = default;
    TThreadStack(TThreadStack&& AOther) noexcept
        : FMapping(std::exchange(AOther.FMapping, nullptr)) {}
    TThreadStack& operator=(TThreadStack&& AOther) noexcept;
    TThreadStack(const TThreadStack&) = delete;
    TThreadStack& operator=(const TThreadStack&) = delete;
    ~TThreadStack();
    // A new stack; raises EOSError when the system has no memory for it.
    static TThreadStack Map();
    [[nodiscard]] bool Mapped() const noexcept { return FMapping != nullptr; }
    // Lowest address of the usable stack, above the guard page.
    [[nodiscard]] void* Base() const noexcept;

   private:
    void* FMapping = nullptr;
  };
  // A thread that has ended and is still to be joined, with its stack; joins in its
  // destructor (before the stack goes).
  class TThreadHandle {
   public:
    TThreadHandle() = default;
    TThreadHandle(pthread_t AHandle, TThreadStack AStack) noexcept
        : FHandle(AHandle), FJoinable(true), FStack(std::move(AStack)) {}
    TThreadHandle(TThreadHandle&& AOther) noexcept
        : FHandle(AOther.FHandle),
          FJoinable(std::exchange(AOther.FJoinable, false)),
          FStack(std::move(AOther.FStack)) {}
    TThreadHandle& operator=(TThreadHandle&& AOther) noexcept;
    TThreadHandle(const TThreadHandle&) = delete;
    TThreadHandle& operator=(const TThreadHandle&) = delete;
    ~TThreadHandle() { Join(); }
    void Join() noexcept;
    // Joins, then hands over the stack the thread ran on.
    TThreadStack JoinAndTakeStack() noexcept;

   private:
    pthread_t FHandle{};
    bool FJoinable = false;
    TThreadStack FStack;
  };
  // Handed to a new thread, which takes it over: a listener gets its binding, a
  // connection thread its connection.
  struct TThreadStart {
    TIdCustomTCPServer* Server;
    TThreadStack Stack;
    TIdSocketHandle* Binding = nullptr;
    std::unique_ptr<TIdContext> Context;
  };
  using TThreadEntry = void* (*)(void*);
  // Where a connection thread waits while idle. The listener puts the next connection in
  // (deactivation puts none in) under FIdleLock and then posts Ready, outside the lock, so
  // that the woken thread does not have to wait for the lock. A thread keeps its place for
  // its whole life; the server keeps the places of ended threads for new ones and frees
  // them only when every thread has been joined, so a late post never meets freed memory.
  class TIdleThread {
   public:
    TIdleThread();
    TIdleThread(const TIdleThread&) = delete;
    TIdleThread& operator=(const TIdleThread&) = delete;
    ~TIdleThread();
    void Post() noexcept;
    // False when ADeadline (steady clock) passed without a post.
    bool WaitUntil(std::chrono::steady_clock::time_point ADeadline) noexcept;
    void Wait() noexcept;

    std::unique_ptr<TIdContext> Context;  // guarded by FIdleLock

   private:
    sem_t FReady;
  };
  using TIdlePlaces = std::list<TIdleThread>;

  void Activate();
  void StopListening() noexcept;
  void TerminateAllConnections() noexcept;
  void WaitForConnectionThreads() noexcept;

  // Starts a thread for AStart (a listener or a connection) on a kept or new stack; raises
  // EOSError when the system refuses a thread, leaving AStart's context with the caller.
  void StartThread(TThreadStart& AStart, TThreadEntry AEntry);
  // pthread_create for AStart, on its stack when it has one; returns the error number.
  static int CreateThread(TThreadStart& AStart, TThreadEntry AEntry) noexcept;
  static void* ListenerEntry(void* AStart) noexcept;
  static void* ConnectionEntry(void* AStart) noexcept;
  void ListenerMain(TIdSocketHandle& ABinding) noexcept;
  // Waits for the next connection on ABinding and lists its context; nullptr once the
  // binding has stopped listening.
  std::unique_ptr<TIdContext> AcceptContext(TIdSocketHandle& ABinding) noexcept;
  // Answers a connection beyond MaxConnections without waiting and reads what it has sent
  // so far, so that its close does not reset the connection; the caller closes it.
  void Refuse(TIdSocketHandle& ASocket) const noexcept;
  void RunContext(TIdContext& AContext) noexcept;
  // Hands AContext to a waiting idle thread; false (AContext untouched) when none waits.
  bool HandToIdleThread(std::unique_ptr<TIdContext>& AContext) noexcept;
  // Called by a connection thread that has finished its connection: waits up to
  // IdleThreadTime for the next one, in APlace (taken on first use); nullptr when none
  // came, when enough threads wait already, or when the server is stopping.
  std::unique_ptr<TIdContext> WaitForNextContext(
      std::optional<TIdlePlaces::iterator>& APlace) noexcept;
  // An ending thread's place, kept for a later thread.
  void ReturnIdlePlace(std::optional<TIdlePlaces::iterator> APlace) noexcept;
  // Wakes every idle thread to end and keeps threads from waiting until the next activation.
  void EndIdleThreads() noexcept;
  void RemoveContext(TIdContext* AContext) noexcept;
  // The calling thread's last step (listener or connection): leaves itself and its stack to be
  // joined and joins the thread that ended before it.
  void FinishThread(TThreadStack AStack) noexcept;
  // Keeps AStack for a later thread, or unmaps it when enough are kept.
  void KeepStack(TThreadStack AStack) noexcept;

  std::mutex FActiveLock;  // serialises SetActive
  std::atomic<bool> FActive{false};
  TIdSocketHandles FBindings;
  int FListenQueue = kIdDefaultListenQueue;
  int FMaxConnections = kIdDefaultMaxConnections;
  std::string FRefusalAnswer;
  std::string FRefusalName = "no answer";
  TIdReuseSocket FReuseSocket = TIdReuseSocket::rsOSDependent;
  bool FUseNagle = true;
  std::size_t FMaxIdleThreads = kIdDefaultMaxIdleThreads;
  std::chrono::milliseconds FIdleThreadTime = kIdDefaultIdleThreadTime;
  TConnectionRoutine FConnectionRoutine;

  mutable std::mutex FContextsLock;
  std::list<TIdContext*> FContexts;  // guarded by FContextsLock; owned by their threads
  bool FStopping = false;            // guarded by FContextsLock; set by deactivation

  mutable std::mutex FThreadsLock;
  std::condition_variable FThreadsEnded;  // signalled when FThreadCount drops to 0
  std::size_t FThreadCount = 0;           // guarded by FThreadsLock; listeners included
  std::size_t FStartedThreadCount = 0;    // guarded by FThreadsLock
  // Threads that have ended, still to be joined: each ending thread takes the place of the
  // one that ended kJoinDelay threads before it and joins that one, which has long left
  // by then, so the join does not wait. Guarded by FThreadsLock; deactivation joins the rest.
  static constexpr std::size_t kJoinDelay = 8;
  std::array<TThreadHandle, kJoinDelay> FEndedThreads;
  std::size_t FNextEndedThread = 0;       // guarded by FThreadsLock
  std::vector<TThreadStack> FFreeStacks;  // guarded by FThreadsLock; emptied by deactivation
  std::atomic<bool> FOwnStacks{true};     // false once the C library must place the stacks

  mutable std::mutex FIdleLock;
  // Idle threads waiting for a connection, the latest last (reserved at activation, so
  // adding one never allocates); none may join while FIdleStopped. Guarded by FIdleLock.
  std::vector<TIdleThread*> FIdleThreads;
  bool FIdleStopped = true;  // guarded by FIdleLock
  // The places of living threads and those kept from ended ones, moved between the two
  // lists without allocating. Guarded by FIdleLock; emptied by deactivation.
  TIdlePlaces FUsedIdlePlaces, FSpareIdlePlaces;
};

}  // namespace gw::http

#endif  // GW_HTTP_IDTCPSERVER_H_
