// The limits against clients that take too long or send too much: each at its edge, the
// answer and the one log line at the limit, and a server that goes on serving others
// without a thread or descriptor left over.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cuLog.h"
#include "tests/http/HttpTestHarness.h"

namespace gw::http::test {
namespace {

using namespace std::chrono_literals;

const std::string kGet = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";

// The major log in a folder of its own while the object lives. Declare it before the
// harness, so that the server stops before the log goes.
class TTestLog {
 public:
  // Each instance gets a fresh folder under the temporary directory. It is named from the process
  // id and a counter that every construction increments. So the cases of one test, and tests in
  // other processes, never share a log file.
  TTestLog()
      : FFolder(std::filesystem::temp_directory_path() /
                ("gw_limits_" + std::to_string(::getpid()) + "_" + std::to_string(++FCounter))) {
    std::filesystem::create_directories(FFolder);
    gw::common::TLog::CreateMajor((FFolder / "test.log").string(), 0, 0);
  }
  // A copy would run the destructor twice, destroying the major log and deleting the folder while
  // the other object still reads from it.
  TTestLog(const TTestLog&) = delete;
  TTestLog& operator=(const TTestLog&) = delete;
  // The major log is destroyed before its folder is removed, so the log file is no longer written
  // when remove_all deletes it.
  ~TTestLog() {
    gw::common::TLog::DestroyMajor();
    std::filesystem::remove_all(FFolder);
  }

  // The texts of the warning entries so far, in order.
  std::vector<std::string> Warnings() const {
    // Binary mode keeps each "\r\n" exactly as written, which the loop below splits on.
    std::ifstream file(FFolder / "test.log", std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    const std::string text = content.str();
    std::vector<std::string> warnings;
    // Only lines already ended by "\r\n" are taken. A last line still being written, with no end
    // yet, is skipped until a later call. For example, "a;W;x\r\nb;W;y" yields the single text
    // "x".
    for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
      // "yyyy.mm.dd;hh:nn:ss.zzz;<level>;<text>"
      const std::string line = text.substr(start, end - start);
      // The first ";W;" marks the level field, and everything after it is the entry's text. For
      // example, "d;t;W;Limit X" gives "Limit X". Lines of any other level are dropped.
      const std::size_t level = line.find(";W;");
      if (level != std::string::npos) warnings.push_back(line.substr(level + 3));
    }
    return warnings;
  }

  // The warnings once there are at least ACount (or after a bounded wait).
  std::vector<std::string> WaitForWarnings(std::size_t ACount) const {
    // The log is polled at most 10000 times, 1 ms apart. If the count is still short after that,
    // the final read is returned anyway, and the caller's comparison reports the shortfall.
    for (int i = 0; i < 10000 && Warnings().size() < ACount; ++i) std::this_thread::sleep_for(1ms);
    return Warnings();
  }

 private:
  // Shared by all instances of the class and only ever incremented, so folder names never repeat
  // within one process.
  static inline int FCounter = 0;
  std::filesystem::path FFolder;
};

// True once only the listener is left and no connection is listed.
bool Settles(TIdHTTPServer& AServer) {
  // Up to 10000 polls 1 ms apart. A thread count of 1 means only the listener remains, and a
  // context count of 0 means no connection is still listed.
  for (int i = 0; i < 10000; ++i) {
    if (AServer.ThreadCount() == 1 && AServer.ContextCount() == 0) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A request whose request line, header lines and empty line are exactly ASize bytes, each
// line ended by AEnd.
std::string HeadOfSize(std::size_t ASize, const std::string& AEnd = "\r\n") {
  const std::string start = "GET /x HTTP/1.1" + AEnd + "Host: h" + AEnd + "X-Pad: ";
  // The padding fills whatever the fixed parts leave. With "\r\n" the start is 33 bytes, so
  // HeadOfSize(1000) pads 1000-33-4=963 bytes. With "\n" the start is 31 bytes and the padding is
  // 967. ASize must cover the start plus two line ends, or the unsigned subtraction wraps.
  return start + std::string(ASize - start.size() - 2 * AEnd.size(), 'p') + AEnd + AEnd;
}

// An answer the engine gives on its own: its header only, and the connection closed.
void ExpectHeaderOnly(const std::string& AAnswer, const std::string& ALabel) {
  EXPECT_NE(std::string::npos, AAnswer.find("\r\nConnection: close\r\n")) << ALabel;
  EXPECT_NE(std::string::npos, AAnswer.find("\r\nContent-Length: 0\r\n")) << ALabel;
  // Ending in the empty line means nothing follows the header, which matches the Content-Length of
  // 0 checked above.
  EXPECT_TRUE(AAnswer.ends_with("\r\n\r\n")) << ALabel;
}

// One request and its expected outcome. An empty Warning means the request should be served
// normally. Otherwise it should be refused with StatusLine and exactly that one log entry.
struct TLimitCase {
  const char* Label;
  std::string Request;
  std::string StatusLine;
  std::string Warning;  // empty: none
};

// Sends each case on its own connection to a server set up by AConfigure and checks the
// answer, the log and what the server holds afterwards.
void RunLimitCases(const std::vector<TLimitCase>& ACases,
                   const THttpHarness::TConfigure& AConfigure) {
  // Each case gets a new log and server. The log is declared first, so it outlives the harness,
  // whose server is destroyed first at the end of the iteration.
  for (const TLimitCase& c : ACases) {
    const TTestLog log;
    THttpHarness harness(AConfigure);
    // Taken after the server is up, so the listener's own descriptors are in the baseline. Only
    // descriptors left behind by the connections would change the count at the end.
    const std::size_t descriptors = ProcessDescriptorCount();
    const std::string answer = harness.Exchange(c.Request);
    EXPECT_EQ(c.StatusLine, StatusLineOf(answer)) << c.Label;
    const bool refused = !c.Warning.empty();
    if (refused) ExpectHeaderOnly(answer, c.Label);
    // A refused request must never reach the handler. A served one must reach it exactly once.
    EXPECT_EQ(refused ? 0u : 1u, harness.Requests().size()) << c.Label;
    // The log must hold exactly one warning line for the limit hit, not one per read or retry, and
    // none at all when the request is within the limit.
    EXPECT_EQ(refused ? std::vector<std::string>{c.Warning} : std::vector<std::string>{},
              log.Warnings())
        << c.Label;
    // A fresh connection after the limit hit shows the server still answers other clients.
    EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(harness.Exchange(kGet))) << c.Label;
    EXPECT_TRUE(Settles(harness.Server())) << c.Label;
    EXPECT_EQ(descriptors, ProcessDescriptorCount()) << c.Label;
    // A limit hit is handled by the engine itself, so nothing may have reached the exception list.
    EXPECT_TRUE(harness.StopAndTakeExceptions().empty()) << c.Label;
  }
}

// The limit counts the request line, every header line and the empty line. Exactly 1000 bytes
// passes and 1001 fails, whether lines end in "\r\n" or a bare "\n".
TEST(TIdLimitsTest, MaxHeaderSize) {
  constexpr int kLimit = 1000;
  // The entry gives no exact size, only "more than 1000", since reading stops as soon as the limit
  // is passed.
  const std::string warning =
      "Limit MaxHeaderSize 1000: 431 for a header of more than 1000 bytes from 127.0.0.1";
  const std::string tooLarge = "HTTP/1.1 431 Request Header Fields Too Large";
  std::string manyLines = "GET /x HTTP/1.1\r\nHost: h\r\n";
  // Every line is short, but they add up. Ten lines of 9 bytes and ninety of 10 make 990 bytes;
  // with the 26-byte start and the final 2-byte end the total is 1018, past the limit.
  for (int i = 0; i < 100; ++i) manyLines += "X-N" + std::to_string(i) + ": v\r\n";
  RunLimitCases(
      {
          {"head of exactly the limit", HeadOfSize(kLimit), "HTTP/1.1 200 OK", ""},
          {"head one byte past the limit", HeadOfSize(kLimit + 1), tooLarge, warning},
          {"bare line feeds, exactly the limit", HeadOfSize(kLimit, "\n"), "HTTP/1.1 200 OK", ""},
          {"bare line feeds, one past", HeadOfSize(kLimit + 1, "\n"), tooLarge, warning},
          {"request line alone past the limit",
           "GET /" + std::string(2 * kLimit, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", tooLarge,
           warning},
          {"many short lines past the limit", manyLines + "\r\n", tooLarge, warning},
      },
      [](TIdHTTPServer& AServer) { AServer.SetMaxHeaderSize(kLimit); });
}

// A declared Content-Length is checked before any body is read, so the entry names the exact size
// of 101. Chunked bodies are only known while arriving, so their entry says "more than 100". The
// hex chunk sizes 3c+28 are 60+40=100, and 3c+29 are 60+41=101.
TEST(TIdLimitsTest, MaxBodySize) {
  constexpr int kLimit = 100;
  const std::string post = "POST /x HTTP/1.1\r\nHost: h\r\n";
  const std::string tooLarge = "HTTP/1.1 413 Request Entity Too Long";
  const std::string declared = "Limit MaxBodySize 100: 413 for a body of 101 bytes from 127.0.0.1";
  const std::string chunked =
      "Limit MaxBodySize 100: 413 for a body of more than 100 bytes from 127.0.0.1";
  const std::string chunkedHeader = post + "Transfer-Encoding: chunked\r\n\r\n";
  RunLimitCases(
      {
          {"length of exactly the limit",
           post + "Content-Length: 100\r\n\r\n" + std::string(100, 'b'), "HTTP/1.1 200 OK", ""},
          // Only the header is sent: an answer that waited for the body would never come.
          {"length one past the limit, body not sent", post + "Content-Length: 101\r\n\r\n",
           tooLarge, declared},
          {"length past the limit with 100-continue",
           post + "Expect: 100-continue\r\nContent-Length: 101\r\n\r\n", tooLarge, declared},
          {"chunks of exactly the limit",
           chunkedHeader + "3c\r\n" + std::string(60, 'b') + "\r\n28\r\n" + std::string(40, 'b') +
               "\r\n0\r\n\r\n",
           "HTTP/1.1 200 OK", ""},
          {"chunks one past the limit",
           chunkedHeader + "3c\r\n" + std::string(60, 'b') + "\r\n29\r\n" + std::string(41, 'b') +
               "\r\n0\r\n\r\n",
           tooLarge, chunked},
      },
      [](TIdHTTPServer& AServer) { AServer.SetMaxBodySize(kLimit); });
}

// A urlencoded body of 2+98=100 bytes, exactly the limit. It must appear as the form parameters,
// come before the query's q=2 in the unparsed and parsed parameters, and leave no separate post
// stream behind.
TEST(TIdLimitsTest, FormBodyOfExactlyTheLimitIsHeldOnceAsTheStartOfTheParameters) {
  const std::string body = "a=" + std::string(98, 'v');
  THttpHarness harness([](TIdHTTPServer& AServer) { AServer.SetMaxBodySize(100); });
  harness.Exchange(
      "POST /x?q=2 HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 100\r\n\r\n" +
      body);
  const auto requests = harness.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(body, requests[0].FormParams);
  EXPECT_EQ(body + "&q=2", requests[0].UnparsedParams);
  EXPECT_EQ("[" + body + "][q=2]", requests[0].Params);
  EXPECT_EQ(std::nullopt, requests[0].PostStream);
}

TEST(TIdLimitsTest, ReadTimeout) {
  constexpr auto kTimeout = 500ms;
  const std::string timedOut =
      "Limit ReadTimeout 0.5 s: 408 for a request not received in time from 127.0.0.1";
  // Each case sends its parts on one connection while another client is served. The "nothing sent"
  // case has no answer at all (an empty status line) and its own warning text.
  const struct {
    const char* Label;
    std::vector<std::string> Parts;  // sent with a pause of half the timeout between them
    std::string StatusLine;
    std::string Warning;
  } kCases[] = {
      {"nothing sent",
       {},
       "",
       "Limit ReadTimeout 0.5 s: no request from 127.0.0.1, connection closed"},
      {"part of the request line", {"GET /x HT"}, "HTTP/1.1 408 Request Timeout", timedOut},
      {"header without its end",
       {"GET /x HTTP/1.1\r\nHost: h\r\n"},
       "HTTP/1.1 408 Request Timeout",
       timedOut},
      {"body shorter than its length",
       {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"},
       "HTTP/1.1 408 Request Timeout",
       timedOut},
      {"whole request within the time, in two parts",
       {"GET /x HTTP/1.1\r\n", "Host: h\r\n\r\n"},
       "HTTP/1.1 200 OK",
       ""},
  };
  // Each case runs against its own log and server, so warnings and descriptor counts stay
  // separate.
  for (const auto& c : kCases) {
    const TTestLog log;
    THttpHarness harness([&](TIdHTTPServer& AServer) { AServer.SetReadTimeout(kTimeout); });
    const std::size_t descriptors = ProcessDescriptorCount();
    const auto start = std::chrono::steady_clock::now();
    {
      TTestClient client(harness.Port());
      for (std::size_t i = 0; i < c.Parts.size(); ++i) {
        // The pause comes only between parts. The two-part request therefore takes about 250 ms,
        // inside the 500 ms limit.
        if (i > 0) std::this_thread::sleep_for(kTimeout / 2);
        client.Send(c.Parts[i]);
      }
      // Meanwhile others are served.
      EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(harness.Exchange(kGet))) << c.Label;
      const std::string answer = client.ReceiveAll();
      EXPECT_EQ(c.StatusLine, StatusLineOf(answer)) << c.Label;
      if (!c.Warning.empty()) {
        // A timeout must not fire early: the answer may only arrive after the whole limit has
        // passed.
        EXPECT_GE(std::chrono::steady_clock::now() - start, kTimeout) << c.Label;
        // In the "nothing sent" case the server closes without an answer, so there is no header to
        // check.
        if (!answer.empty()) ExpectHeaderOnly(answer, c.Label);
      }
    }
    EXPECT_EQ(c.Warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.Warning},
              log.Warnings())
        << c.Label;
    EXPECT_TRUE(Settles(harness.Server())) << c.Label;
    EXPECT_EQ(descriptors, ProcessDescriptorCount()) << c.Label;
    EXPECT_TRUE(harness.StopAndTakeExceptions().empty()) << c.Label;
  }
}

// The request is 127 bytes sent one byte per 50 ms, about 6.35 s in all. The 300 ms limit is
// therefore reached after roughly six bytes, though no single gap exceeds 50 ms.
TEST(TIdLimitsTest, ReadTimeoutCountsTheWholeRequestNotEachRead) {
  // A client that sends a byte every 50 ms never waits long between reads, yet its request
  // as a whole takes longer than the limit.
  const TTestLog log;
  THttpHarness harness([](TIdHTTPServer& AServer) { AServer.SetReadTimeout(300ms); });
  TTestClient client(harness.Port());
  const std::string request = "GET /" + std::string(100, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n";
  // Sending after the server has closed may raise EOSError, which ends the loop just like the
  // break does.
  try {
    for (const char c : request) {
      client.Send(std::string_view(&c, 1));
      std::this_thread::sleep_for(50ms);
      // Stops sending once the limit entry is logged, rather than trickling out the rest of the 6
      // s request.
      if (!log.Warnings().empty()) break;
    }
  } catch (const gw::common::EOSError&) {
    // the server has closed the connection already
  }
  EXPECT_EQ("HTTP/1.1 408 Request Timeout", StatusLineOf(client.ReceiveAll()));
  EXPECT_EQ(
      std::vector<std::string>{
          "Limit ReadTimeout 0.3 s: 408 for a request not received in time from 127.0.0.1"},
      log.Warnings());
  // The partial request must never have reached the handler.
  EXPECT_TRUE(harness.Requests().empty());
}

// An 8 MiB (8u << 20) body against a 500 ms send limit. In the first case the client never reads;
// in the second it waits 250 ms and then reads everything.
TEST(TIdLimitsTest, SendTimeout) {
  constexpr auto kTimeout = 500ms;
  const struct {
    const char* Label;
    std::size_t BodySize;
    std::chrono::milliseconds ReaderPause;  // before the client reads; none: it never does
    bool Complete;
  } kCases[] = {
      // More than the sockets of both sides hold, so the server's send has to wait.
      {"client that never reads", 8u << 20, 0ms, false},
      {"client that pauses for less than the limit", 8u << 20, kTimeout / 2, true},
  };
  for (const auto& c : kCases) {
    const TTestLog log;
    const std::string body(c.BodySize, 'b');
    THttpHarness harness([&](TIdHTTPServer& AServer) { AServer.SetSendTimeout(kTimeout); });
    // A stream goes out as it is, without a conversion that would delay the first send.
    harness.SetRespond([&](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& AResponse) {
      AResponse.SetContentStream(std::make_unique<std::istringstream>(body));
    });
    const std::size_t descriptors = ProcessDescriptorCount();
    {
      TTestClient client(harness.Port());
      // A small receive buffer lets the sockets fill sooner, so the server's send actually blocks.
      client.SetReceiveBufferSize(65536);
      client.Send(kGet);
      if (c.Complete) {
        std::this_thread::sleep_for(c.ReaderPause);
        const std::string answer = client.ReceiveAll();
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body)) << c.Label;
        EXPECT_TRUE(log.Warnings().empty()) << c.Label;
      } else {
        // The client never reads, so the entry only appears once the server's blocked send has
        // waited out the limit. Hence the polling wait.
        EXPECT_EQ(std::vector<std::string>{"Limit SendTimeout 0.5 s: the client at 127.0.0.1 "
                                           "stopped reading, connection closed"},
                  log.WaitForWarnings(1))
            << c.Label;
        // What the server got out before it gave up, and then the end.
        EXPECT_LT(client.ReceiveAll().size(), c.BodySize) << c.Label;
      }
    }
    EXPECT_TRUE(Settles(harness.Server())) << c.Label;
    EXPECT_EQ(descriptors, ProcessDescriptorCount()) << c.Label;
    EXPECT_TRUE(harness.StopAndTakeExceptions().empty()) << c.Label;
  }
}

// Two held connections fill the limit. Then 20 more are each answered 503 without starting a
// thread and without being listed. Finally the held ones are finished and the server settles.
TEST(TIdLimitsTest, MaxConnectionsAnswers503OnTheListenerWithoutAThread) {
  constexpr int kLimit = 2;
  constexpr int kRefused = 20;
  const TTestLog log;
  THttpHarness harness([](TIdHTTPServer& AServer) { AServer.SetMaxConnections(kLimit); });
  const std::size_t descriptors = ProcessDescriptorCount();
  // Exactly the limit: both are listed and wait for the rest of their requests.
  std::vector<std::unique_ptr<TTestClient>> held;
  for (int i = 0; i < kLimit; ++i) {
    held.push_back(std::make_unique<TTestClient>(harness.Port()));
    // Only the request line is sent, so each connection stays listed while it waits for its
    // header.
    held.back()->Send("GET /x HTTP/1.1\r\n");
  }
  // Accepting happens on the server's own threads, so the test polls until both connections are
  // listed.
  for (int i = 0; i < 10000 && harness.Server().ContextCount() < kLimit; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(static_cast<std::size_t>(kLimit), harness.Server().ContextCount());
  // Compared after the refusals, this baseline shows that no refusal started a thread.
  const std::size_t threadsStarted = harness.Server().StartedThreadCount();

  const std::string body = "Too many connections; try again shortly.";
  const std::string expected =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: text/plain\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nRetry-After: 1\r\n\r\n" + body;
  for (int i = 0; i < kRefused; ++i) EXPECT_EQ(expected, harness.Exchange(kGet)) << i;
  EXPECT_EQ(threadsStarted, harness.Server().StartedThreadCount());
  EXPECT_EQ(static_cast<std::size_t>(kLimit), harness.Server().ContextCount());
  // One warning for each refused connection, 20 in all, and none from the held connections.
  EXPECT_EQ(std::vector<std::string>(kRefused,
                                     "Limit MaxConnections 2: 503 for a connection from 127.0.0.1"),
            log.Warnings());

  for (auto& client : held) {
    client->Send("Host: h\r\n\r\n");
    EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(client->ReceiveAll()));
  }
  held.clear();
  ASSERT_TRUE(Settles(harness.Server()));
  EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(harness.Exchange(kGet)));
  EXPECT_TRUE(Settles(harness.Server()));
  EXPECT_EQ(descriptors, ProcessDescriptorCount());
  // Finishing the held requests and serving a new one adds no warnings.
  EXPECT_EQ(static_cast<std::size_t>(kRefused), log.Warnings().size());
  EXPECT_TRUE(harness.StopAndTakeExceptions().empty());
}

// Each case sets a limit, drives one client into it, and expects OnLimit to be called once per hit
// with the limit's key. The same number of warning lines must appear in the log.
TEST(TIdLimitsTest, EachLimitHitReachesOnLimitWithItsKeyOnce) {
  const std::string post = "POST /x HTTP/1.1\r\nHost: h\r\n";
  const std::string big(8u << 20, 'b');
  const struct {
    const char* Label;
    THttpHarness::TConfigure Configure;
    std::function<void(THttpHarness&)> Drive;
    std::vector<std::string> Keys;
  } kCases[] = {
      {"within every limit",
       [](TIdHTTPServer& AServer) {
         AServer.SetMaxHeaderSize(100);
         AServer.SetMaxBodySize(10);
       },
       [&](THttpHarness& AHarness) {
         // Both limits are met exactly. The head is 49 bytes, under 100, and the body is 10 bytes,
         // equal to the limit.
         AHarness.Exchange(post + "Content-Length: 10\r\n\r\n" + std::string(10, 'b'));
       },
       {}},
      {"MaxHeaderSize",
       [](TIdHTTPServer& AServer) { AServer.SetMaxHeaderSize(100); },
       [](THttpHarness& AHarness) { AHarness.Exchange(HeadOfSize(101)); },
       {"MaxHeaderSize"}},
      {"MaxBodySize declared",
       [](TIdHTTPServer& AServer) { AServer.SetMaxBodySize(10); },
       [&](THttpHarness& AHarness) { AHarness.Exchange(post + "Content-Length: 11\r\n\r\n"); },
       {"MaxBodySize"}},
      {"MaxBodySize chunked",
       [](TIdHTTPServer& AServer) { AServer.SetMaxBodySize(10); },
       [&](THttpHarness& AHarness) {
         // A chunk of hex size b, that is 11 bytes, exceeds the 10-byte limit within a single
         // chunk.
         AHarness.Exchange(post + "Transfer-Encoding: chunked\r\n\r\nb\r\n" + std::string(11, 'b') +
                           "\r\n0\r\n\r\n");
       },
       {"MaxBodySize"}},
      {"ReadTimeout, part of a request",
       [](TIdHTTPServer& AServer) { AServer.SetReadTimeout(200ms); },
       [](THttpHarness& AHarness) { AHarness.Exchange("GET /x HT"); },
       {"ReadTimeout"}},
      {"ReadTimeout, nothing sent",
       [](TIdHTTPServer& AServer) { AServer.SetReadTimeout(200ms); },
       [](THttpHarness& AHarness) { AHarness.Exchange(""); },
       {"ReadTimeout"}},
      {"SendTimeout",
       [](TIdHTTPServer& AServer) { AServer.SetSendTimeout(200ms); },
       [&](THttpHarness& AHarness) {
         AHarness.SetRespond([&](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& AResponse) {
           AResponse.SetContentStream(std::make_unique<std::istringstream>(big));
         });
         // The client stays in scope, unread, until Drive returns. The server therefore has to
         // give up on it by itself.
         TTestClient client(AHarness.Port());
         client.SetReceiveBufferSize(65536);
         client.Send(kGet);
         // Until the server has given up on the client that does not read.
         for (int i = 0; i < 10000 && AHarness.Server().ContextCount() == 0; ++i)
           std::this_thread::sleep_for(1ms);
         // The first loop waits for the connection to be listed. This one waits until the server
         // has dropped it after the send limit.
         for (int i = 0; i < 10000 && AHarness.Server().ContextCount() > 0; ++i)
           std::this_thread::sleep_for(1ms);
       },
       {"SendTimeout"}},
      {"MaxConnections",
       [](TIdHTTPServer& AServer) { AServer.SetMaxConnections(1); },
       [](THttpHarness& AHarness) {
         TTestClient held(AHarness.Port());
         held.Send("GET /x HTTP/1.1\r\n");
         // The held connection must occupy the single slot before the second client arrives, or
         // that client would be served instead of refused.
         for (int i = 0; i < 10000 && AHarness.Server().ContextCount() < 1; ++i)
           std::this_thread::sleep_for(1ms);
         AHarness.Exchange(kGet);
         held.Send("Host: h\r\n\r\n");
         held.ReceiveAll();
       },
       {"MaxConnections"}},
  };
  for (const auto& c : kCases) {
    const TTestLog log;
    // OnLimit runs on server threads, so the keys are collected under this lock.
    std::mutex lock;
    std::vector<std::string> keys;
    // The lock and keys are declared before the harness, so they outlive the server whose OnLimit
    // refers to them.
    THttpHarness harness([&](TIdHTTPServer& AServer) {
      c.Configure(AServer);
      AServer.OnLimit = [&](std::string_view AKey) {
        const std::scoped_lock guard(lock);
        keys.emplace_back(AKey);
      };
    });
    c.Drive(harness);
    // Settling first ensures every OnLimit call has finished before the keys are read.
    EXPECT_TRUE(Settles(harness.Server())) << c.Label;
    EXPECT_TRUE(harness.StopAndTakeExceptions().empty()) << c.Label;
    const std::scoped_lock guard(lock);
    EXPECT_EQ(c.Keys, keys) << c.Label;
    // One key for each limit line of the log.
    EXPECT_EQ(c.Keys.size(), log.Warnings().size()) << c.Label;
  }
}

}  // namespace
}  // namespace gw::http::test
