// End-to-end tests of the gateway: real sockets, the sample programs, the INI file.
#include "gateway/unMain.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "common/cuCodePage.h"
#include "common/cuHandles.h"
#include "common/cuLog.h"
#include "common/cuUtils.h"
#include "common/desktop/cuLocalization.h"

namespace gw::gateway {
namespace {

namespace fs = std::filesystem;
using gw::common::TStringList;

// A path given to the gateway relative to its program folder (the test program's folder).
std::string RelativeToAppFolder(const fs::path& AAbsolute) {
  // Counts one "../" for each '/' after the leading one, so with a program folder of "/opt/gw/"
  // the part "opt/gw/" gives "../../", and "/tmp/x.ini" becomes "../../tmp/x.ini", which leads
  // back to the root and down again.
  std::string folder = gw::common::GetAppFolder();
  std::string up;
  for (const char c : folder.substr(1))
    if (c == '/') up += "../";
  return up + AAbsolute.string().substr(1);
}

// One parsed reply; Raw always holds every byte received, and the other fields stay empty when no
// blank line ending the head was found.
struct THttpAnswer {
  std::string StatusLine;
  std::string Headers;  // the header lines, each ended by CR LF
  std::string Body;     // the bytes as sent (windows-1251)
  std::string Text;     // the body decoded from windows-1251
  std::string Raw;
};

// Opens a fresh loopback connection for each request and reads until the server closes it, so the
// whole answer is known only once the peer ends the connection.
THttpAnswer SendRaw(std::uint16_t APort, const std::string& ARequest) {
  gw::common::TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(APort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect failed");
  // send may accept only part of the buffer, so the loop resends the rest; MSG_NOSIGNAL turns a
  // closed peer into an error return instead of a SIGPIPE that would kill the test program.
  for (std::size_t sent = 0; sent < ARequest.size();) {
    const ssize_t n =
        ::send(fd.Get(), ARequest.data() + sent, ARequest.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
  THttpAnswer answer;
  char buffer[4096];
  // Reading stops on an orderly close (0) or on an error (-1); an error leaves whatever arrived so
  // far in Raw without a report.
  for (ssize_t n; (n = ::recv(fd.Get(), buffer, sizeof buffer, 0)) > 0;)
    answer.Raw.append(buffer, static_cast<std::size_t>(n));
  const std::size_t lineEnd = answer.Raw.find("\r\n");
  const std::size_t headEnd = answer.Raw.find("\r\n\r\n");
  // Without both the first CR LF and the blank line, only Raw is filled, so checks on StatusLine
  // or Body then see empty strings.
  if (lineEnd == std::string::npos || headEnd == std::string::npos) return answer;
  answer.StatusLine = answer.Raw.substr(0, lineEnd);
  // Keeps the CR LF of the last header line; for "HTTP/1.1 200 X\r\nA: b\r\n\r\n" lineEnd is 14
  // and headEnd is 20, so Headers is the 6 bytes "A: b\r\n" and the body starts at 24.
  answer.Headers = answer.Raw.substr(lineEnd + 2, headEnd + 2 - (lineEnd + 2));
  answer.Body = answer.Raw.substr(headEnd + 4);
  // Text is the decoded copy used where the tests compare non-ASCII output; Body keeps the raw
  // code-page bytes.
  answer.Text = gw::common::CodePageToUtf8(answer.Body, 1251);
  return answer;
}

// Children of this process (running, or ended and not yet reaped).
int ChildCount() {
  int count = 0;
  // Non-process entries in /proc have no stat file, so getline fails for them and they are
  // skipped.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold blanks, so read after the last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    int ppid = 0;
    // After the name come the state letter and then the parent pid, so both are read in that
    // order.
    rest >> state >> ppid;
    if (ppid == ::getpid()) ++count;
  }
  return count;
}

// The standing programs end by themselves once told to, and the reaper collects them.
bool WaitForNoChildren() {
  // Polls up to 500 times with 10 ms pauses, so it gives up after roughly five seconds plus the
  // time of the /proc scans.
  for (int i = 0; i < 500; ++i) {
    if (ChildCount() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Fixture that gives each test its own temporary folder and one gateway, started from an INI
// written into that folder and reached over loopback on the port it reports.
class GatewayTest : public testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep the folders of concurrent runs and of different tests apart;
    // remove_all first clears what a crashed earlier run left.
    FFolder =
        fs::temp_directory_path() / ("porvane_gw_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FFolder);
    fs::create_directories(FFolder);
    gw::common::Localization().SetActiveLanguage(1033);
  }
  void TearDown() override {
    // The gateway is released before the major log is destroyed and the folder, which may hold the
    // log file, is deleted.
    FGateway.reset();
    gw::common::TLog::DestroyMajor();
    fs::remove_all(FFolder);
  }

  // The standard configuration: the sample programs, port 0 (the system picks one).
  std::string Ini(const std::string& ASettings = "Log=0\nAnsiCodePage=65001\n") {
    // Any ASettings replaces the default pair, so a caller that still wants code page 65001 must
    // repeat it; without it the gateway reports 1251, as HexPortAndLogPath checks. app_echo is
    // single-shot, the other two are standing.
    return "[Settings]\nPort=0\n" + ASettings +
           "\n[app_echo]\nPath=" + RelativeToAppFolder(PORVANE_ECHO_SINGLE) +
           "\n[app_secho]\nPath=" + RelativeToAppFolder(PORVANE_ECHO_STANDING) +
           "\nStanding=1\n[app_pyecho]\nPath=" + RelativeToAppFolder(PORVANE_ECHO_STANDING_PY) +
           "\nStanding=1\n";
  }
  fs::path WriteIni(const std::string& AContent) {
    const fs::path path = FFolder / "porvane.ini";
    // Binary mode keeps the "\n" endings as written; every call overwrites the same porvane.ini.
    std::ofstream(path, std::ios::binary) << AContent;
    return path;
  }
  void Start(const std::string& AIni) {
    const fs::path ini = WriteIni(AIni);
    // The path is handed over relative to the program folder because, as ConfigurationFileChoice
    // shows, an absolute argument is appended to that folder too and then names no file.
    FGateway = std::make_unique<TGateway>();
    FGateway->Start({RelativeToAppFolder(ini)});
    // With Port=0 the system chooses the port, so the real one must be read back before any
    // request.
    FPort = FGateway->ListeningPort();
  }
  THttpAnswer Get(const std::string& ATarget) {
    return SendRaw(FPort, "GET " + ATarget + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  }
  THttpAnswer Post(const std::string& ATarget, const std::string& ABody) {
    // Content-Length is the byte count of ABody, which callers pass already URL-encoded.
    return SendRaw(FPort, "POST " + ATarget +
                              " HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                              "application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(ABody.size()) + "\r\n\r\n" + ABody);
  }

  // Per-test folder holding the INI and, when configured, the logs.
  fs::path FFolder;
  std::unique_ptr<TGateway> FGateway;
  // Stays 0 until Start has run.
  std::uint16_t FPort = 0;
};

TEST_F(GatewayTest, AnswerBytesAreExact) {
  Start(Ini());
  // The query carries UTF-8 bytes percent-encoded; the expected body holds the same text as
  // windows-1251 bytes, so the gateway must re-encode parameters before the program sees them.
  const THttpAnswer answer = Get("/echo?a=%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82");
  const std::string body = "db=|lang=|session=|a=\xCF\xF0\xE8\xE2\xE5\xF2|";
  // Fixes the order and exact spelling of every header; only the Date value varies, matched in the
  // fixed-width GMT format.
  const std::regex expected(
      "HTTP/1\\.1 200 Processed\r\n"
      "Connection: close\r\n"
      "Content-Type: text/plain; charset=windows-1251\r\n"
      "Content-Length: " +
      std::to_string(body.size()) +
      "\r\n"
      "Cache-control: no-cache\r\n"
      "Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"
      "Access-Control-Allow-Origin: \\*\r\n"
      "\r\n");
  // Everything before the body is the status line plus headers, so it is cut off by the body's
  // length and matched whole.
  EXPECT_TRUE(
      std::regex_match(answer.Raw.substr(0, answer.Raw.size() - answer.Body.size()), expected))
      << answer.Raw;
  EXPECT_EQ(body, answer.Body);
}

TEST_F(GatewayTest, Refusals) {
  // app_calc has no Path and the section "app_/calc" can never be reached by a target, so both
  // count as not allowed.
  Start(Ini() + "[app_calc]\nStanding=1\n[app_/calc]\nPath=x\n");
  const struct {
    const char* Request;
    const char* Body;
  } kCases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "Empty app"},
      {"GET /?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", "Empty app"},
      {"GET /calc?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", "This app is not allowed: calc"},
      {"GET /my%20app HTTP/1.1\r\nHost: x\r\n\r\n", "This app is not allowed: my%20app"},
      {"POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "This app is not allowed: nothing"},
  };
  // Refusals still come back with 200 and with the CORS header, unlike the 500 errors checked
  // later.
  for (const auto& c : kCases) {
    const THttpAnswer answer = SendRaw(FPort, c.Request);
    EXPECT_EQ("HTTP/1.1 200 Processed", answer.StatusLine) << c.Request;
    EXPECT_EQ(c.Body, answer.Body) << c.Request;
    EXPECT_NE(std::string::npos, answer.Headers.find("Access-Control-Allow-Origin: *\r\n"));
  }
  // HEAD is refused with the same status; the engine sends no body for it.
  const THttpAnswer head = SendRaw(FPort, "HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ("HTTP/1.1 200 Processed", head.StatusLine);
  // The length header is sent although no body follows.
  EXPECT_NE(std::string::npos, head.Headers.find("Content-Length: 36\r\n")) << head.Raw;
  EXPECT_EQ("", head.Body);
}

TEST_F(GatewayTest, SectionNamesIgnoreCaseAndOnlyTheFirstSlashGoes) {
  Start(Ini());
  // Section lookup ignores case, so "/ECHO" finds app_echo.
  EXPECT_EQ("db=|lang=|session=|", Get("/ECHO").Body);
  // "//echo" looks up the section "app_/echo", which does not exist.
  EXPECT_EQ("This app is not allowed: /echo", Get("//echo").Body);
}

// Per the table: db, lang and session always lead even when absent; the separator defaults to '|',
// "{BR}" makes CR LF, "" or "null" removes it; "undefined" and "null" count as empty; "{QUOTE}"
// makes a double quote; "DB" is an ordinary field; the last duplicate wins; a value repeating
// "name=" loses one copy.
TEST_F(GatewayTest, ReservedParameters) {
  Start(Ini());
  const struct {
    const char* Target;
    const char* Body;
  } kCases[] = {
      {"/echo?db=main&lang=ru&session=s1&a=1", "db=main|lang=ru|session=s1|a=1|"},
      {"/echo?a=1&resultseparator={BR}", "db=\r\nlang=\r\nsession=\r\na=1\r\n"},
      {"/echo?a=1&resultseparator=", "db=lang=session=a=1"},
      {"/echo?a=1&resultseparator=null", "db=lang=session=a=1"},
      {"/echo?resultseparator=;&a=1", "db=;lang=;session=;a=1;"},
      {"/echo?db=undefined&lang=null", "db=|lang=|session=|"},
      {"/echo?session={QUOTE}x{QUOTE}", "db=|lang=|session=\"x\"|"},
      {"/echo?DB=main", "db=|lang=|session=|DB=main|"},
      {"/echo?db=a&db=b", "db=b|lang=|session=|"},
      {"/echo?db=db=main&a=a=a=1", "db=main|lang=|session=|a=a=1|"},
      {"/echo?n=%D0%98", "db=|lang=|session=|n=И|"},
      {"/echo?q=%22a%20b%22&p=C:%5Cdir%5C", "db=|lang=|session=|q=\"a b\"|p=C:\\dir\\|"},
  };
  // Compared as decoded Text because one case expects a Cyrillic letter.
  for (const auto& c : kCases) EXPECT_EQ(c.Body, Get(c.Target).Text) << c.Target;
}

TEST_F(GatewayTest, FormFieldsComeBeforeQueryFields) {
  Start(Ini());
  // A db sent in the form still fills the reserved slot, and form fields are printed before query
  // fields.
  EXPECT_EQ("db=acc|lang=|session=|f=1|q=2|", Post("/echo?q=2", "f=1&db=acc").Body);
}

TEST_F(GatewayTest, LongArgumentStringsTravelThroughAParametersFile) {
  Start(Ini());
  // One parameter of n characters counts n + 3.
  const std::string exact(1997, 'x');  // 2000: on the command line
  const std::string over(1998, 'y');   // 2001: through a file
  const std::string shortBody = Get("/echo?" + exact).Body;
  EXPECT_EQ("db=|lang=|session=|" + exact + "|", shortBody);

  const std::string fileBody = Get("/echo?" + over).Body;
  // The sample prints the parameter naming the file, then the file's lines, which shows
  // that the file exists while the program runs; it is gone after the request.
  const std::regex fileArg(
      "db=\\|lang=\\|session=\\|CommandLineParamsFile=(/.*/"
      "Halvern\\d{1,3}[0-9A-F]{6}\\.params)\\|" +
      over + "\\|");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(fileBody, match, fileArg)) << fileBody.substr(0, 200);
  // The parameters file must be deleted once the request has finished.
  EXPECT_FALSE(fs::exists(match[1].str()));
}

TEST_F(GatewayTest, StandingProcessesAreReusedByTheirKey) {
  Start(Ini());
  const std::string first = Get("/secho?db=main&a=1").Body;
  EXPECT_EQ("a=1", first);
  // Standing processes are keyed by the db value, so the second "main" request must reuse this
  // one, same Id and a query count of 2.
  ASSERT_EQ(1u, FGateway->ProcessList()->Objects().size());
  const int id = FGateway->ProcessList()->Objects()[0]->Id();
  EXPECT_EQ("b=2", Get("/secho?db=main&b=2").Body);
  ASSERT_EQ(1u, FGateway->ProcessList()->Objects().size());
  EXPECT_EQ(id, FGateway->ProcessList()->Objects()[0]->Id());
  EXPECT_EQ(2, FGateway->ProcessList()->Objects()[0]->TotalQueryCount());
  // Another account gets its own process; no account is served single-shot.
  EXPECT_EQ("c=3", Get("/secho?db=other&c=3").Body);
  EXPECT_EQ(2u, FGateway->ProcessList()->Objects().size());
  // Without db the standing application runs single-shot, so no third process appears.
  Get("/secho?d=4");
  EXPECT_EQ(2u, FGateway->ProcessList()->Objects().size());
}

TEST_F(GatewayTest, BusyStandingProcessGetsASecondOne) {
  Start(Ini());
  // The sample holds the first request for 1.5 s, keeping its process busy.
  auto slow = std::async(std::launch::async, [&] { return Get("/secho?db=main&sleep=1500").Body; });
  // Wait until the first request executes, then send a second one with the same key.
  for (int i = 0; i < 200; ++i) {
    const auto objects = FGateway->ProcessList()->Objects();
    if (!objects.empty() && objects[0]->Executing() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ("b=2", Get("/secho?db=main&b=2").Body);
  EXPECT_EQ("sleep=1500", slow.get());
  // The busy process could not serve "b=2", so a second process with the same key was made and
  // both stay listed.
  EXPECT_EQ(2u, FGateway->ProcessList()->Objects().size());
}

TEST_F(GatewayTest, TerminateAnswerEndsTheProcess) {
  Start(Ini());
  Get("/secho?db=main&a=1");
  EXPECT_EQ(1u, FGateway->ProcessList()->Objects().size());
  // The sample's answer to terminate=1 makes the gateway end and unlist the process in the same
  // request.
  EXPECT_EQ("terminate=1", Get("/secho?db=main&terminate=1").Body);
  EXPECT_EQ(0u, FGateway->ProcessList()->Objects().size());
}

TEST_F(GatewayTest, WorkModeOneServesStandingApplicationsSingleShot) {
  Start(Ini());
  // Mode 1 makes even standing sections run once per request; the final check shows no process
  // remains listed.
  FGateway->SetWorkMode(1);
  // The sample, started without a block, answers once on standard output.
  EXPECT_EQ("a=1", Get("/secho?db=main&a=1").Body);
  EXPECT_EQ("b=2", Get("/pyecho?db=main&b=2").Body);
  // The samples learn the code page (65001 here) from the environment the gateway set, so
  // their output reads back intact.
  EXPECT_EQ("a=Ж", Get("/secho?db=main&a=%D0%96").Text);
  EXPECT_EQ("a=Ж", Get("/pyecho?db=main&a=%D0%96").Text);
  EXPECT_EQ(0u, FGateway->ProcessList()->Objects().size());
}

TEST_F(GatewayTest, PythonStandingSampleAnswers) {
  Start(Ini());
  EXPECT_EQ("a=Ж", Get("/pyecho?db=main&a=%D0%96").Text);
  EXPECT_EQ("b=2", Get("/pyecho?db=main&b=2").Body);
  EXPECT_EQ(1u, FGateway->ProcessList()->Objects().size());
}

// The '|' in the configured path triggers a dispatch error.
TEST_F(GatewayTest, DispatchErrorGives500WithoutTheCorsHeader) {
  Start(Ini() + "[app_bad]\nPath=apps/a|b\n");
  const THttpAnswer answer = Get("/bad?x=1");
  EXPECT_EQ("HTTP/1.1 500 Internal Server Error", answer.StatusLine);
  EXPECT_EQ("Invalid characters in path", answer.Body);
  // Unlike refusals, 500 answers carry no CORS header.
  EXPECT_EQ(std::string::npos, answer.Headers.find("Access-Control-Allow-Origin"));
  // The encoded value decodes to a character the parameter check rejects.
  const THttpAnswer nul = Get("/echo?a=%2500");
  EXPECT_EQ("HTTP/1.1 500 Internal Server Error", nul.StatusLine);
  EXPECT_EQ("Invalid characters in parameters", nul.Body);
}

TEST_F(GatewayTest, MissingProgram) {
  const std::string missing = (FFolder / "no_such_program").string();
  Start(Ini() + "[app_gone]\nPath=" + RelativeToAppFolder(missing) + "\nStanding=1\n");
  // Single-shot: the capture fails and the answer is empty.
  const THttpAnswer single = Get("/gone?a=1");
  EXPECT_EQ("HTTP/1.1 200 Processed", single.StatusLine);
  EXPECT_EQ("", single.Body);
  // Standing: the launch fails with the launcher's error; nothing stays listed.
  const THttpAnswer standing = Get("/gone?db=main&a=1");
  EXPECT_EQ("HTTP/1.1 500 Internal Server Error", standing.StatusLine);
  EXPECT_EQ("File not found: " + missing, standing.Body);
  EXPECT_EQ(0u, FGateway->ProcessList()->Objects().size());
  // Both failed requests still count in the journal.
  EXPECT_EQ(2u, FGateway->MessagesSnapshot().size());  // the journal keeps both requests
}

TEST_F(GatewayTest, CrashedStandingProgramIsReplaced) {
  Start(Ini());
  EXPECT_EQ("a=1", Get("/secho?db=main&a=1").Body);
  const int first = FGateway->ProcessList()->Objects().at(0)->Id();
  // The sample exits without answering, as a crash would.
  const THttpAnswer crash = Get("/secho?db=main&exit=1");
  EXPECT_EQ("HTTP/1.1 500 Internal Server Error", crash.StatusLine);
  EXPECT_EQ("The application process ended without an answer", crash.Body);
  EXPECT_EQ(0u, FGateway->ProcessList()->Objects().size());
  EXPECT_EQ("b=2", Get("/secho?db=main&b=2").Body);
  ASSERT_EQ(1u, FGateway->ProcessList()->Objects().size());
  // The next request with the same key launches a new process, seen by its different Id.
  EXPECT_NE(first, FGateway->ProcessList()->Objects()[0]->Id());
}

TEST_F(GatewayTest, ConcurrentClientsGetTheirOwnAnswers) {
  Start(Ini());
  std::vector<std::future<std::pair<std::string, std::string>>> answers;
  // i % 3 picks the program and i % 2 the key: i = 3 asks echo with db=k1 and expects
  // "db=k1|lang=|session=|x=v3|"; i = 4 asks secho with db=k1 and expects just "x=v4".
  for (int i = 0; i < 24; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] {
      const std::string value = "v" + std::to_string(i);
      const char* app = i % 3 == 0 ? "echo" : (i % 3 == 1 ? "secho" : "pyecho");
      const std::string target =
          std::string("/") + app + "?db=k" + std::to_string(i % 2) + "&x=" + value;
      const std::string expected =
          i % 3 == 0 ? "db=k" + std::to_string(i % 2) + "|lang=|session=|x=" + value + "|"
                     : "x=" + value;
      return std::make_pair(expected, Get(target).Body);
    }));
  }
  for (auto& a : answers) {
    const auto [expected, body] = a.get();
    EXPECT_EQ(expected, body);
  }
  // The journal holds at most 21 lines however many requests arrive.
  EXPECT_LE(FGateway->MessagesSnapshot().size(), 21u);
  // Every request has finished, so no listed process may still count an active query; single-shot
  // objects are gone, leaving only standing ones.
  for (const auto& object : FGateway->ProcessList()->Objects()) {
    EXPECT_EQ(0, object->ActiveQueryCount());
    EXPECT_TRUE(object->Standing());
  }
  // After a close nothing is left: no block name, no process.
  FGateway->ProcessList()->TerminateAllWaiting();
  FGateway->Stop();
  for (const auto& entry : fs::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename().string();
    // The test expects the shared-memory names of these processes to start with their key and '_',
    // so none may remain.
    EXPECT_FALSE(name.starts_with("k0_") || name.starts_with("k1_")) << name;
  }
  EXPECT_TRUE(WaitForNoChildren()) << "a program of the gateway is still running";
}

TEST_F(GatewayTest, JournalKeepsTheLatest21Lines) {
  Start(Ini());
  // 23 requests into a journal of 21 lines drop n=0 and n=1, leaving n=2 first and n=22 last.
  for (int i = 0; i < 23; ++i) Get("/echo?n=" + std::to_string(i));
  const TStringList journal = FGateway->MessagesSnapshot();
  ASSERT_EQ(21u, journal.size());
  EXPECT_NE(std::string::npos, journal.front().find(" echo_single \"n=2\" "));
  EXPECT_NE(std::string::npos, journal.back().find(" echo_single \"n=22\" "));
}

// Start-up.

TEST_F(GatewayTest, HexPortAndLogPath) {
  // Port=0x0 checks that the port is read as hexadecimal as well.
  const fs::path logs = FFolder / "logs";
  const std::string ini = "[Settings]\nPort=0x0\nLogPath=" + RelativeToAppFolder(logs) + "\n";
  Start(ini);
  EXPECT_TRUE(FGateway->HTTPServer().Active());
  ASSERT_TRUE(fs::is_directory(logs));
  ASSERT_NE(nullptr, gw::common::TLog::MajorLog());
  const std::string logName = gw::common::TLog::MajorLog()->FileName();
  // The log file must sit directly in the LogPath folder, which the gateway creates.
  EXPECT_EQ(logs.string() + "/", logName.substr(0, logs.string().size() + 1));
  EXPECT_TRUE(
      std::regex_match(logName.substr(logs.string().size() + 1), std::regex("\\d{8}_\\d{9}\\.txt")))
      << logName;
  std::ifstream file(logName, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(file), {}};
  EXPECT_NE(std::string::npos, content.find(";I;MainForm.FormCreate.Begin\r\n"));
  // Without AnsiCodePage in the INI the log reports 1251.
  EXPECT_NE(std::string::npos, content.find(";I;Port 0\r\n"));
  EXPECT_NE(std::string::npos, content.find(";I;AnsiCodePage 1251\r\n"));
  EXPECT_NE(std::string::npos, content.find(";I;MainForm.FormCreate.End\r\n"));
  // The caption shows the configured port value, not the bound one.
  EXPECT_EQ("Porvane порт 0", FGateway->Caption());
}

// The entries of the major log after the date and time: "I;text" per line.
std::vector<std::string> LogEntries() {
  // Reads the whole major log again on each call, so callers that poll see lines written since.
  std::ifstream file(gw::common::TLog::MajorLog()->FileName(), std::ios::binary);
  std::vector<std::string> entries;
  for (std::string line; std::getline(file, line);) {
    if (line.ends_with('\r')) line.pop_back();
    // yyyy.mm.dd;hh:nn:ss.zzz;L;text
    if (line.size() > 24) entries.push_back(line.substr(24));
  }
  return entries;
}

TEST_F(GatewayTest, RequestIsLoggedStepByStep) {
  // AnsiCodePage is repeated because passing settings replaces the default pair.
  Start(Ini("LogPath=" + RelativeToAppFolder(FFolder / "logs") + "\nAnsiCodePage=65001\n"));
  Get("/echo?a=1");
  std::vector<std::string> entries = LogEntries();
  const auto begin = std::find(entries.begin(), entries.end(), "I;HTTPServerCommandGet.Begin");
  ASSERT_NE(entries.end(), begin);
  // Lines written during start-up come before this point and are discarded.
  entries.erase(entries.begin(), begin);
  // The object's identifier is whatever the process has reached; read it from its line.
  const auto create = std::find_if(entries.begin(), entries.end(), [](const std::string& e) {
    return e.starts_with("I;AppObject.") && e.ends_with(".Create echo_single ");
  });
  ASSERT_NE(entries.end(), create);
  // Skips the "I;" and keeps "AppObject.<id>", reused to build the expected lines.
  const std::string object = create->substr(2, create->find(".Create") - 2);
  const std::vector<std::string> expected = {
      "I;HTTPServerCommandGet.Begin",
      "I;URI /echo",
      "I;UnparsedParams a=1",
      "I;app echo",
      "I;AppPath " + gw::common::NormalizePath(gw::common::GetAppFolder() +
                                               RelativeToAppFolder(PORVANE_ECHO_SINGLE)),
      "I;Account ",
      "I;Lang ",
      "I;Session ",
      "I;Params \"a=1\" ",
      "I;" + object + ".Create echo_single ",
      "I;" + object + ".ExecuteSingle echo_single \"a=1\" ",
      "I;ReadBuffers",
      "I;WaitForSingleObject",
      "I;CloseHandles",
      "I;CaptureConsoleOutput OK",
      "I;" + object + ".DeleteByRequest",
      "I;" + object + ".Destroy",
      "I;HTTPServerCommandGet.End",
  };
  // Lines after the expected sequence are ignored; if fewer were written the comparison fails.
  entries.resize(std::min(entries.size(), expected.size()));
  EXPECT_EQ(expected, entries);
}

TEST_F(GatewayTest, ConnectionErrorsAreLogged) {
  // No Log=0 here, so with LogPath set the major log records the connection error.
  Start(Ini("LogPath=" + RelativeToAppFolder(FFolder / "logs") + "\n"));
  {
    // A client that connects and goes away without a request.
    gw::common::TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(FPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket closes at the end of this block without sending anything.
    ASSERT_EQ(0, ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
  }
  const std::string expected =
      "E;HTTPServerException: EIdConnClosedGracefully Connection Closed Gracefully.";
  bool found = false;
  // The server logs asynchronously, so the log is reread up to 200 times at 10 ms intervals.
  for (int i = 0; i < 200 && !found; ++i) {
    const auto entries = LogEntries();
    found = std::find(entries.begin(), entries.end(), expected) != entries.end();
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(found);
}

TEST_F(GatewayTest, EmptyAnswerHasNoBody) {
  Start(Ini());
  // The sample answers with zero bytes; the reply must still state a length of 0.
  const THttpAnswer answer = Get("/secho?db=main&bytes=0");
  EXPECT_EQ("HTTP/1.1 200 Processed", answer.StatusLine);
  EXPECT_NE(std::string::npos, answer.Headers.find("Content-Length: 0\r\n")) << answer.Raw;
  EXPECT_EQ("", answer.Body);
}

// A moment ASeconds (whole seconds) after AFrom.
gw::common::TDateTime SecondsAfter(gw::common::TDateTime AFrom, int ASeconds) {
  // TDateTime counts days, so seconds are divided by 86400; 35 seconds add about 0.000405.
  return AFrom + ASeconds / 86400.0;
}

TEST_F(GatewayTest, AutomaticTerminationByIdleTimeAndAge) {
  Start(Ini("LogPath=" + RelativeToAppFolder(FFolder / "logs") + "\nAnsiCodePage=65001\n"));
  Get("/secho?db=idle&a=1");
  const TAppObjectPtr object = FGateway->ProcessList()->Objects().at(0);
  const auto finished = object->ExecutingFinishDateTime();
  const std::string prefix = "I;AppObject." + std::to_string(object->Id());

  // The settings read as idle rule on, 35 s idle, age rule off, 300 s age, as the cases below use
  // them.
  TAutoTerminateSettings idle{true, 35, false, 300};
  // 34 seconds after the last answer is one second short of the limit, so the process stays.
  FGateway->ProcessList()->AutoTerminate(idle, SecondsAfter(finished, 34));
  EXPECT_EQ(1u, FGateway->ProcessList()->Objects().size());
  FGateway->ProcessList()->AutoTerminate({false, 35, false, 300}, SecondsAfter(finished, 1000));
  EXPECT_EQ(1u, FGateway->ProcessList()->Objects().size());  // both rules off: nothing
  const std::int32_t count = FGateway->ProcessList()->ChangeCount();
  // At exactly 35 seconds the idle rule ends it: the limit counts as reached when equal.
  FGateway->ProcessList()->AutoTerminate(idle, SecondsAfter(finished, 35));
  EXPECT_EQ(0u, FGateway->ProcessList()->Objects().size());
  // One removal raises the list's change counter by exactly one.
  EXPECT_EQ(count + 1, FGateway->ProcessList()->ChangeCount());
  EXPECT_TRUE(object->Terminating());
  const auto entries = LogEntries();
  const auto line = std::find(entries.begin(), entries.end(), prefix + ".DeleteByDelay");
  ASSERT_NE(entries.end(), line);
  ASSERT_LT(line + 1, entries.end());
  // The log must show the delay-based deletion directly followed by the termination.
  EXPECT_EQ(prefix + ".Terminating", *(line + 1));

  // Rule 2 judges the launch time, also right after an answer.
  Get("/secho?db=age&a=1");
  const TAppObjectPtr second = FGateway->ProcessList()->Objects().at(0);
  const TAutoTerminateSettings age{false, 35, true, 300};
  // The age rule measures from the launch time: 299 s keeps the process and 300 s ends it, even
  // just after an answer.
  FGateway->ProcessList()->AutoTerminate(age, SecondsAfter(second->StartDateTime(), 299));
  EXPECT_EQ(1u, FGateway->ProcessList()->Objects().size());
  FGateway->ProcessList()->AutoTerminate(age, SecondsAfter(second->StartDateTime(), 300));
  EXPECT_EQ(0u, FGateway->ProcessList()->Objects().size());
}

TEST_F(GatewayTest, ExecutingProcessesSurviveEveryTermination) {
  Start(Ini());
  Get("/secho?db=main&a=1");
  const TAppObjectPtr object = FGateway->ProcessList()->Objects().at(0);
  // The 800 ms request keeps the process executing while every termination path is tried.
  auto slow = std::async(std::launch::async, [&] { return Get("/secho?db=main&sleep=800").Body; });
  for (int i = 0; i < 200 && object->Executing() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(1, object->Executing());
  // Zero limits and a moment far in the future would remove any idle process; an executing one
  // must be spared.
  FGateway->ProcessList()->AutoTerminate({true, 0, true, 0},
                                         SecondsAfter(gw::common::Now(), 100000));
  FGateway->ProcessList()->TerminateAllWaiting();
  EXPECT_EQ(1u, FGateway->ProcessList()->Objects().size());
  EXPECT_EQ("sleep=800", slow.get());
  // Idle again: now it is waiting and goes.
  FGateway->ProcessList()->TerminateAllWaiting();
  EXPECT_EQ(0u, FGateway->ProcessList()->Objects().size());
}

TEST_F(GatewayTest, TerminateSelectedEndsAnExecutingProcessAndItsRequestFails) {
  Start(Ini());
  Get("/secho?db=main&a=1");
  Get("/secho?db=other&a=1");
  ASSERT_EQ(2u, FGateway->ProcessList()->Objects().size());
  const TAppObjectPtr busy = FGateway->ProcessList()->Objects().at(0);
  // A 5 s sleep outlasts the check below, so an early answer can only come from the termination.
  auto slow = std::async(std::launch::async, [&] { return Get("/secho?db=main&sleep=5000"); });
  for (int i = 0; i < 200 && busy->Executing() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Unlike the automatic paths, termination by Id also ends a process that is executing.
  FGateway->ProcessList()->TerminateSelected({busy->Id()});
  const THttpAnswer answer = slow.get();  // at once, not after 5 s
  EXPECT_EQ("HTTP/1.1 500 Internal Server Error", answer.StatusLine);
  EXPECT_EQ("The application process was terminated", answer.Body);
  ASSERT_EQ(1u, FGateway->ProcessList()->Objects().size());
  // Only the other key's process remains.
  EXPECT_NE(busy, FGateway->ProcessList()->Objects()[0]);
}

TEST_F(GatewayTest, PortsAboveTheRangeBindTheirLow16Bits) {
  // A free port, then the same port plus 65536.
  const fs::path ini = WriteIni("[Settings]\nLog=0\nPort=0\n");
  std::uint16_t freePort;
  {
    TGateway probe;
    probe.Start({RelativeToAppFolder(ini)});
    freePort = probe.ListeningPort();
  }
  // A value above 65535 binds its low 16 bits: freePort 8080 would be configured as 73616 and
  // still bind 8080.
  Start("[Settings]\nLog=0\nPort=" + std::to_string(freePort + 65536) + "\n");
  EXPECT_EQ(freePort, FPort);
  EXPECT_EQ("Porvane порт " + std::to_string(freePort + 65536), FGateway->Caption());
  EXPECT_EQ("Empty app", Get("/").Body);
}

TEST_F(GatewayTest, PortTakenLeavesTheListenerOffAndTheListsMade) {
  Start(Ini());
  const std::uint16_t taken = FPort;
  TGateway second;
  try {
    // Overwrites the INI in the folder with the port the first gateway already holds.
    WriteIni("[Settings]\nLog=0\nPort=" + std::to_string(taken) + "\n");
    second.Start({RelativeToAppFolder(FFolder / "porvane.ini")});
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ("Could not bind socket. Address and port are already in use.", e.what());
  }
  // A failed bind leaves the listener off while the lists are still made, and the caption stays
  // without a port.
  EXPECT_FALSE(second.HTTPServer().Active());
  EXPECT_TRUE(second.ListsExist());
  EXPECT_EQ("Porvane", second.Caption());
}

// One test for every case that reads the program folder's own ".ini", so that no other
// test sees that file half-made.
TEST_F(GatewayTest, ConfigurationFileChoice) {
  const std::string own = gw::common::GetAppIniFileName();
  // The program folder's own INI is shared with any other run, so a leftover one is removed before
  // the cases.
  fs::remove(own);  // left by an earlier run that crashed
  // Start errors are swallowed because the default port may be busy; only the file chosen and the
  // settings read are checked.
  const auto create = [](const TStringList& AArgs) {
    auto gateway = std::make_unique<TGateway>();
    try {
      gateway->Start(AArgs);
    } catch (const std::exception&) {
      // Port 51500 may be taken on this machine; the choice of the file is what counts.
    }
    return gateway;
  };
  {
    // No file at all: every default, the log in the program folder.
    auto gateway = create({"no/such/file.ini"});
    EXPECT_EQ(own, gateway->IniFileName());
    EXPECT_EQ(51500, gateway->ConfiguredPort());
    ASSERT_NE(nullptr, gw::common::TLog::MajorLog());
    const std::string log = gw::common::TLog::MajorLog()->FileName();
    // With no LogPath the log file is written straight into the program folder.
    EXPECT_EQ(gw::common::GetAppFolder(), log.substr(0, log.find_last_of('/') + 1));
    gateway.reset();
    gw::common::TLog::DestroyMajor();
    // The log is deleted here because it lies outside the per-test folder that TearDown removes.
    fs::remove(log);
  }
  // The executable's own file is read when the argument is missing, names no file, or is
  // absolute (it is appended to the program folder like any other text).
  std::ofstream(own) << "[Settings]\nLog=0\nPort=0\n";
  const fs::path other = WriteIni("[Settings]\nLog=0\nPort=0x0\n");
  // No argument, a missing relative name and an absolute path all end up reading the program
  // folder's own file.
  for (const TStringList& args :
       {TStringList{}, TStringList{"no/such.ini"}, TStringList{other.string()}}) {
    auto gateway = create(args);
    EXPECT_EQ(own, gateway->IniFileName()) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(0, gateway->ConfiguredPort());
    EXPECT_TRUE(gateway->HTTPServer().Active());
    EXPECT_EQ(nullptr, gw::common::TLog::MajorLog());  // Log=0: no log
  }
  // Removed at once so no other test finds this INI in the program folder.
  fs::remove(own);
}

TEST_F(GatewayTest, TeardownLeavesNoProcessBehind) {
  Start(Ini());
  Get("/secho?db=main&a=1");
  Get("/pyecho?db=main&a=1");
  auto objects = FGateway->ProcessList()->Objects();
  ASSERT_EQ(2u, objects.size());
  std::vector<std::string> blocks;
  // The shared-memory names are recorded now because the objects are released further on.
  for (const auto& o : objects) blocks.push_back("/dev/shm/" + o->BlockName());
  FGateway->ProcessList()->TerminateAllWaiting();
  EXPECT_EQ(0u, FGateway->ProcessList()->Objects().size());
  for (const auto& o : objects) EXPECT_TRUE(o->Terminating());
  // The block names are expected to disappear only when these last references go.
  objects.clear();  // the last holders: the blocks' names go with them
  for (const auto& block : blocks) EXPECT_FALSE(fs::exists(block)) << block;
  FGateway->Stop();
  EXPECT_FALSE(FGateway->HTTPServer().Active());
  // Stop releases the lists as well as the listener.
  EXPECT_FALSE(FGateway->ListsExist());
}

}  // namespace
}  // namespace gw::gateway
