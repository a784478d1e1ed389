// soakSupport: sockets, resource counts, percentiles, log reading and check reports.
#include "soak/soakSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/common/ProcessStats.h"

namespace gw::soak {

using gw::common::TUniqueFd;
using TClock = std::chrono::steady_clock;

gw::common::TUniqueFd Connect(std::uint16_t APort) {
  TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fd;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(APort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Reset closes the socket, so a failed connect returns only an invalid descriptor, and Exchange
  // reports it as "connect failed".
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.Reset();
  return fd;
}

namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a peer that has closed
// give an error instead of a SIGPIPE that would end the soak process. A return of 0 counts as
// failure so the loop cannot spin.
bool SendAll(int AFd, const std::string& AData) {
  for (std::size_t sent = 0; sent < AData.size();) {
    const ssize_t n = ::send(AFd, AData.data() + sent, AData.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Needs an "HTTP/1.1 " status line and the blank line that ends the head. Anything else is an
// error, and an empty read means the peer closed silently. The body is everything after the blank
// line, because the connection was read to its close.
void ParseAnswer(const std::string& ARaw, TAnswer& AAnswer) {
  const std::size_t headEnd = ARaw.find("\r\n\r\n");
  if (ARaw.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos || ARaw.size() < 12) {
    AAnswer.Error = ARaw.empty() ? "closed without an answer" : "not an HTTP answer";
    return;
  }
  // The status starts at offset 9, right after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
  AAnswer.Status = std::atoi(ARaw.c_str() + 9);
  AAnswer.Body = ARaw.substr(headEnd + 4);
  // A body shorter than its Content-Length was cut on the way.
  const std::string head = ARaw.substr(0, headEnd + 2);
  const std::size_t length = head.find("\r\nContent-Length: ");
  if (length != std::string::npos &&
      std::strtoul(head.c_str() + length + 18, nullptr, 10) != AAnswer.Body.size())
    AAnswer.Error = "body cut short";
}

}  // namespace

// Polls with whatever time is left and appends until recv returns 0 at the peer's close, then
// parses. On the deadline the bytes read so far are dropped and only the timeout error is
// returned.
TAnswer ReadAnswer(int AFd, std::chrono::seconds ATimeout) {
  const auto start = TClock::now();
  const auto deadline = start + ATimeout;
  std::string raw;
  TAnswer answer;
  char buffer[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
    if (left.count() <= 0) {
      answer.Error = "no answer within " + std::to_string(ATimeout.count()) + " s";
      answer.Took = TClock::now() - start;
      return answer;
    }
    pollfd pfd{AFd, POLLIN, 0};
    // A poll that times out or fails (for example when interrupted) goes round again, and the
    // deadline check at the top ends the wait.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(AFd, buffer, sizeof buffer, 0);
    if (n < 0) {
      answer.Error = std::string("receive failed: ") + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  if (answer.Error.empty()) ParseAnswer(raw, answer);
  answer.Took = TClock::now() - start;
  return answer;
}

// Took is set again here so it covers connect and send as well, overriding the figure ReadAnswer
// set.
TAnswer Exchange(std::uint16_t APort, const std::string& ARequest, std::chrono::seconds ATimeout) {
  const auto start = TClock::now();
  TAnswer answer;
  const TUniqueFd fd = Connect(APort);
  if (!fd.Valid()) {
    answer.Error = std::string("connect failed: ") + std::strerror(errno);
  } else if (!SendAll(fd.Get(), ARequest)) {
    answer.Error = std::string("send failed: ") + std::strerror(errno);
  } else {
    answer = ReadAnswer(fd.Get(), ATimeout);
  }
  answer.Took = TClock::now() - start;
  return answer;
}

// The answer is read until the server closes the connection, within Exchange's 60-second default.
TAnswer Get(std::uint16_t APort, const std::string& ATarget) {
  return Exchange(APort, "GET " + ATarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// Content-Length is the byte size of ABody, which ParseAnswer's length check on the reply does not
// depend on.
std::string PostRequest(const std::string& ATarget, const std::string& ABody) {
  return "POST " + ATarget +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(ABody.size()) + "\r\n\r\n" + ABody;
}

// ---- resources ----

namespace {

// The error_code overload keeps a missing or unreadable folder from throwing; such a folder counts
// 0. An empty prefix matches every name.
std::size_t CountEntriesOf(const fs::path& AFolder, const std::string& APrefix = "") {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(AFolder, error))
    if (entry.path().filename().string().starts_with(APrefix)) ++count;
  return count;
}

}  // namespace

std::string TResources::Text() const {
  std::ostringstream text;
  text << "threads " << Threads << ", descriptors " << Descriptors << ", children " << Children
       << ", zombies " << Zombies << ", temporary files " << TempFiles << ", shm blocks " << Blocks;
  return text.str();
}

TResources TakeResources(const TSoakContext& AContext) {
  TResources resources;
  resources.Threads = CountEntriesOf("/proc/self/task");
  // The directory's own descriptor is counted every time alike.
  resources.Descriptors = CountEntriesOf("/proc/self/fd");
  const pid_t self = ::getpid();
  // Children are the processes whose parent is this one; state "Z" marks those not yet reaped.
  for (const auto& process : gw::common::testing::ProcessStats()) {
    if (process.Ppid != self) continue;
    ++resources.Children;
    if (process.State == "Z") ++resources.Zombies;
  }
  resources.TempFiles = CountEntriesOf(AContext.TempFolder);
  // Shared-memory blocks are told apart from those of other runs by the run's account prefix.
  resources.Blocks = CountEntriesOf("/dev/shm", AContext.Account);
  return resources;
}

// Samples every 100 ms and stops once two samples in a row are equal and the gateway holds no
// program, connection or extra server thread. After 20 s the last sample is returned even if not
// quiet, so the caller's comparison shows the leak.
TResources Quiesce(TSoakContext& AContext) {
  auto& gateway = *AContext.Gateway;
  if (auto* list = gateway.ProcessList()) list->TerminateAllWaiting();
  const auto deadline = TClock::now() + std::chrono::seconds(20);
  TResources last = TakeResources(AContext);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const TResources now = TakeResources(AContext);
    // Only the listener is left, and nothing moved in between.
    const bool quiet = now == last && now.Children == 0 &&
                       gateway.HTTPServer().ContextCount() == 0 &&
                       gateway.HTTPServer().ThreadCount() <= 1 &&
                       (gateway.ProcessList() == nullptr || gateway.ProcessList()->Count() == 0);
    if (quiet || TClock::now() > deadline) return now;
    last = now;
  }
}

TResources SettleTo(TSoakContext& AContext, const TResources& ABefore) {
  // Unlike Quiesce, this tolerates a context without a gateway.
  if (auto* list = AContext.Gateway ? AContext.Gateway->ProcessList() : nullptr)
    list->TerminateAllWaiting();
  const auto deadline = TClock::now() + std::chrono::seconds(20);
  TResources now = TakeResources(AContext);
  while (!(now == ABefore) && TClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = TakeResources(AContext);
  }
  return now;
}

// ---- figures ----

double Percentile(std::vector<double> ASamples, double APercent) {
  if (ASamples.empty()) return 0;
  std::sort(ASamples.begin(), ASamples.end());
  // Rounds to the nearest rank. With 5 samples, 90 gives 0.9*4+0.5=4.1, so rank 4 (the largest),
  // and 50 gives 2.5, so rank 2 (the median). The min below clamps percents above 100.
  const auto rank = static_cast<std::size_t>(APercent / 100.0 * (ASamples.size() - 1) + 0.5);
  return ASamples[std::min(rank, ASamples.size() - 1)];
}

std::string NewToken(const std::string& AKind, long ANumber) {
  // Fixed at the first call to the process id, so tokens differ between runs and, by number,
  // within one. ("t", 7) with pid 1234 gives "t1234x7".
  static const long kRun = static_cast<long>(::getpid());
  return AKind + std::to_string(kRun) + "x" + std::to_string(ANumber);
}

// Without the folder the error_code gives an empty mark, and LogEntries then reads every file from
// its start.
TLogMark MarkLog(const TSoakContext& AContext) {
  TLogMark mark;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(AContext.LogFolder, error))
    mark[entry.path()] = entry.file_size();
  return mark;
}

std::vector<std::string> LogEntries(const TSoakContext& AContext, const std::string& AContaining,
                                    const TLogMark& AMark) {
  const TLogMark now = MarkLog(AContext);
  std::vector<std::string> entries;
  for (const auto& [file, size] : now) {
    const auto before = AMark.find(file);
    const std::uintmax_t from = before == AMark.end() ? 0 : before->second;
    // Files that have not grown since the mark, or have shrunk, are skipped. Files new since the
    // mark start at offset 0.
    if (from >= size) continue;
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    for (std::string line; std::getline(in, line);) {
      // Log lines end in CRLF; getline leaves the CR behind.
      if (line.ends_with('\r')) line.pop_back();
      // yyyy.mm.dd;hh:nn:ss.zzz;L;text
      if (line.size() > 24 && line.find(AContaining, 24) != std::string::npos)
        entries.push_back(line.substr(24));
    }
  }
  return entries;
}

std::size_t CountEntries(const std::vector<std::string>& AEntries, const std::string& ARegex) {
  // regex_match requires the whole entry to match the pattern, not just a part of it.
  const std::regex pattern(ARegex);
  return static_cast<std::size_t>(std::count_if(
      AEntries.begin(), AEntries.end(),
      [&pattern](const std::string& AEntry) { return std::regex_match(AEntry, pattern); }));
}

TCheck::TCheck(std::string AName) : FName(std::move(AName)), FStart(TClock::now()) {
  std::printf("== %s\n", FName.c_str());
  std::fflush(stdout);
}

void TCheck::Figure(const std::string& AText) {
  const std::scoped_lock lock(FLock);
  FFigures.push_back(AText);
  std::printf("   %s\n", AText.c_str());
  std::fflush(stdout);
}

void TCheck::Fail(const std::string& AText) {
  const std::scoped_lock lock(FLock);
  // The first few tell the story; the count tells the rest.
  if (++FFailureCount <= 10) FFailures.push_back(AText);
}

bool TCheck::Expect(bool ACondition, const std::string& AText) {
  if (!ACondition) Fail(AText);
  return ACondition;
}

bool TCheck::Passed() const {
  const std::scoped_lock lock(FLock);
  return FFailureCount == 0;
}

void TCheck::Print() const {
  const std::scoped_lock lock(FLock);
  for (const std::string& failure : FFailures) std::printf("   failure: %s\n", failure.c_str());
  // With 13 failures, ten are printed, then "... 13 failures in all".
  if (FFailureCount > FFailures.size()) std::printf("   ... %zu failures in all\n", FFailureCount);
  const double seconds = std::chrono::duration<double>(TClock::now() - FStart).count();
  std::printf("%s %s (%.1f s)\n", FFailureCount == 0 ? "PASS" : "FAIL", FName.c_str(), seconds);
  std::fflush(stdout);
}

void RunThreads(int AThreads, const std::function<void(int)>& AWork) {
  std::vector<std::jthread> threads;
  threads.reserve(static_cast<std::size_t>(AThreads));
  // The jthreads join in their destructors when the vector goes out of scope, so this returns only
  // after every worker, numbered 0 to AThreads-1, has finished.
  for (int i = 0; i < AThreads; ++i) threads.emplace_back(AWork, i);
}

}  // namespace gw::soak
