// unMain: the gateway's root object.
//
// TGateway owns the configuration file, the request journal, the process list, the change
// counter and the HTTP server; FormCreate starts them in order and FormDestroy takes them
// down. The server calls HTTPServerCommandGet and HTTPServerException on its connection
// threads, any number at a time; everything else (start-up, teardown, the termination
// commands and the automatic termination) runs on one controlling thread, which the
// window's thread will be. Readers on the controlling thread take snapshots of the lists.
//
// Locks: the journal's lock and the process list's lock are never held together, and
// neither is held while an application runs. A process object lives as long as the list
// or a request holds it (shared ownership), so ending it from the controlling thread
// never invalidates it under a request.
#ifndef GW_GATEWAY_UNMAIN_H_
#define GW_GATEWAY_UNMAIN_H_

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/cuDateTime.h"
#include "common/cuText.h"
#include "gateway/unAppObject.h"
#include "gateway/unDispatch.h"
#include "gateway/unIniFile.h"
#include "http/IdHTTPServer.h"

namespace gw::gateway {

// The application's title: heads the caption and message boxes.
inline constexpr const char* kApplicationTitle = "Porvane";
// Lines kept in the journal before an append; it holds at most one more after it.
inline constexpr std::size_t kMaxJournalLines = 20;
// The environment variable through which started programs learn the ANSI code page.
inline constexpr const char* kAnsiCodePageVariable = "PORVANE_ANSI_CODE_PAGE";
// Size limit of one log file.
inline constexpr std::int64_t kLogMaxSize = 10485760;

// Settings of the automatic termination; the window edits them, a run without a window
// keeps these defaults.
struct TAutoTerminateSettings {
  bool IdleRule = true;         // end standing processes idle since their latest answer
  std::int64_t IdleLimit = 35;  // whole seconds
  bool AgeRule = true;          // end idle standing processes launched long ago
  std::int64_t AgeLimit = 300;  // whole seconds
};

class TGateway {
 public:
  TGateway();
  TGateway(const TGateway&) = delete;
  TGateway& operator=(const TGateway&) = delete;
  ~TGateway();  // runs FormDestroy when it has not run

  // Start-up: configuration file chosen by AArgs[0] (relative to the program folder) or
  // beside the executable, the log, the lists, the listener, the caption. A failing step
  // raises its error and ends the sequence there; what was made before stays.
  void FormCreate(const gw::common::TStringList& AArgs);
  // Teardown: stops the listener (waiting for every connection), then ends and releases
  // the process objects still listed, the journal and the configuration file.
  void FormDestroy();

  // The server's handlers, called on connection threads.
  void HTTPServerCommandGet(gw::http::TIdContext& AContext,
                            gw::http::TIdHTTPRequestInfo& ARequestInfo,
                            gw::http::TIdHTTPResponseInfo& AResponseInfo);
  void HTTPServerException(gw::http::TIdContext* AContext, const std::exception* AException);
  // Runs one request on a process object and returns its answer; raises what the
  // execution raised, after the object has been released.
  std::string DispatchRequest(const std::string& AAppPath, bool AStanding,
                              const gw::http::TIdHTTPRequestInfo& ARequestInfo);

  // Ends every waiting standing process (standing and not executing): the command of the
  // window and of a confirmed close.
  void TerminateAllWaiting();
  // Ends the listed objects among AObjects, whatever their state.
  void TerminateSelected(const std::vector<const TAppObject*>& AObjects);
  // One tick of the automatic termination at the moment ANow.
  void AutoTerminateTick(const TAutoTerminateSettings& ASettings, gw::common::TDateTime ANow);

  [[nodiscard]] gw::http::TIdHTTPServer& HTTPServer() { return FHTTPServer; }
  [[nodiscard]] const std::string& Caption() const { return FCaption; }
  [[nodiscard]] std::string IniFileName() const;
  [[nodiscard]] std::int32_t ConfiguredPort() const { return FPort; }
  // The port the listener is bound to (the configured one, or the system's pick for 0).
  [[nodiscard]] std::uint16_t ListeningPort();

  // Work mode: 0 serves applications as configured, 1 runs a new process for every
  // request. Read by every request, set from any thread.
  [[nodiscard]] int WorkMode() const { return FWorkMode.load(); }
  void SetWorkMode(int AMode) { FWorkMode.store(AMode); }

  [[nodiscard]] std::int32_t NeedUpdateCount() const { return FNeedUpdateCount.load(); }
  [[nodiscard]] bool ListsExist() const { return FMessages && FAppObjects; }
  // Copies of the lists (empty when they were never made).
  [[nodiscard]] gw::common::TStringList MessagesSnapshot() const;
  [[nodiscard]] std::vector<TAppObjectPtr> AppObjectsSnapshot() const;

 private:
  struct TJournal {
    mutable std::mutex Lock;
    gw::common::TStringList Lines;  // guarded by Lock
  };
  struct TProcessList {
    mutable std::mutex Lock;
    std::vector<TAppObjectPtr> Items;  // guarded by Lock; in creation order
  };

  // The answer text of a request: a refusal, or what its application answered.
  std::string AnswerRequest(const gw::http::TIdHTTPRequestInfo& ARequestInfo);
  void OpenLog();
  void StartListener();
  void AppendJournalLine(std::string ALine);
  TAppObjectPtr ChooseAppObject(const std::string& AAppPath, const std::string& AAppName,
                                bool AStanding, const TRequestParams& AParams);
  void ReleaseAppObject(const TAppObjectPtr& AObject);
  std::string ExecuteWithParams(TAppObject& AObject, const TRequestParams& AParams);
  std::string CreateParamsFile(const gw::common::TStringList& AParams);
  int DrawRandom(int AMax);
  using TObjectTest = std::function<bool(const TAppObject&)>;
  // REQUIRES: FAppObjects->Lock held. Removes the object at AIndex, tells it to end and
  // drops the list's hold of it.
  void EndObjectLocked(std::size_t AIndex);
  // REQUIRES: FAppObjects->Lock held. Ends, from the last listed object to the first, each
  // for which AShouldEnd holds, after the line "AppObject.<id>" + ALogSuffix when a suffix
  // is given. Returns how many were ended.
  std::int32_t EndObjectsLocked(const TObjectTest& AShouldEnd, std::string_view ALogSuffix = {});
  // A command of the window: "AppObjectTerminateAll.Begin", the endings, one change of the
  // counter, "AppObjectTerminateAll.End".
  void RunTerminateCommand(const TObjectTest& AShouldEnd);

  std::unique_ptr<TIniFile> FIniFile;
  std::unique_ptr<TJournal> FMessages;
  std::unique_ptr<TProcessList> FAppObjects;
  std::atomic<std::int32_t> FNeedUpdateCount{0};
  std::atomic<int> FWorkMode{0};
  std::int32_t FPort = 0;
  std::string FCaption = kApplicationTitle;
  bool FDestroyed = false;
  std::mutex FRandomLock;
  std::mt19937 FRandom;  // guarded by FRandomLock
  // Declared last, so it is destroyed first: no handler runs once the lists are gone.
  gw::http::TIdHTTPServer FHTTPServer;
};

}  // namespace gw::gateway

#endif  // GW_GATEWAY_UNMAIN_H_
