#include "gateway/unMain.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include "common/cuCodePage.h"
#include "common/cuExceptions.h"
#include "common/cuLog.h"
#include "common/cuUtils.h"
#include "gateway/unAnswer.h"
#include "gateway/unParamsFile.h"

namespace gw::gateway {

using gw::common::WriteLog;
using gw::common::WriteLogError;
using gw::common::WriteLogException;

namespace {

// While it lives, a thread that waits ASeconds and then ends the programs still executing
// (AList->EndForClose), so that a close never waits for a program that does not end.
class TCloseDeadline {
 public:
  TCloseDeadline(TProcessList* AList, std::int32_t ASeconds)
      : FThread([AList, ASeconds](const std::stop_token& AStop) {
          if (AList == nullptr) return;
          std::mutex lock;
          std::condition_variable_any wake;
          std::unique_lock guard(lock);
          wake.wait_for(guard, AStop, std::chrono::seconds(std::max(ASeconds, 0)),
                        [] { return false; });
          if (AStop.stop_requested()) return;
          try {
            AList->EndForClose(ASeconds);
          } catch (const std::exception& e) {
            WriteLogException(e);
          }
        }) {}

 private:
  std::jthread FThread;  // the destructor asks it to stop and joins it
};

using TSteadyTime = std::chrono::steady_clock::time_point;

// The Content-Length of an error answer the request loop sends: the handler sets no
// content type for it, so the engine writes its text in its default ISO-8859-1.
std::int64_t ErrorAnswerBytes(std::string_view AText) {
  static const gw::http::TIdTextEncoding encoding = gw::http::EncodingOfCharset("ISO-8859-1");
  return static_cast<std::int64_t>(encoding->GetByteCount(AText));
}

// "Answered <status>, <bytes> bytes, <ms> ms, <process>": the last line of every request,
// so that the lines of concurrent requests can be told apart by their process.
void LogAnswered(int AStatus, std::int64_t ABytes, TSteadyTime AStart,
                 const TAnsweringProcess& AAnswering) {
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - AStart);
  WriteLog("Answered " + std::to_string(AStatus) + ", " + std::to_string(ABytes) + " bytes, " +
           std::to_string(took.count()) + " ms, " + AAnswering.Text());
}

// The request in the gateway's metrics: its outcome, and its time when a program ran.
// Without a metrics listener nobody reads them, and the request path skips the count.
void CountAnswered(bool AMetricsOn, const TAnsweringProcess& AAnswering, TRequestOutcome AOutcome,
                   TSteadyTime AStart) {
  if (!AMetricsOn) return;
  TMetrics& metrics = GatewayMetrics();
  metrics.CountRequest(AAnswering.App, AOutcome);
  if (AAnswering.Chosen)
    metrics.ObserveDuration(AAnswering.App,
                            AAnswering.Standing ? TRunMode::rmStanding : TRunMode::rmSingle,
                            std::chrono::steady_clock::now() - AStart);
}

}  // namespace

std::string TAnsweringProcess::Text() const {
  if (!Chosen) return "no program";
  if (Standing) return "pid " + std::to_string(Pid);
  return Pid != 0 ? "single-shot pid " + std::to_string(Pid) : "single-shot not started";
}

TGateway::TGateway() {
  FHTTPServer.OnCommandGet = [this](gw::http::TIdContext& AContext,
                                    gw::http::TIdHTTPRequestInfo& ARequestInfo,
                                    gw::http::TIdHTTPResponseInfo& AResponseInfo) {
    HTTPServerCommandGet(AContext, ARequestInfo, AResponseInfo);
  };
  FHTTPServer.OnException = [this](gw::http::TIdContext* AContext,
                                   const std::exception* AException) {
    HTTPServerException(AContext, AException);
  };
  FHTTPServer.OnLimit = [](std::string_view ALimit) { GatewayMetrics().CountEngineLimit(ALimit); };
}

TGateway::~TGateway() {
  try {
    Stop();
  } catch (const std::exception& e) {
    // A destructor may not throw; the failure is at least written down.
    WriteLogException(e);
  }
}

void TGateway::Start(const gw::common::TStringList& AArgs) {
  // 1. The configuration file: the argument relative to the program folder when such a
  // file exists, else the executable's own ".ini".
  const std::string argument = AArgs.empty() ? std::string() : AArgs.front();
  std::string iniFileName;
  if (!argument.empty())
    iniFileName = gw::common::NormalizePath(gw::common::GetAppFolder() + argument);
  std::string missingFileName;  // the argument's file, when it names none
  if (!argument.empty() && !gw::common::FileExists(iniFileName))
    missingFileName = std::exchange(iniFileName, {});
  if (iniFileName.empty()) iniFileName = gw::common::GetAppIniFileName();
  FIniFile = std::make_unique<TIniFile>(iniFileName);

  // 2. The log.
  if (FIniFile->ReadBool("Settings", "Log", true)) OpenLog();

  // 3, 4. First lines, the port and the code page that stands in for the ANSI one.
  WriteLog("MainForm.FormCreate.Begin");
  WriteLog(iniFileName);
  if (!missingFileName.empty()) {
    // An operator who mistyped the name learns which file is read instead.
    const std::string warning =
        "Configuration file " + missingFileName + " not found; using " + iniFileName;
    gw::common::WriteLogWarning(warning);
    std::cerr << warning << std::endl;
  }
  FPort = FIniFile->ReadInteger("Settings", "Port", 51500);
  WriteLog("Port " + std::to_string(FPort));
  const int codePage =
      FIniFile->ReadInteger("Settings", "AnsiCodePage", gw::common::kDefaultAnsiCodePage);
  WriteLog("AnsiCodePage " + std::to_string(codePage));
  if (gw::common::IsSupportedAnsiCodePage(codePage)) {
    gw::common::SetAnsiCodePage(codePage);
  } else {
    WriteLogError("Unsupported AnsiCodePage " + std::to_string(codePage) + ", using 1251");
    gw::common::SetAnsiCodePage(gw::common::kDefaultAnsiCodePage);
  }
  // The limits, each logged; the applications' own come from their sections as they
  // stand now.
  FLimits = ReadGatewayLimits(*FIniFile);
  FAnswerContentType = ReadAnswerContentType(*FIniFile);
  const std::uint16_t metricsPort = ReadMetricsPort(*FIniFile);
  // Every program started from here on inherits the setting, so that a program knows the
  // code page in which the gateway reads its output and writes its parameters file.
  ::setenv(kAnsiCodePageVariable, std::to_string(gw::common::AnsiCodePage()).c_str(), 1);

  // 5. The lists exist before the listener can hand them a request.
  FMessages = std::make_unique<TJournal>();
  FProcessList = std::make_unique<TProcessList>();
  GatewayMetrics().Reset(MetricsAppsOf(*FIniFile));
  if (metricsPort != 0) StartMetricsListener(metricsPort);

  // 6, 7. Listener and caption.
  StartListener();
  FCaption = std::string(kApplicationTitle) + " порт " + std::to_string(FPort);

  // 8. The generator behind the names of parameters files.
  SeedParamsFileNames();
  WriteLog("MainForm.FormCreate.End");
}

void TGateway::OpenLog() {
  std::string folder = gw::common::NormalizePath(gw::common::GetAppFolder() +
                                                 FIniFile->ReadString("Settings", "LogPath", ""));
  if (folder.empty() || folder.back() != '/') folder += '/';
  gw::common::ForceDirectories(folder);
  const std::string stamp = gw::common::FormatDateTime("yyyymmdd_hhnnsszzz", gw::common::Now());
  gw::common::TLog::CreateMajor(folder + stamp + ".txt", kLogMaxSize,
                                FIniFile->ReadInteger("Settings", "LogMaxFileCount", 0));
}

void TGateway::ConfigureServerLimits() {
  const TServerLimits& limits = FLimits.Server;
  FHTTPServer.SetReadTimeout(std::chrono::seconds(limits.ReadTimeout));
  FHTTPServer.SetSendTimeout(std::chrono::seconds(limits.SendTimeout));
  FHTTPServer.SetMaxConnections(limits.MaxConnections);
  FHTTPServer.SetListenQueue(limits.ListenQueue);
  FHTTPServer.SetMaxBodySize(limits.MaxBodySize);
  FHTTPServer.SetMaxHeaderSize(limits.MaxHeaderSize);
  FHTTPServer.SetDeferAccept(std::chrono::seconds(limits.DeferAccept));
}

void TGateway::StartListener() {
  // The binding takes the low 16 bits of the configured number.
  const auto port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(FPort) & 0xFFFF);
  ConfigureServerLimits();
  FHTTPServer.SetDefaultPort(port);
  FHTTPServer.Bindings().Clear();
  FBindAddress = FIniFile->ReadString("Settings", "BindAddress", kDefaultBindAddress);
  WriteLog("BindAddress " + FBindAddress);
  FHTTPServer.Bindings().Add().SetBinding(FBindAddress, port, gw::http::kIdIPv4);
  FHTTPServer.SetActive(true);
}

void TGateway::StartMetricsListener(std::uint16_t APort) {
  // Scrapes read the listener and the list, which live until the teardown stops this.
  FMetricsListener = std::make_unique<TMetricsListener>(
      GatewayMetrics(), [this] { return ReadLiveValues(FHTTPServer, FProcessList.get()); });
  FMetricsListener->Start(APort);
}

void TGateway::Stop() {
  if (FDestroyed) return;
  FDestroyed = true;
  WriteLog("MainForm.FormDestroy.Begin");
  // No request may reach the lists once they are released: the listener stops first and
  // waits for every connection, and so for the programs they run, StopTimeout at most.
  {
    const TCloseDeadline deadline(FProcessList.get(), FLimits.StopTimeout);
    FHTTPServer.SetActive(false);
  }
  FMetricsListener.reset();
  // Whatever is still listed is told to end; its block name goes with it.
  if (FProcessList) FProcessList->EndAll();
  FProcessList.reset();
  FMessages.reset();
  FIniFile.reset();
  WriteLog("MainForm.FormDestroy.End");
}

gw::common::TStringList TGateway::ApplicationNames() const {
  gw::common::TStringList names;
  if (!FIniFile) return names;
  for (const std::string& section : FIniFile->ReadSections()) {
    if (section.size() > 4 && gw::common::SameTextAscii(section.substr(0, 4), "app_") &&
        !FIniFile->ReadString(section, "Path", "").empty())
      names.push_back(section.substr(4));
  }
  return names;
}

std::string TGateway::IniFileName() const {
  return FIniFile ? FIniFile->FileName() : std::string();
}

std::uint16_t TGateway::ListeningPort() {
  if (FHTTPServer.Bindings().Count() == 0) return 0;
  return FHTTPServer.Bindings()[0].Port();
}

void TGateway::HTTPServerCommandGet(gw::http::TIdContext& /*AContext*/,
                                    gw::http::TIdHTTPRequestInfo& ARequestInfo,
                                    gw::http::TIdHTTPResponseInfo& AResponseInfo) {
  const TSteadyTime start = std::chrono::steady_clock::now();
  WriteLog("HTTPServerCommandGet.Begin");
  WriteLog("URI " + ARequestInfo.URI());
  WriteLog("UnparsedParams " + ARequestInfo.UnparsedParams());
  TAnsweringProcess answering;
  std::string answer;
  try {
    answer = AnswerRequest(ARequestInfo, answering);
  } catch (const EGatewayStatusError& e) {
    // As any other error leaves the handler, but with its own status; the limit has been
    // logged where it was hit.
    FillStatusAnswer(AResponseInfo, e.Status(), e.Message(), e.RetryAfter());
    CountAnswered(FMetricsListener != nullptr, answering,
                  OutcomeOfStatusError(e.Status(), e.RetryAfter()), start);
    LogAnswered(e.Status(), ErrorAnswerBytes(e.Message()), start, answering);
    return;
  } catch (const std::exception& e) {
    // The engine answers 500 with the error's text; the operator reads the same text here.
    WriteLogError("Answer 500: " + gw::common::TrimMessageEnd(e.what()));
    CountAnswered(FMetricsListener != nullptr, answering, TRequestOutcome::roError, start);
    LogAnswered(500, ErrorAnswerBytes(e.what()), start, answering);
    throw;
  }
  FillAnswer(AResponseInfo, std::move(answer), FAnswerContentType);
  AResponseInfo.WriteContent();
  WriteLog("HTTPServerCommandGet.End");
  CountAnswered(FMetricsListener != nullptr, answering,
                answering.Chosen ? TRequestOutcome::roProcessed : TRequestOutcome::roRefused,
                start);
  LogAnswered(AResponseInfo.ResponseNo(), AResponseInfo.ContentLength(), start, answering);
}

std::string TGateway::AnswerRequest(const gw::http::TIdHTTPRequestInfo& ARequestInfo,
                                    TAnsweringProcess& AAnswering) {
  using gw::http::THTTPCommandType;
  if (ARequestInfo.CommandType() != THTTPCommandType::hcGET &&
      ARequestInfo.CommandType() != THTTPCommandType::hcPOST)
    return "Unsupported method. Need GET or POST";
  // The name is the path as received, without its first "/" (one character only).
  std::string name = ARequestInfo.URI();
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) name.erase(0, 1);
  WriteLog("app " + name);
  AAnswering.App = name;
  if (name.empty()) return "Empty app";
  const std::string section = "app_" + name;
  const std::string configured = FIniFile->ReadString(section, "Path", "");
  if (configured.empty()) return "This app is not allowed: " + name;
  const std::string path = gw::common::NormalizePath(gw::common::GetAppFolder() + configured);
  WriteLog("AppPath " + path);
  // Standing is read only in work mode 0.
  const bool standing = WorkMode() == 0 && FIniFile->ReadBool(section, "Standing", false);
  return DispatchRequest(path, standing, ARequestInfo, FLimits.ForApp(section), AAnswering);
}

void TGateway::HTTPServerException(gw::http::TIdContext* /*AContext*/,
                                   const std::exception* AException) {
  if (AException == nullptr) return;
  try {
    WriteLogError("HTTPServerException: " + gw::common::ExceptionClassName(*AException) + " " +
                  gw::common::TrimMessageEnd(AException->what()));
  } catch (...) {
    // The handler raises nothing: a log that cannot write has reported on stderr already.
  }
}

std::string TGateway::DispatchRequest(const std::string& AAppPath, bool AStanding,
                                      const gw::http::TIdHTTPRequestInfo& ARequestInfo,
                                      const TAppLimits& ALimits, TAnsweringProcess& AAnswering) {
  gw::common::ValidatePathChars(AAppPath);
  const std::string appName = AppFileName(AAppPath);
  const TRequestParams params = ParseRequestParams(ARequestInfo.Params());
  const std::string argumentString = params.ArgumentString();
  WriteLog("Account " + params.Account);
  WriteLog("Lang " + params.Lang);
  WriteLog("Session " + params.Session);
  WriteLog("Params " + argumentString);
  // A standing process always has an account.
  if (AStanding && params.Account.empty()) AStanding = false;

  AppendJournalLine(JournalLine(gw::common::Now(), appName, params));
  const TAppObjectPtr object =
      FProcessList->Choose(AAppPath, appName, params.Account, params.Lang, params.Session,
                           AStanding, argumentString, {ALimits.MaxProcesses, FLimits.MaxProcesses});

  AAnswering.Chosen = true;
  AAnswering.Standing = object->Standing();
  std::string answer;
  std::exception_ptr failure;
  try {
    answer = ExecuteWithParams(*object, params, argumentString, ALimits);
  } catch (...) {
    failure = std::current_exception();
  }
  AAnswering.Pid = object->AnsweringPid();
  FProcessList->Release(object);
  if (failure) std::rethrow_exception(failure);
  return answer;
}

void TGateway::AppendJournalLine(std::string ALine) {
  const std::scoped_lock lock(FMessages->Lock);
  auto& lines = FMessages->Lines;
  if (lines.size() > kMaxJournalLines)
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kMaxJournalLines));
  lines.push_back(std::move(ALine));
}

std::string TGateway::ExecuteWithParams(TAppObject& AObject, const TRequestParams& AParams,
                                        const std::string& AArgumentString,
                                        const TAppLimits& ALimits) {
  // A single-shot program gets the reserved arguments first, then the other parameters or
  // the one that names their file.
  gw::common::TStringList arguments =
      ReservedArguments(AParams.Account, AParams.Lang, AParams.Session);
  if (AParams.ArgumentLength() <= kMaxArgumentLength) {
    arguments.insert(arguments.end(), AParams.OtherParams.begin(), AParams.OtherParams.end());
    return gw::common::ReplaceAll(AObject.Execute(AArgumentString, arguments, ALimits), "\r\n",
                                  AParams.ResultSeparator);
  }
  // The file exists only while the request runs, whatever the run does.
  const TParamsFile file(AParams.OtherParams, gw::common::AnsiCodePage());
  WriteLog("AppObject." + std::to_string(AObject.Id()) + ".CreateTemporaryFile " + file.Name());
  arguments.push_back(ParamsFileParameter(file.Name()));
  return gw::common::ReplaceAll(
      AObject.Execute(ParamsFileArgument(file.Name()), arguments, ALimits), "\r\n",
      AParams.ResultSeparator);
}

gw::common::TStringList TGateway::MessagesSnapshot() const {
  if (!FMessages) return {};
  const std::scoped_lock lock(FMessages->Lock);
  return FMessages->Lines;
}

}  // namespace gw::gateway
