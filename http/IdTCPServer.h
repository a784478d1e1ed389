// IdTCPServer: the TCP layer of the HTTP server: bindings, listener threads, one new
// thread per connection, the connection records and activation.
//
// TIdCustomTCPServer listens on each binding with one listener thread; every accepted
// connection gets a TIdContext and a thread of its own (created, as a spare, before the
// listener waits for the connection), which runs the connection routine until it returns false.
// Threads are never reused. Errors that escape the routine reach OnException on the connection's
// thread after the connection has been closed. The derived class supplies the connection
// routine with SetConnectionRoutine.
//
// Threads: SetActive, the settings and Bindings belong to one controlling thread (the
// user-interface thread in the gateway); change settings and bindings only while inactive.
// The routine and OnException run on connection threads, any number at once. Deactivation
// shuts down every live connection socket and returns only when every connection thread
// has ended and been joined; nothing the server starts outlives it. A derived class whose
// connection routine uses its own members must call Deactivate() in its destructor.
#ifndef GW_HTTP_IDTCPSERVER_H_
#define GW_HTTP_IDTCPSERVER_H_

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/cuHandles.h"
#include "http/IdIOHandler.h"
#include "http/IdSocketHandle.h"

namespace gw::http {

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
  // Backlog of the listen call. Default: 15.
  void SetListenQueue(int AValue) noexcept { FListenQueue = AValue; }
  [[nodiscard]] int ListenQueue() const noexcept { return FListenQueue; }
  // Most live connections; a connection beyond it is closed at once. 0 (default): no limit.
  void SetMaxConnections(int AValue) noexcept { FMaxConnections = AValue; }
  [[nodiscard]] int MaxConnections() const noexcept { return FMaxConnections; }
  // Copied to every binding at activation unless rsOSDependent (the default).
  void SetReuseSocket(TIdReuseSocket AValue) noexcept { FReuseSocket = AValue; }
  // Nagle's algorithm on the accepted sockets. Default: true (left on).
  void SetUseNagle(bool AValue) noexcept { FUseNagle = AValue; }
  [[nodiscard]] bool UseNagle() const noexcept { return FUseNagle; }

  // Live connections (the server's Contexts list).
  [[nodiscard]] std::size_t ContextCount() const;
  // Connection threads that exist, spare threads included.
  [[nodiscard]] std::size_t ThreadCount() const;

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

 private:
  struct TYarn;
  // A joinable thread with a stack of a chosen size; joins in its destructor.
  class TThreadHandle {
   public:
    TThreadHandle() = default;
    TThreadHandle(TThreadHandle&& AOther) noexcept
        : FHandle(AOther.FHandle), FJoinable(std::exchange(AOther.FJoinable, false)) {}
    TThreadHandle& operator=(TThreadHandle&& AOther) noexcept;
    TThreadHandle(const TThreadHandle&) = delete;
    TThreadHandle& operator=(const TThreadHandle&) = delete;
    ~TThreadHandle() { Join(); }
    // Runs ARoutine(AArgument) on a new thread; raises EOSError when the system refuses.
    void Start(void* (*ARoutine)(void*), void* AArgument, std::size_t AStackSize);
    void Join() noexcept;
    [[nodiscard]] bool Joinable() const noexcept { return FJoinable; }

   private:
    pthread_t FHandle{};
    bool FJoinable = false;
  };
  struct TListener {
    TIdSocketHandle* Binding;
    std::thread Thread;
  };

  void Activate();
  void StopListening() noexcept;
  void TerminateAllConnections() noexcept;
  void WaitForConnectionThreads() noexcept;

  void ListenerMain(TIdSocketHandle* ABinding) noexcept;
  // Waits on the stop event up to ATimeoutMs; true when the server is stopping.
  bool WaitForStop(int ATimeoutMs) const noexcept;
  TYarn* AcquireYarn();
  void StartYarn(TYarn* AYarn, std::unique_ptr<TIdContext> AContext) noexcept;
  void ReleaseYarn(TYarn* AYarn) noexcept;
  static void* YarnEntry(void* AYarn) noexcept;
  void YarnMain(TYarn* AYarn) noexcept;
  void RunContext(TIdContext& AContext) noexcept;
  void FinishYarn(TYarn* AYarn) noexcept;
  void RemoveContext(TIdContext* AContext) noexcept;

  std::mutex FActiveLock;  // serialises SetActive
  std::atomic<bool> FActive{false};
  TIdSocketHandles FBindings;
  int FListenQueue = 15;
  int FMaxConnections = 0;
  TIdReuseSocket FReuseSocket = TIdReuseSocket::rsOSDependent;
  bool FUseNagle = true;
  TConnectionRoutine FConnectionRoutine;

  gw::common::TUniqueFd FStopEvent;   // eventfd; readable once deactivation has begun
  std::vector<TListener> FListeners;  // touched by the activating thread only

  mutable std::mutex FContextsLock;
  std::list<TIdContext*> FContexts;  // guarded by FContextsLock; owned by their yarns

  mutable std::mutex FYarnsLock;
  std::condition_variable FYarnsChanged;           // signalled when a yarn leaves the list
  std::list<std::unique_ptr<TYarn>> FActiveYarns;  // guarded by FYarnsLock
  TThreadHandle FLastEndedThread;  // guarded by FYarnsLock; joined by the next one to end
};

}  // namespace gw::http

#endif  // GW_HTTP_IDTCPSERVER_H_
