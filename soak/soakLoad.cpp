// soakLoad: the gateway under many clients, beside idle connections, and while its
// listener is switched off and on.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <thread>

#include "gateway/unProgramEnder.h"
#include "soak/soakSupport.h"

namespace gw::soak {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {

// Formats one double with a printf pattern into a 64-byte buffer, so longer output is cut short;
// every caller here passes short patterns such as "%.2f".
std::string Format(const char* AFormat, double AValue) {
  char text[64];
  std::snprintf(text, sizeof text, AFormat, AValue);
  return text;
}

// Spreads standing requests over eight accounts by the number modulo 8; for example, number 1017
// gives "db=<account>_load1".
std::string Standing(const TSoakContext& AContext, long ANumber) {
  return "db=" + AContext.Account + "_load" + std::to_string(ANumber % 8);
}

}  // namespace

// Builds the same request for the same number, with a token unique to that number. ANumber % 20
// picks the kind: 7 is a single-shot POST, 8 a parameters file, 9 to 15 a standing GET (seven in
// twenty), 16 a standing POST, 17 a standing GET with lang and session, 18 and 19 refusals, and 0
// to 6 a single-shot GET.
TRequestCase MixedRequest(const TSoakContext& AContext, long ANumber) {
  const std::string token = NewToken("t", ANumber);
  const std::string n = "n=" + std::to_string(ANumber);
  // The single-shot echo body expected back: empty db, lang and session first, then the token and
  // n, each followed by "|".
  const std::string echoed = "db=|lang=|session=|token=" + token + "|" + n + "|";
  TRequestCase c;
  switch (ANumber % 20) {
    case 7:
      c = {"single-post", PostRequest("/echo", "token=" + token + "&" + n), 200, echoed};
      break;
    case 8: {
      // Past 2000 units the parameters travel in a temporary file.
      const std::string pad(2100, 'p');
      // No Body is given here; the answer is checked by Prefix and Suffix, because the file name
      // between them is not known beforehand.
      c = {"params-file",
           "GET /echo?token=" + token + "&pad=" + pad + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
           200};
      c.Prefix = "db=|lang=|session=|CommandLineParamsFile=";
      c.Suffix = "|token=" + token + "|pad=" + pad + "|";
      break;
    }
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      c = {"standing",
           "GET /secho?" + Standing(AContext, ANumber) + "&token=" + token + "&" + n +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
           200, "token=" + token + "|" + n};
      break;
    case 16:
      c = {"standing-post", PostRequest("/secho?" + Standing(AContext, ANumber), "token=" + token),
           200, "token=" + token};
      break;
    case 17:
      // The session cycles over s0, s1 and s2 by the number modulo 3.
      c = {"standing-session",
           "GET /secho?" + Standing(AContext, ANumber) + "&lang=ru&session=s" +
               std::to_string(ANumber % 3) + "&token=" + token +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
           200, "token=" + token};
      break;
    case 18:
      // A refusal still answers status 200, and its body is the refusal text.
      c = {"refusal", "GET /nosuch?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200,
           "This app is not allowed: nosuch"};
      break;
    case 19:
      c = {"refusal", "GET /?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200,
           "Empty app"};
      break;
    default:
      c = {"single", "GET /echo?token=" + token + "&" + n + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
           200, echoed};
      break;
  }
  return c;
}

// Returns an empty string when the answer is right. A transport error is reported before anything
// else. With no Suffix the body must match exactly; otherwise it must start with Prefix and end
// with Suffix. The message cuts the body to 160 characters and the request to 100.
std::string Verdict(const TRequestCase& ACase, const TAnswer& AAnswer) {
  if (!AAnswer.Error.empty()) return ACase.Kind + ": " + AAnswer.Error;
  bool right = AAnswer.Status == ACase.Status;
  if (ACase.Suffix.empty()) {
    right = right && AAnswer.Body == ACase.Body;
  } else {
    right = right && AAnswer.Body.starts_with(ACase.Prefix) && AAnswer.Body.ends_with(ACase.Suffix);
  }
  if (right) return {};
  return ACase.Kind + ": answered " + std::to_string(AAnswer.Status) + " \"" +
         AAnswer.Body.substr(0, 160) + "\" to " + ACase.Request.substr(0, 100);
}

namespace {

// What a run of mixed requests did.
struct TLoadResult {
  // Answered and Wrong are counted by every client thread without the lock; Millis and Kinds are
  // merged only once per thread.
  std::atomic<long> Answered{0};
  std::atomic<long> Wrong{0};
  std::mutex Lock;
  std::vector<double> Millis;         // guarded by Lock
  std::map<std::string, long> Kinds;  // guarded by Lock
};

// AClients threads draw numbers from one shared counter, so each number from AFirst to AFirst +
// ACount - 1 is sent exactly once. For example, AFirst 1000 and ACount 2000 send 1000 to 2999.
// Each thread collects into local containers and takes the lock only once at its end.
void SendMixed(TSoakContext& AContext, TCheck& ACheck, long AFirst, long ACount, int AClients,
               TLoadResult& AResult) {
  std::atomic<long> next{AFirst};
  RunThreads(AClients, [&](int) {
    std::vector<double> millis;
    std::map<std::string, long> kinds;
    // Each thread draws one number past the range before it stops; that number is never sent.
    for (long i; (i = next.fetch_add(1)) < AFirst + ACount;) {
      const TRequestCase c = MixedRequest(AContext, i);
      const TAnswer answer = Exchange(AContext.Port, c.Request);
      const std::string verdict = Verdict(c, answer);
      if (verdict.empty()) {
        ++AResult.Answered;
      } else {
        ++AResult.Wrong;
        ACheck.Fail(verdict);
      }
      // Latency is recorded for wrong answers too.
      millis.push_back(answer.Took.count());
      ++kinds[c.Kind];
    }
    const std::scoped_lock lock(AResult.Lock);
    AResult.Millis.insert(AResult.Millis.end(), millis.begin(), millis.end());
    for (const auto& [kind, count] : kinds) AResult.Kinds[kind] += count;
  });
}

// Compares the gateway's resources after SettleTo with those measured before, and prints both.
void ExpectSettled(TSoakContext& AContext, TCheck& ACheck, const TResources& ABefore) {
  const TResources after = SettleTo(AContext, ABefore);
  ACheck.Figure("before: " + ABefore.Text());
  ACheck.Figure("after:  " + after.Text());
  ACheck.Expect(after == ABefore, "resources left over: " + after.Text());
}

}  // namespace

void CheckLoad(TSoakContext& AContext, TCheck& ACheck) {
  // Every kind once first, so that the gateway's helper threads that start on first use
  // are part of the picture before.
  TLoadResult warmUp;
  // Forty numbers on 4 clients cover each of the 20 kinds twice.
  SendMixed(AContext, ACheck, 0, 40, 4, warmUp);
  // The thread that ends programs past a limit starts with the first such program; the
  // faults below would meet it first.
  (void)gw::gateway::TProgramEnder::Instance();
  // The baseline is taken after the warm-up and after the ender thread exists, so threads started
  // on first use do not count as left over.
  const TResources before = Quiesce(AContext);
  TLoadResult result;
  const auto start = TClock::now();
  // The numbers start at 1000, clear of the warm-up's 0 to 39, so no token is used twice.
  SendMixed(AContext, ACheck, 1000, AContext.Size.Requests, AContext.Size.Clients, result);
  const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
  std::string kinds;
  for (const auto& [kind, count] : result.Kinds)
    kinds += (kinds.empty() ? "" : ", ") + kind + " " + std::to_string(count);
  ACheck.Figure(std::to_string(AContext.Size.Clients) + " clients, " +
                std::to_string(AContext.Size.Requests) + " requests (" + kinds + ")");
  ACheck.Figure("answered right " + std::to_string(result.Answered.load()) + ", wrong or none " +
                std::to_string(result.Wrong.load()) + ", " + Format("%.1f s", seconds) + ", " +
                Format("%.0f requests/s", AContext.Size.Requests / seconds));
  // The 100th percentile is used as the maximum.
  ACheck.Figure("latency ms: p50 " + Format("%.2f", Percentile(result.Millis, 50)) + ", p99 " +
                Format("%.2f", Percentile(result.Millis, 99)) + ", max " +
                Format("%.2f", Percentile(result.Millis, 100)));
  // Passes only when no request was wrong or unanswered, since Answered counts just the right
  // ones.
  ACheck.Expect(result.Answered == AContext.Size.Requests, "not every request answered right");
  ExpectSettled(AContext, ACheck, before);
}

namespace {

constexpr auto kThinkTime = 20ms;

// Median of at least ASamples standing requests from 4 clients, each on an account of its
// own, sent for ASeconds at least; ACount learns how many were sent.
double MedianLatency(TSoakContext& AContext, TCheck& ACheck, int ASamples, int ARun,
                     int ASeconds = 0, std::size_t* ACount = nullptr) {
  // The samples from all four clients, merged under lock after each client ends.
  std::mutex lock;
  std::vector<double> millis;
  const auto until = TClock::now() + std::chrono::seconds(ASeconds);
  RunThreads(4, [&](int AClient) {
    std::vector<double> own;
    // Runs and clients get distinct token prefixes, so no token repeats across measures.
    const std::string kind = "lat" + std::to_string(ARun) + "c" + std::to_string(AClient) + "n";
    // A client goes on until it has sent ASamples / 4 requests and the time has passed; with
    // ASeconds 0 only the count bounds it. For example, 200 samples means at least 50 per client.
    for (int i = 0; i < ASamples / 4 || TClock::now() < until; ++i) {
      const std::string token = NewToken(kind, i);
      TRequestCase c{"latency",
                     "GET /secho?db=" + AContext.Account + "_lat" + std::to_string(AClient) +
                         "&token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                     200, "token=" + token};
      const TAnswer answer = Exchange(AContext.Port, c.Request);
      const std::string verdict = Verdict(c, answer);
      if (!verdict.empty()) ACheck.Fail(verdict);
      own.push_back(answer.Took.count());
      // Clients that think between requests, so that a long run does not flood the log.
      std::this_thread::sleep_for(kThinkTime);
    }
    const std::scoped_lock guard(lock);
    millis.insert(millis.end(), own.begin(), own.end());
  });
  if (ACount != nullptr) *ACount = millis.size();
  return Percentile(millis, 50);
}

// Connections that send nothing, and connections that send one byte of a header now and
// then; each trickling one is a request for the single-shot echo with its own token.
struct TIdlers {
  std::vector<gw::common::TUniqueFd> Idle;
  std::vector<gw::common::TUniqueFd> Trickling;
  std::vector<std::string> Tokens;
};

// Even indexes stay silent and odd ones become trickling, so 200 connections give 100 of each. The
// header is left open at "X-Slow: ", so the request cannot end until FinishTrickling sends its
// end.
TIdlers OpenIdlers(TSoakContext& AContext, TCheck& ACheck) {
  TIdlers idlers;
  for (int i = 0; i < AContext.Size.IdleConnections; ++i) {
    gw::common::TUniqueFd fd = Connect(AContext.Port);
    // The first refused connection stops the opening; the connections already made are kept.
    if (!ACheck.Expect(fd.Valid(), "idle connection " + std::to_string(i) + " refused")) break;
    if (i % 2 == 0) {
      idlers.Idle.push_back(std::move(fd));
      continue;
    }
    idlers.Tokens.push_back(NewToken("slow", i));
    const std::string start =
        "GET /echo?token=" + idlers.Tokens.back() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    ::send(fd.Get(), start.data(), start.size(), MSG_NOSIGNAL);
    idlers.Trickling.push_back(std::move(fd));
  }
  return idlers;
}

// Ends the trickling requests in groups and checks their answers.
void FinishTrickling(TIdlers& AIdlers, TCheck& ACheck) {
  long right = 0;
  // The requests are ended 32 at a time, so at most 32 single-shot echoes run together. Tokens and
  // Trickling were filled side by side, so index i matches in both.
  for (std::size_t first = 0; first < AIdlers.Trickling.size(); first += 32) {
    const std::size_t last = std::min(first + 32, AIdlers.Trickling.size());
    for (std::size_t i = first; i < last; ++i)
      ::send(AIdlers.Trickling[i].Get(), "\r\n\r\n", 4, MSG_NOSIGNAL);
    for (std::size_t i = first; i < last; ++i) {
      // The token stands in the Request field only so that a failure message names it.
      const TRequestCase c{"trickled", AIdlers.Tokens[i], 200,
                           "db=|lang=|session=|token=" + AIdlers.Tokens[i] + "|"};
      // Waits up to 30 s for each answer.
      const std::string verdict = Verdict(c, ReadAnswer(AIdlers.Trickling[i].Get(), 30s));
      if (verdict.empty())
        ++right;
      else
        ACheck.Fail(verdict);
    }
  }
  ACheck.Figure("trickled requests answered right at their end: " + std::to_string(right) + " of " +
                std::to_string(AIdlers.Trickling.size()));
}

}  // namespace

void CheckIdleConnections(TSoakContext& AContext, TCheck& ACheck) {
  const TResources before = Quiesce(AContext);
  auto& server = AContext.Gateway->HTTPServer();
  const int samples = AContext.Size.LatencySamples;
  // The result of this measure is thrown away; it only starts the standing processes of the four
  // latency accounts.
  MedianLatency(AContext, ACheck, 40, 0);  // launches the standing programs
  // As long a measure as the one beside the idlers allows, on a machine shared with others.
  std::size_t unloadedCount = 0;
  // About a sixth of the loaded measure, but at least 1 s. The quick size has IdleSeconds 3, so 3
  // / 6 = 0 becomes 1.
  const int unloadedSeconds = std::max(1, AContext.Size.IdleSeconds / 6);
  const double unloaded =
      MedianLatency(AContext, ACheck, samples, 1, unloadedSeconds, &unloadedCount);
  TIdlers idlers = OpenIdlers(AContext, ACheck);
  const std::size_t wanted = idlers.Idle.size() + idlers.Trickling.size();
  const auto deadline = TClock::now() + 20s;
  // Waits up to 20 s for the server to count every opened connection before comparing.
  while (server.ContextCount() < wanted && TClock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ACheck.Figure(std::to_string(idlers.Idle.size()) + " idle and " +
                std::to_string(idlers.Trickling.size()) + " trickling connections; " +
                "the gateway holds " + std::to_string(server.ContextCount()) + " connections, " +
                std::to_string(server.ThreadCount()) + " server threads");
  ACheck.Expect(server.ContextCount() >= wanted, "not every idle connection was accepted");
  std::atomic<bool> stop{false};
  // Adds one byte to every trickling header each 500 ms while the loaded measure runs.
  std::jthread trickler([&] {
    while (!stop) {
      for (const auto& fd : idlers.Trickling) ::send(fd.Get(), "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(500ms);
    }
  });
  const TStopOnExit stopOnExit(stop);
  std::size_t loadedCount = 0;
  const double loaded =
      MedianLatency(AContext, ACheck, samples, 2, AContext.Size.IdleSeconds, &loadedCount);
  stop = true;
  // The trickler is joined before the requests are ended, so no "x" is sent after a header's end.
  trickler.join();
  ACheck.Figure("p50 of standing requests from 4 clients: " + std::to_string(unloadedCount) +
                " in " + std::to_string(unloadedSeconds) + " s" +
                Format(" unloaded %.3f ms", unloaded) + "; " + std::to_string(loadedCount) +
                " in " + std::to_string(AContext.Size.IdleSeconds) + " s" +
                Format(" beside the idlers %.3f ms", loaded) +
                Format(" (x%.2f)", unloaded > 0 ? loaded / unloaded : 0));
  ACheck.Expect(loaded <= 2 * unloaded,
                "p50 beside the idle connections is more than twice "
                "the unloaded one");
  FinishTrickling(idlers, ACheck);
  // Closes all connections, so the gateway can release them before the resources are compared.
  idlers.Idle.clear();
  idlers.Trickling.clear();
  ExpectSettled(AContext, ACheck, before);
}

void CheckListenerToggle(TSoakContext& AContext, TCheck& ACheck) {
  const TResources before = Quiesce(AContext);
  auto& server = AContext.Gateway->HTTPServer();
  std::atomic<bool> stop{false};
  std::atomic<long> next{5000000}, right{0}, refused{0}, cut{0};
  std::jthread load([&] {
    RunThreads(8, [&](int) {
      while (!stop) {
        const TRequestCase c = MixedRequest(AContext, next.fetch_add(1));
        // A connect failure counts as refused, a missing status or a short body as cut, and only
        // the rest goes through Verdict.
        const TAnswer answer = Exchange(AContext.Port, c.Request, 60s);
        if (answer.Error.rfind("connect failed", 0) == 0) {
          ++refused;
        } else if (answer.Status == 0 || answer.Error == "body cut short") {
          ++cut;  // the switch closed it under way
        } else if (const std::string verdict = Verdict(c, answer); verdict.empty()) {
          ++right;
        } else {
          ACheck.Fail(verdict);
        }
      }
    });
  });
  const TStopOnExit stopOnExit(stop);
  double longestOff = 0;
  // Each round leaves the listener on for 30 ms, times how long SetActive(false) takes, then
  // leaves it off for 5 ms.
  for (int i = 0; i < AContext.Size.Toggles; ++i) {
    std::this_thread::sleep_for(30ms);
    const auto start = TClock::now();
    server.SetActive(false);
    longestOff = std::max(longestOff, TMillis(TClock::now() - start).count());
    std::this_thread::sleep_for(5ms);
    server.SetActive(true);
  }
  stop = true;
  load.join();
  ACheck.Figure(std::to_string(AContext.Size.Toggles) +
                " switches off and on under 8 clients: " + std::to_string(right.load()) +
                " answered right, " + std::to_string(refused.load()) + " refused while off, " +
                std::to_string(cut.load()) + " cut by a switch");
  ACheck.Figure(Format("longest switch-off %.1f ms", longestOff));
  TLoadResult after;
  // Four hundred fresh requests from 9000000 on 8 clients; every one must be answered right.
  SendMixed(AContext, ACheck, 9000000, 400, 8, after);
  ACheck.Figure("afterwards: " + std::to_string(after.Answered.load()) + " of 400 answered right");
  ACheck.Expect(after.Answered == 400, "the gateway does not serve normally after the switches");
  ExpectSettled(AContext, ACheck, before);
}

}  // namespace gw::soak
