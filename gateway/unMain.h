// unMain: the gateway's root object.
//
// TGateway owns the configuration file, the request journal, the process list and the
// HTTP server, and the metrics listener when [Settings] MetricsPort asks for one; Start
// brings them up in order and Stop takes them down. Each request is counted in
// GatewayMetrics() by its outcome and, when it ran a program, its duration. The server calls
// HTTPServerCommandGet and HTTPServerException on its connection threads, any number at a
// time; everything else (start-up, teardown, the termination commands and the automatic
// termination) runs on one controlling thread, the window's or main's.
//
// Locks: the journal's lock and the process list's lock are never held together, and
// neither is held while an application runs (see unProcessList.h for the list's lock).
// The lists exist from start-up step 5 to the teardown; ProcessList() is null outside it.
#ifndef GW_GATEWAY_UNMAIN_H_
#define GW_GATEWAY_UNMAIN_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/cuDateTime.h"
#include "common/cuText.h"
#include "gateway/unAnswer.h"
#include "gateway/unDispatch.h"
#include "gateway/unIniFile.h"
#include "gateway/unLimits.h"
#include "gateway/unMetrics.h"
#include "gateway/unProcessList.h"
#include "http/IdHTTPServer.h"

namespace gw::gateway {

// The application's title: heads the caption and message boxes.
inline constexpr const char* kApplicationTitle = "Porvane";
// Lines kept in the journal before an append; it holds at most one more after it.
inline constexpr std::size_t kMaxJournalLines = 20;
// The environment variable through which started programs learn the ANSI code page.
inline constexpr const char* kAnsiCodePageVariable = "PORVANE_ANSI_CODE_PAGE";
// Address the listener binds unless [Settings] BindAddress names another: every IPv4 one.
inline constexpr const char* kDefaultBindAddress = "0.0.0.0";
// Size limit of one log file.
inline constexpr std::int64_t kLogMaxSize = 10485760;

// The process that answered a request, as the handler's "Answered" line names it.
struct TAnsweringProcess {
  bool Chosen = false;    // a process object was made or reused for the request
  bool Standing = false;  // that object's mode
  pid_t Pid = 0;          // its program's pid; 0 when none started
  std::string App;        // the application name the request gave; empty until read
  // "pid <n>" (standing), "single-shot pid <n>", "single-shot not started", "no program".
  [[nodiscard]] std::string Text() const;
};

class TGateway {
 public:
  TGateway();
  TGateway(const TGateway&) = delete;
  TGateway& operator=(const TGateway&) = delete;
  ~TGateway();  // runs Stop when it has not run

  // Start-up ("MainForm.FormCreate" in the log): configuration file chosen by AArgs[0]
  // (relative to the program folder) or beside the executable, the log, the lists, the
  // listener, the caption. A failing step raises its error and ends the sequence there;
  // what was made before stays.
  void Start(const gw::common::TStringList& AArgs);
  // Teardown ("MainForm.FormDestroy"): stops the listener (waiting for every connection),
  // then ends and releases the process objects still listed, the journal and the
  // configuration file. Programs still executing get StopTimeout seconds; then they are
  // ended (TProcessList::EndForClose), so the teardown always completes. Runs once; later
  // calls do nothing.
  void Stop();

  // The server's handlers, called on connection threads. An EGatewayStatusError is answered
  // with its own status (FillStatusAnswer); any other error is left to the engine (500),
  // after the error line "Answer 500: <text>" (a status error has its "Limit" line already).
  // Every request ends with the line "Answered <status>, <bytes> bytes, <ms> ms, <process>"
  // (after "HTTPServerCommandGet.End" when there is one; TAnsweringProcess::Text), the
  // bytes being the body's Content-Length.
  void HTTPServerCommandGet(gw::http::TIdContext& AContext,
                            gw::http::TIdHTTPRequestInfo& ARequestInfo,
                            gw::http::TIdHTTPResponseInfo& AResponseInfo);
  void HTTPServerException(gw::http::TIdContext* AContext, const std::exception* AException);
  // Runs one request on a process object within its application's limits ALimits (and the
  // total of [Settings]) and returns its answer; raises what the execution raised, after
  // the object has been released. AAnswering learns the object and its program, also when
  // the execution raised.
  std::string DispatchRequest(const std::string& AAppPath, bool AStanding,
                              const gw::http::TIdHTTPRequestInfo& ARequestInfo,
                              const TAppLimits& ALimits, TAnsweringProcess& AAnswering);

  [[nodiscard]] gw::http::TIdHTTPServer& HTTPServer() { return FHTTPServer; }
  [[nodiscard]] const std::string& Caption() const { return FCaption; }
  [[nodiscard]] std::string IniFileName() const;
  [[nodiscard]] std::int32_t ConfiguredPort() const { return FPort; }
  // The address the listener binds ([Settings] BindAddress); empty before start-up.
  [[nodiscard]] const std::string& BindAddress() const { return FBindAddress; }
  // The names of the configured applications: the [app_<name>] sections with a Path, in
  // file order.
  [[nodiscard]] gw::common::TStringList ApplicationNames() const;
  // The limits of [Settings], as read at start-up.
  [[nodiscard]] const TGatewayLimits& Limits() const { return FLimits; }
  // The port the listener is bound to (the configured one, or the system's pick for 0).
  [[nodiscard]] std::uint16_t ListeningPort();
  // The port of the metrics listener ([Settings] MetricsPort); 0 when there is none.
  [[nodiscard]] std::uint16_t MetricsPort() {
    return FMetricsListener ? FMetricsListener->Port() : 0;
  }

  // Work mode: 0 serves applications as configured, 1 runs a new process for every
  // request. Read by every request, set from any thread.
  [[nodiscard]] int WorkMode() const { return FWorkMode.load(); }
  void SetWorkMode(int AMode) { FWorkMode.store(AMode); }

  [[nodiscard]] bool ListsExist() const { return FMessages && FProcessList; }
  // The process list; null before start-up has made it and after the teardown.
  [[nodiscard]] TProcessList* ProcessList() { return FProcessList.get(); }
  // A copy of the journal (empty when it was never made).
  [[nodiscard]] gw::common::TStringList MessagesSnapshot() const;

 private:
  struct TJournal {
    mutable std::mutex Lock;
    gw::common::TStringList Lines;  // guarded by Lock
  };
  // The answer text of a request: a refusal, or what its application answered.
  std::string AnswerRequest(const gw::http::TIdHTTPRequestInfo& ARequestInfo,
                            TAnsweringProcess& AAnswering);
  void OpenLog();
  // Hands the engine its limits on clients (FLimits.Server).
  void ConfigureServerLimits();
  void StartListener();
  // The listener of GatewayMetrics() on 127.0.0.1:APort.
  void StartMetricsListener(std::uint16_t APort);
  void AppendJournalLine(std::string ALine);
  // Executes AObject with the request's arguments (AArgumentString is their text), through a
  // parameters file when they are long, and puts the result separator into the answer.
  std::string ExecuteWithParams(TAppObject& AObject, const TRequestParams& AParams,
                                const std::string& AArgumentString, const TAppLimits& ALimits);

  std::unique_ptr<TIniFile> FIniFile;
  std::unique_ptr<TJournal> FMessages;
  std::unique_ptr<TProcessList> FProcessList;
  std::atomic<int> FWorkMode{0};
  std::int32_t FPort = 0;
  std::string FBindAddress;
  TGatewayLimits FLimits;
  std::string_view FAnswerContentType = kAnswerContentType;  // [Settings] AnswerCharset's
  // Serves GatewayMetrics() from start-up to the teardown when MetricsPort is set.
  std::unique_ptr<TMetricsListener> FMetricsListener;
  std::string FCaption = kApplicationTitle;
  bool FDestroyed = false;
  // Declared last, so it is destroyed first: no handler runs once the lists are gone.
  gw::http::TIdHTTPServer FHTTPServer;
};

}  // namespace gw::gateway

#endif  // GW_GATEWAY_UNMAIN_H_
