// soakSupport: what the soak checks share.
//
// TSoakContext holds the gateway under test (a TGateway started in this process on a
// configuration in a temporary folder), its port and log folder, and the size of the run.
// Exchange sends one raw HTTP request on a new connection and reads the answer to the
// close. TResources is what the process holds that a leak would show: threads,
// descriptors, children and zombies, temporary files and shared-memory blocks. TCheck
// collects the figures and failures of one check and prints them.
#ifndef GW_SOAK_SOAKSUPPORT_H_
#define GW_SOAK_SOAKSUPPORT_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/cuHandles.h"
#include "gateway/unMain.h"

namespace gw::soak {

namespace fs = std::filesystem;
using TMillis = std::chrono::duration<double, std::milli>;

// How much each check does: quick for CI, full for the record.
struct TSoakSize {
  bool Full = false;
  int Clients = 64;
  int Requests = 20000;
  int IdleConnections = 500;
  int LatencySamples = 400;
  int IdleSeconds = 180;  // how long the idle connections are held while others are served
  int FaultRounds = 30;
  int Toggles = 100;
  int Rotations = 1000;
};

struct TSoakContext {
  TSoakSize Size;
  fs::path Folder;      // everything of the run: INI, logs, temporary files
  fs::path TempFolder;  // $TMPDIR of the run
  fs::path LogFolder;
  std::string Account;  // prefix of every account (and so of every block name)
  std::uint16_t Port = 0;
  std::unique_ptr<gw::gateway::TGateway> Gateway;
};

// One answer as a client saw it. Status 0: no answer (Error says why).
struct TAnswer {
  int Status = 0;
  std::string Body;  // bytes as sent (windows-1251; ASCII in the soak)
  std::string Error;
  TMillis Took{0};
};

// Connects to 127.0.0.1:APort; an invalid descriptor when that fails.
gw::common::TUniqueFd Connect(std::uint16_t APort);
// Sends ARequest on a new connection and reads to the close, within ATimeout.
TAnswer Exchange(std::uint16_t APort, const std::string& ARequest,
                 std::chrono::seconds ATimeout = std::chrono::seconds(60));
// Reads an answer to the close on an open connection.
TAnswer ReadAnswer(int AFd, std::chrono::seconds ATimeout);
TAnswer Get(std::uint16_t APort, const std::string& ATarget);
std::string PostRequest(const std::string& ATarget, const std::string& ABody);

struct TResources {
  std::size_t Threads = 0;
  std::size_t Descriptors = 0;
  std::size_t Children = 0;
  std::size_t Zombies = 0;
  std::size_t TempFiles = 0;
  std::size_t Blocks = 0;
  bool operator==(const TResources&) const = default;
  [[nodiscard]] std::string Text() const;
};
TResources TakeResources(const TSoakContext& AContext);
// Ends the waiting standing processes and waits (up to 20 s) until no program runs and
// the server holds no connection or idle thread; then takes the resources.
TResources Quiesce(TSoakContext& AContext);
// Ends the waiting standing processes, then waits (up to 20 s) until the resources are
// back at ABefore; returns what they are at the end.
TResources SettleTo(TSoakContext& AContext, const TResources& ABefore);

// The APercent percentile of ASamples (sorted here).
double Percentile(std::vector<double> ASamples, double APercent);
// "token" values that no two requests of the run share.
std::string NewToken(const std::string& AKind, long ANumber);

// How far each log file of the run reached at one moment.
using TLogMark = std::map<fs::path, std::uintmax_t>;
TLogMark MarkLog(const TSoakContext& AContext);
// The entries written after AMark (all of them without one) that hold AContaining,
// "L;text" each, in file-name order.
std::vector<std::string> LogEntries(const TSoakContext& AContext, const std::string& AContaining,
                                    const TLogMark& AMark = {});
std::size_t CountEntries(const std::vector<std::string>& AEntries, const std::string& ARegex);

// Figures and failures of one check; Print writes them with PASS or FAIL.
class TCheck {
 public:
  explicit TCheck(std::string AName);
  void Figure(const std::string& AText);
  void Fail(const std::string& AText);
  // Fails with AText unless ACondition holds; returns ACondition.
  bool Expect(bool ACondition, const std::string& AText);
  [[nodiscard]] bool Passed() const;
  void Print() const;

 private:
  std::string FName;
  mutable std::mutex FLock;
  std::vector<std::string> FFigures;   // guarded by FLock
  std::vector<std::string> FFailures;  // guarded by FLock
  std::size_t FFailureCount = 0;       // guarded by FLock
  std::chrono::steady_clock::time_point FStart;
};

// One request of the mixed load and what its answer must be.
struct TRequestCase {
  TRequestCase() = default;
  TRequestCase(std::string AKind, std::string ARequest, int AStatus, std::string ABody = {})
      : Kind(std::move(AKind)),
        Request(std::move(ARequest)),
        Status(AStatus),
        Body(std::move(ABody)) {}
  std::string Kind;  // "single", "single-post", "params-file", "standing", ..., "refusal"
  std::string Request;
  int Status = 200;
  std::string Body;    // the whole body, unless Suffix is set
  std::string Prefix;  // with Suffix: the body starts with Prefix and ends with Suffix
  std::string Suffix;
};
// Request ANumber of the mix: single-shot and standing programs (GET and POST, a
// parameters file now and then) and refusals, each with a token of its own to echo.
TRequestCase MixedRequest(const TSoakContext& AContext, long ANumber);
// Empty when AAnswer is what ACase expects, else what is wrong.
std::string Verdict(const TRequestCase& ACase, const TAnswer& AAnswer);

// Sets its flag when it goes: declared after the thread that watches the flag, it stops
// that thread before the thread is joined, also when a check ends by an error.
class TStopOnExit {
 public:
  explicit TStopOnExit(std::atomic<bool>& AStop) : FStop(AStop) {}
  TStopOnExit(const TStopOnExit&) = delete;
  TStopOnExit& operator=(const TStopOnExit&) = delete;
  ~TStopOnExit() { FStop = true; }

 private:
  std::atomic<bool>& FStop;
};

// Runs AWork on AThreads threads at once and joins them.
void RunThreads(int AThreads, const std::function<void(int)>& AWork);

// The checks; each adds its figures and failures to ACheck.
void CheckLoad(TSoakContext& AContext, TCheck& ACheck);
void CheckIdleConnections(TSoakContext& AContext, TCheck& ACheck);
void CheckFaults(TSoakContext& AContext, TCheck& ACheck);
void CheckListenerToggle(TSoakContext& AContext, TCheck& ACheck);
void CheckLogRotation(const TSoakContext& AContext, TCheck& ACheck);

}  // namespace gw::soak

#endif  // GW_SOAK_SOAKSUPPORT_H_
