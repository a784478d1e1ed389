// The gateway end to end: the handler's answers, dispatch of the parameters, the journal
// and the log, through real sockets and the sample programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/unMain.h"
#include "tests/gateway/GatewayTestSupport.h"

namespace gw::gateway {
namespace {

TEST_F(TGatewayTest, AnswerBytesAreExact) {
  Start(Ini());
  const THttpAnswer answer = Get("/echo?a=%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82");
  // The UTF-8 query value comes back converted to windows-1251, the charset the header names, so
  // the body's bytes differ from those sent.
  const std::string body = "db=|lang=|session=|a=\xCF\xF0\xE8\xE2\xE5\xF2|";
  // The headers must appear in exactly this order. Only the Date value varies, so it is matched by
  // a pattern.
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
  // Removing the body's length from the end of Raw leaves the status line, the headers and the
  // blank line.
  EXPECT_TRUE(
      std::regex_match(answer.Raw.substr(0, answer.Raw.size() - answer.Body.size()), expected))
      << answer.Raw;
  EXPECT_EQ(body, answer.Body);
}

TEST_F(TGatewayTest, Refusals) {
  // app_calc has no Path, so /calc is refused even though the section exists. The app_/calc
  // section serves nothing here.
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
  // Each refusal answers 200 with a text body and still carries the CORS header. A percent-encoded
  // app name appears still encoded.
  for (const auto& c : kCases) {
    const THttpAnswer answer = SendRaw(FPort, c.Request);
    EXPECT_EQ("HTTP/1.1 200 Processed", answer.StatusLine) << c.Request;
    EXPECT_EQ(c.Body, answer.Body) << c.Request;
    EXPECT_NE(std::string::npos, answer.Headers.find("Access-Control-Allow-Origin: *\r\n"));
  }
  // HEAD is refused with the same status; the engine sends no body for it.
  const THttpAnswer head = SendRaw(FPort, "HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ("HTTP/1.1 200 Processed", head.StatusLine);
  // The HEAD answer names a Content-Length of 36, yet no body bytes follow it.
  EXPECT_NE(std::string::npos, head.Headers.find("Content-Length: 36\r\n")) << head.Raw;
  EXPECT_EQ("", head.Body);
}

TEST_F(TGatewayTest, SectionNamesIgnoreCaseAndOnlyTheFirstSlashGoes) {
  Start(Ini());
  EXPECT_EQ("db=|lang=|session=|", Get("/ECHO").Body);
  // "//echo" looks up the section "app_/echo", which does not exist.
  EXPECT_EQ("This app is not allowed: /echo", Get("//echo").Body);
}

// db, lang and session always print first and match only in lower case; undefined and null count
// as empty. A repeated name keeps its last value, and only the first "=" splits name from value.
// resultseparator sets the separator, where {BR} means CRLF, {QUOTE} in a value means a double
// quote, and empty or null means none.
TEST_F(TGatewayTest, ReservedParameters) {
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
  for (const auto& c : kCases) EXPECT_EQ(c.Body, Get(c.Target).Text) << c.Target;
}

TEST_F(TGatewayTest, FormFieldsComeBeforeQueryFields) {
  Start(Ini());
  // The form fields print before the query fields. db is taken out as a reserved field even when
  // it comes in the form.
  EXPECT_EQ("db=acc|lang=|session=|f=1|q=2|", Post("/echo?q=2", "f=1&db=acc").Body);
}

TEST_F(TGatewayTest, LongArgumentStringsTravelThroughAParametersFile) {
  Start(Ini());
  // One parameter of n characters counts n + 3.
  const std::string exact(1997, 'x');  // 2000: on the command line
  const std::string over(1998, 'y');   // 2001: through a file
  // At 1997 characters plus 3, a count of 2000, this is the largest parameter still passed on the
  // command line, so the body shows it directly.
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
  EXPECT_FALSE(fs::exists(match[1].str()));
}

TEST_F(TGatewayTest, WorkModeOneServesStandingApplicationsSingleShot) {
  Start(Ini());
  // In work mode 1, applications configured as standing run single-shot, so after these requests
  // no process is listed.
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

TEST_F(TGatewayTest, DispatchErrorGives500WithoutTheCorsHeader) {
  Start(Ini() + "[app_bad]\nPath=apps/a|b\n");
  // A "|" in the configured path fails dispatch. Unlike a refusal, this 500 answer has no
  // Access-Control-Allow-Origin header.
  const THttpAnswer answer = Get("/bad?x=1");
  EXPECT_EQ("HTTP/1.1 500 Internal Server Error", answer.StatusLine);
  EXPECT_EQ("Invalid characters in path", answer.Body);
  EXPECT_EQ(std::string::npos, answer.Headers.find("Access-Control-Allow-Origin"));
  // %25 decodes to a percent sign, which leaves "%00" in the value, and the gateway rejects that
  // as invalid characters.
  const THttpAnswer nul = Get("/echo?a=%2500");
  EXPECT_EQ("HTTP/1.1 500 Internal Server Error", nul.StatusLine);
  EXPECT_EQ("Invalid characters in parameters", nul.Body);
}

TEST_F(TGatewayTest, MissingProgram) {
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
  EXPECT_EQ(2u, FGateway->MessagesSnapshot().size());  // the journal keeps both requests
}

TEST_F(TGatewayTest, JournalKeepsTheLatest21Lines) {
  Start(Ini());
  // Requests n=0 to n=22 make 23 lines. The cap of 21 keeps n=2 through n=22, oldest first.
  for (int i = 0; i < 23; ++i) Get("/echo?n=" + std::to_string(i));
  const TStringList journal = FGateway->MessagesSnapshot();
  ASSERT_EQ(21u, journal.size());
  EXPECT_NE(std::string::npos, journal.front().find(" echo_single \"n=2\" "));
  EXPECT_NE(std::string::npos, journal.back().find(" echo_single \"n=22\" "));
}

TEST_F(TGatewayTest, RequestIsLoggedStepByStep) {
  Start(Ini("LogPath=" + RelativeToAppFolder(FFolder / "logs") + "\nAnsiCodePage=65001\n"));
  Get("/echo?a=1");
  std::vector<std::string> entries = LogEntries();
  // Everything before this request's Begin line is dropped, so start-up lines do not affect the
  // comparison.
  const auto begin = std::find(entries.begin(), entries.end(), "I;HTTPServerCommandGet.Begin");
  ASSERT_NE(entries.end(), begin);
  entries.erase(entries.begin(), begin);
  // The object's identifier is whatever the process has reached; read it from its line.
  const auto create = std::find_if(entries.begin(), entries.end(), [](const std::string& AEntry) {
    return AEntry.starts_with("I;AppObject.") && AEntry.ends_with(".Create echo_single ");
  });
  ASSERT_NE(entries.end(), create);
  // The identifier is taken from after "I;" up to ".Create". For example, "I;AppObject.7.Create
  // echo_single " gives "AppObject.7".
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
  // Only the first lines are compared, so lines logged after the End line do not matter. If fewer
  // lines were logged, the vectors differ and the check fails.
  entries.resize(std::min(entries.size(), expected.size()));
  EXPECT_EQ(expected, entries);
}

TEST_F(TGatewayTest, EveryRequestEndsWithWhatWasAnsweredAndByWhom) {
  const std::string missing = (FFolder / "no_such_program").string();
  Start(Ini("LogPath=" + RelativeToAppFolder(FFolder / "logs") + "\nAnsiCodePage=65001\n") +
        "[app_gone]\nPath=" + RelativeToAppFolder(missing) + "\nStanding=1\n" +
        "[app_bad]\nPath=apps/a|b\n");
  // This account contains a slash, so it cannot name a transport block, and the request is refused
  // with a 500 before any program starts.
  const std::string kAccountRefusal =
      "The account \"a/b\" cannot name a transport block (no \"/\", at most 244 bytes)";
  const struct {
    std::string Target;
    int Status;
    std::vector<std::string> Errors;  // the request's error lines, in order
    std::string Process;              // a pattern of the last field of its last line
  } kCases[] = {
      {"/echo?a=1", 200, {}, "single-shot pid [1-9]\\d*"},
      {"/secho?db=main&a=1", 200, {}, "pid [1-9]\\d*"},
      {"/", 200, {}, "no program"},
      {"/gone?a=1",
       200,
       {"E;Cannot start " + missing + ": No such file or directory",
        "E;CaptureConsoleOutput failed"},
       "single-shot not started"},
      {"/gone?db=main&a=1", 500, {"E;Answer 500: File not found: " + missing}, "no program"},
      {"/bad?x=1", 500, {"E;Answer 500: Invalid characters in path"}, "no program"},
      {"/secho?db=a/b", 500, {"E;Answer 500: " + kAccountRefusal}, "no program"},
  };
  for (const auto& c : kCases) {
    // The log's length is recorded before the request, so only the lines this request added are
    // examined.
    const std::size_t before = LogEntries().size();
    const THttpAnswer answer = Get(c.Target);
    EXPECT_TRUE(answer.StatusLine.starts_with("HTTP/1.1 " + std::to_string(c.Status) + " "))
        << c.Target << ": " << answer.StatusLine;
    const std::vector<std::string> all = LogEntries();
    const std::vector<std::string> entries(all.begin() + static_cast<std::ptrdiff_t>(before),
                                           all.end());
    ASSERT_LE(2u, entries.size()) << c.Target;
    std::vector<std::string> errors;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(errors),
                 [](const std::string& AEntry) { return AEntry.starts_with("E;"); });
    EXPECT_EQ(c.Errors, errors) << c.Target;
    // The last line; an answer the handler sent itself has its ".End" line right before.
    EXPECT_TRUE(std::regex_match(
        entries.back(),
        std::regex("I;Answered " + std::to_string(c.Status) + ", " +
                   std::to_string(answer.Body.size()) + " bytes, \\d+ ms, " + c.Process)))
        << c.Target << ": " << entries.back();
    // The handler's own .End line comes just before the last line only for the 200 answers. 500
    // answers lack it there.
    EXPECT_EQ(c.Status == 200, entries[entries.size() - 2] == "I;HTTPServerCommandGet.End")
        << c.Target;
  }
  // The same refusal text is also the body of the answer.
  EXPECT_EQ(kAccountRefusal, Get("/secho?db=a/b").Body);
  // The standing answer names the program the process list holds.
  const auto objects = FGateway->ProcessList()->Objects();
  ASSERT_EQ(1u, objects.size());
  // The next request goes to the one standing process, so its last log line must end with that
  // process's pid.
  const std::string expected = ", pid " + std::to_string(objects.front()->ProcessId());
  Get("/secho?db=main&a=2");
  EXPECT_TRUE(LogEntries().back().ends_with(expected)) << LogEntries().back();
}

// A client that connects and closes without a request must produce this error line. The loop polls
// up to 200 times, 10 ms apart, until the line appears in the log.
TEST_F(TGatewayTest, ConnectionErrorsAreLogged) {
  Start(Ini("LogPath=" + RelativeToAppFolder(FFolder / "logs") + "\n"));
  {
    // A client that connects and goes away without a request.
    gw::common::TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(FPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
  }
  const std::string expected =
      "E;HTTPServerException: EIdConnClosedGracefully Connection Closed Gracefully.";
  bool found = false;
  for (int i = 0; i < 200 && !found; ++i) {
    const auto entries = LogEntries();
    found = std::find(entries.begin(), entries.end(), expected) != entries.end();
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(found);
}

TEST_F(TGatewayTest, EmptyAnswerHasNoBody) {
  Start(Ini());
  // bytes=0 makes the standing sample answer with nothing, so the answer has Content-Length 0 and
  // no body.
  const THttpAnswer answer = Get("/secho?db=main&bytes=0");
  EXPECT_EQ("HTTP/1.1 200 Processed", answer.StatusLine);
  EXPECT_NE(std::string::npos, answer.Headers.find("Content-Length: 0\r\n")) << answer.Raw;
  EXPECT_EQ("", answer.Body);
}

}  // namespace
}  // namespace gw::gateway
