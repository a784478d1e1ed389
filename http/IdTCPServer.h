// IdTCPServer: the TCP layer of the HTTP server: bindings, the threads that accept and
// serve connections, the connection records and activation.
//
// Every thread of the server serves one connection at a time, from accept to close, and
// between connections waits in accept for the next one, together with the other waiting
// threads of its binding; the system hands each connection to the thread that has waited
// longest, which serves it itself: no hand-over between threads. Activation starts one
// such thread per binding. A thread that takes the connection while no other waits first
// starts another thread to wait in its place, so a binding always has a thread in accept.
// A thread that has finished a connection waits again unless MaxIdleThreads others wait
// already, and a waiting thread that has had no connection for IdleThreadTime ends unless
// it is the last one waiting. Errors that escape the connection routine reach OnException
// on the connection's thread after the connection has been closed. The derived class
// supplies the connection routine with SetConnectionRoutine.
//
// Threads: SetActive, the settings and Bindings belong to one controlling thread (the
// user-interface thread in the gateway); change settings and bindings only while inactive.
// The routine and OnException run on connection threads, any number at once. Deactivation
// stops every binding from listening at once (new clients are refused, waiting threads
// leave accept), shuts down every live connection socket and returns only when every
// thread has ended and been joined; nothing the server starts outlives it. A derived class
// whose connection routine uses its own members must call Deactivate() in its destructor.
#ifndef GW_HTTP_IDTCPSERVER_H_
#define GW_HTTP_IDTCPSERVER_H_

#include <pthread.h>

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
inline constexpr std::chrono::seconds kIdDefaultDeferAccept{0};
inline constexpr std::chrono::seconds kIdGatewayDeferAccept{1};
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
  // Called on the thread that hit a limit (the one that accepted the connection for
  // MaxConnections, the connection's thread for the request loop's limits); set it while
  // inactive. It must be quick: the accepting thread takes no connection while it runs.
  // What it raises is dropped.
  TIdLimitEvent OnLimit;

  // Setting true binds and listens on every binding (an empty list first gets "0.0.0.0"
  // and DefaultPort, and "::" when the system has IPv6) and starts a thread on each; on any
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
  // How long a connection may wait, silent, before a thread takes it: until its first data
  // has come, a connection stays with the system and wakes no thread (TCP_DEFER_ACCEPT),
  // so the thread that takes it finds the request there instead of waiting for it once
  // more. A client that stays silent is taken after this delay (rounded up by the system
  // to its retransmission steps) and then meets ReadTimeout as before. For protocols where
  // the client speaks first. 0 (kIdDefaultDeferAccept, the default): at once. Set while
  // inactive.
  void SetDeferAccept(std::chrono::seconds AValue) noexcept { FDeferAccept = AValue; }
  [[nodiscard]] std::chrono::seconds DeferAccept() const noexcept { return FDeferAccept; }
  // Most live connections. A connection beyond it gets the refusal answer (see
  // SetRefusalAnswer) and is closed at once by the thread that accepted it, which serves
  // no request on it and logs one warning. 0 (kIdDefaultMaxConnections, the default): no
  // limit.
  void SetMaxConnections(int AValue) noexcept { FMaxConnections = AValue; }
  [[nodiscard]] int MaxConnections() const noexcept { return FMaxConnections; }
  // The longest a send on an accepted socket may wait without sending anything (SO_SNDTIMEO);
  // 0, the default, waits without limit. Set on the listening sockets at activation, from
  // which every accepted socket inherits it, so that no connection pays a call for it.
  void SetAcceptedSendTimeout(std::chrono::milliseconds AValue) noexcept {
    FAcceptedSendTimeout = AValue;
  }
  // Copied to every binding at activation unless rsOSDependent (the default).
  void SetReuseSocket(TIdReuseSocket AValue) noexcept { FReuseSocket = AValue; }
  // Nagle's algorithm on the accepted sockets. Default: true (left on).
  void SetUseNagle(bool AValue) noexcept { FUseNagle = AValue; }
  [[nodiscard]] bool UseNagle() const noexcept { return FUseNagle; }
  // Most threads of a binding that wait for a next connection besides the one that always
  // waits; a thread that finishes a connection while that many wait ends at once, and 0
  // makes a new thread for every connection. Default: kIdDefaultMaxIdleThreads (16).
  void SetMaxIdleThreads(std::size_t AValue) noexcept { FMaxIdleThreads = AValue; }
  [[nodiscard]] std::size_t MaxIdleThreads() const noexcept { return FMaxIdleThreads; }
  // How long such a thread waits before it ends; 0 counts as MaxIdleThreads 0. Default:
  // kIdDefaultIdleThreadTime (250 ms).
  void SetIdleThreadTime(std::chrono::milliseconds AValue) noexcept { FIdleThreadTime = AValue; }
  [[nodiscard]] std::chrono::milliseconds IdleThreadTime() const noexcept {
    return FIdleThreadTime;
  }

  // Live connections (the server's Contexts list).
  [[nodiscard]] std::size_t ContextCount() const;
  // Threads of the server that exist, serving or waiting.
  [[nodiscard]] std::size_t ThreadCount() const;
  // Threads the server has started since it was made.
  [[nodiscard]] std::size_t StartedThreadCount() const;
  // Threads that wait for a next connection besides the one per binding that always waits.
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
  // socket takes at once (the accepting thread never waits for it), and what the log line names it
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
  // Handed to a new thread, which takes it over: the binding it accepts on.
  struct TThreadStart {
    TIdCustomTCPServer* Server;
    TThreadStack Stack;
    std::size_t Binding = 0;  // index in FBindings
  };
  using TThreadEntry = void* (*)(void*);
  enum class TAcceptOutcome { aoConnection, aoTimedOut, aoStopped };

  void Activate();
  void StopListening() noexcept;
  void TerminateAllConnections() noexcept;
  void WaitForConnectionThreads() noexcept;

  // Starts a thread for AStart on a kept or new stack; raises EOSError when the system
  // refuses a thread.
  void StartThread(TThreadStart& AStart, TThreadEntry AEntry);
  // pthread_create for AStart, on its stack when it has one; returns the error number.
  static int CreateThread(TThreadStart& AStart, TThreadEntry AEntry) noexcept;
  static void* ThreadEntry(void* AStart) noexcept;
  // A thread's life: accept on binding ABinding and serve, until deactivation, its idle
  // time or enough waiting threads end it. The thread counts among the binding's waiting
  // threads when it starts.
  void ThreadMain(std::size_t ABinding) noexcept;
  // Starts a thread to wait on ABinding, counted as waiting already; when the system
  // refuses one, the count is taken back (the caller serves its connection anyway).
  void StartWaitingThread(std::size_t ABinding) noexcept;
  // Waits for the next connection on ABinding and lists its context in AContext.
  TAcceptOutcome AcceptContext(TIdSocketHandle& ABinding,
                               std::unique_ptr<TIdContext>& AContext) noexcept;
  // Answers a connection beyond MaxConnections without waiting and reads what it has sent
  // so far, so that its close does not reset the connection; the caller closes it.
  void Refuse(TIdSocketHandle& ASocket) const noexcept;
  void RunContext(TIdContext& AContext) noexcept;
  // The waiting threads of ABinding, counted as a thread leaves or joins them. StopWaiting
  // is called by a thread that took a connection: true when it was the last one waiting,
  // and then counts the thread the caller must start in its place. Rejoin: false when the
  // thread should end instead. LeaveIdle: false when the thread is the last one waiting
  // and must stay.
  bool StopWaiting(std::size_t ABinding) noexcept;
  bool Rejoin(std::size_t ABinding) noexcept;
  bool LeaveIdle(std::size_t ABinding) noexcept;
  void Leave(std::size_t ABinding) noexcept;
  void RemoveContext(TIdContext* AContext) noexcept;
  // The calling thread's last step: leaves itself and its stack to be
  // joined and joins the thread that ended before it.
  void FinishThread(TThreadStack AStack) noexcept;
  // Keeps AStack for a later thread, or unmaps it when enough are kept.
  void KeepStack(TThreadStack AStack) noexcept;

  std::mutex FActiveLock;  // serialises SetActive
  std::atomic<bool> FActive{false};
  TIdSocketHandles FBindings;
  int FListenQueue = kIdDefaultListenQueue;
  std::chrono::seconds FDeferAccept = kIdDefaultDeferAccept;
  std::chrono::milliseconds FAcceptedSendTimeout{0};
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
  std::size_t FThreadCount = 0;           // guarded by FThreadsLock
  std::size_t FStartedThreadCount = 0;    // guarded by FThreadsLock
  // Threads that have ended, still to be joined: each ending thread takes the place of the
  // one that ended kJoinDelay threads before it and joins that one, which has long left
  // by then, so the join does not wait. Guarded by FThreadsLock; deactivation joins the rest.
  static constexpr std::size_t kJoinDelay = 8;
  std::array<TThreadHandle, kJoinDelay> FEndedThreads;
  std::size_t FNextEndedThread = 0;       // guarded by FThreadsLock
  std::vector<TThreadStack> FFreeStacks;  // guarded by FThreadsLock; emptied by deactivation
  std::atomic<bool> FOwnStacks{true};     // false once the C library must place the stacks

  mutable std::mutex FWaitingLock;
  // The threads of each binding waiting in accept (sized at activation). Guarded by
  // FWaitingLock.
  std::vector<std::size_t> FWaiting;
  bool FWaitingStopped = true;  // guarded by FWaitingLock; set by deactivation
};

}  // namespace gw::http

#endif  // GW_HTTP_IDTCPSERVER_H_
