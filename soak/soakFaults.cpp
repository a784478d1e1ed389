// soakFaults: programs that crash, say nothing, say too much or the wrong thing, never
// answer, or are killed; the gateway answers each request with what happened, logs it,
// and goes on serving others.
#include <signal.h>

#include <atomic>
#include <thread>

#include "soak/soakSupport.h"

namespace gw::soak {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {

constexpr const char* kEndedText = "The application process ended without an answer";

// One faulty request: what the client must get and the log line it must add.
struct TFaultCase {
  std::string Name;
  std::string Target;  // without the token
  int Status;
  std::string Body;      // "{token}" stands for the request's token
  std::string LogRegex;  // one more entry like this after the request
  std::string LogKey;    // a literal part of that entry (to read the log quickly)
};

std::string WithToken(std::string AText, const std::string& AToken) {
  const std::size_t at = AText.find("{token}");
  if (at != std::string::npos) AText.replace(at, 7, AToken);
  return AText;
}

std::vector<TFaultCase> FaultCases(const std::string& AAccount) {
  const std::string answered0 = "I;Answered 200, 0 bytes, \\d+ ms, single-shot pid \\d+";
  // The other clients' single-shot answers are longer than these.
  const std::string answeredBytes = "I;Answered 200, {bytes} bytes, \\d+ ms, single-shot pid \\d+";
  const std::string db = "&db=" + AAccount + "_fault";
  return {
      {"single-shot SIGSEGV", "/fault?mode=segv", 200, "",
       "E;AppObject\\.\\d+\\.ProcessEnded signal 11", "ProcessEnded signal 11"},
      {"single-shot abort", "/fault?mode=abort", 200, "",
       "E;AppObject\\.\\d+\\.ProcessEnded signal 6", "ProcessEnded signal 6"},
      {"single-shot exits at once, no output", "/fault?mode=silent", 200, "", answered0,
       "Answered 200, 0 bytes"},
      {"single-shot writes 50 MB", "/fault?mode=big", 502,
       "Application soak_fault answered with more than 16777216 bytes",
       "E;Limit MaxOutputSize 16777216 bytes: soak_fault pid \\d+ ended", "MaxOutputSize"},
      {"single-shot writes invalid UTF-8", "/fault?mode=badutf8", 200, "token={token} ?? end",
       answeredBytes, "Answered 200,"},
      {"single-shot writes a zero byte", "/fault?mode=zero", 200, "token={token}", answeredBytes,
       "Answered 200,"},
      {"single-shot never answers (Timeout=2)", "/fault?mode=hang", 504,
       "Application soak_fault did not answer within 2 s",
       "E;Limit Timeout 2 s: soak_fault pid \\d+ ended", "Limit Timeout"},
      {"standing ends without an answer", "/sfault?mode=exit" + db + "1", 500, kEndedText,
       "E;AppObject\\.\\d+\\.ProcessEnded exit code 3", "ProcessEnded exit code 3"},
      {"standing SIGSEGV", "/sfault?mode=segv" + db + "2", 500, kEndedText,
       "E;AppObject\\.\\d+\\.ProcessEnded signal 11", "ProcessEnded signal 11"},
      {"standing answers invalid UTF-8", "/sfault?mode=badutf8" + db + "3", 500,
       "No mapping for the Unicode character exists in the target multi-byte code page",
       "E;Answer 500: No mapping for the Unicode character exists in the target multi-byte "
       "code page",
       "No mapping"},
      {"standing never answers (Timeout=2)", "/sfault?mode=hang" + db + "4", 504,
       "Application soak_standing did not answer within 2 s",
       "E;Limit Timeout 2 s: soak_standing pid \\d+ ended", "Limit Timeout"},
  };
}

// Expects one entry like ARegex after AMark, waiting up to 5 s for it (the last line of a
// request may follow its answer by a moment).
void ExpectLogged(const TSoakContext& AContext, TCheck& ACheck, const std::string& AName,
                  const std::string& ARegex, const std::string& AKey, const TLogMark& AMark) {
  const auto deadline = TClock::now() + 5s;
  std::size_t count = 0;
  while ((count = CountEntries(LogEntries(AContext, AKey, AMark), ARegex)) == 0 &&
         TClock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ACheck.Expect(count == 1,
                AName + ": " + std::to_string(count) + " log entries like \"" + ARegex + "\"");
}

// Shows its figure when AShow (the first round).
void RunFaultCase(TSoakContext& AContext, TCheck& ACheck, const TFaultCase& ACase, long ANumber,
                  bool AShow) {
  const std::string token = NewToken("fault", ANumber);
  std::string regex = ACase.LogRegex;
  if (const std::size_t at = regex.find("{bytes}"); at != std::string::npos)
    regex.replace(at, 7, std::to_string(WithToken(ACase.Body, token).size()));
  const TLogMark mark = MarkLog(AContext);
  const TAnswer answer = Get(AContext.Port, ACase.Target + "&token=" + token);
  const TRequestCase expected{ACase.Name, ACase.Target, ACase.Status, WithToken(ACase.Body, token)};
  const std::string verdict = Verdict(expected, answer);
  ACheck.Expect(verdict.empty(), verdict);
  ExpectLogged(AContext, ACheck, ACase.Name, regex, ACase.LogKey, mark);
  if (!AShow && verdict.empty()) return;
  ACheck.Figure(ACase.Name + ": " + std::to_string(answer.Status) + " \"" +
                answer.Body.substr(0, 70) + "\" after " +
                std::to_string(static_cast<long>(answer.Took.count())) + " ms" +
                (verdict.empty() ? "" : "  <-- wrong"));
}

// The pid of the standing process that serves AAccount, once it executes (AExecuting) or
// waits; 0 when there is none within 10 s.
pid_t StandingPid(TSoakContext& AContext, const std::string& AAccount, bool AExecuting) {
  const auto deadline = TClock::now() + 10s;
  while (TClock::now() < deadline) {
    for (const auto& row : AContext.Gateway->ProcessList()->Snapshot())
      if (row.Account == AAccount && row.Standing && row.Executing == (AExecuting ? 1 : 0))
        return row.ProcessId;
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

void KillMidRequest(TSoakContext& AContext, TCheck& ACheck, long ARound) {
  const std::string account = AContext.Account + "_killmid";
  const std::string regex = "E;AppObject\\.\\d+\\.ProcessEnded signal 9";
  const TLogMark mark = MarkLog(AContext);
  TAnswer answer;
  std::jthread request([&] {
    answer =
        Get(AContext.Port, "/skill?mode=hang&db=" + account + "&token=" + NewToken("k", ARound));
  });
  const pid_t pid = StandingPid(AContext, account, true);
  if (!ACheck.Expect(pid > 0, "killed mid-request: no executing process")) return;
  ::kill(pid, SIGKILL);
  request.join();
  const std::string verdict = Verdict({"killed mid-request", "", 500, kEndedText}, answer);
  ACheck.Expect(verdict.empty(), verdict);
  ExpectLogged(AContext, ACheck, "killed mid-request", regex, "signal 9", mark);
  if (ARound == 1 || !verdict.empty())
    ACheck.Figure("standing killed mid-request: " + std::to_string(answer.Status) + " \"" +
                  answer.Body + "\"");
}

// A standing process killed while it waits: the next request of its key gets a new one.
void KillIdle(TSoakContext& AContext, TCheck& ACheck, long ARound) {
  const std::string account = AContext.Account + "_killidle";
  const auto echo = [&](long ANumber) {
    const std::string token = NewToken("ki", ARound * 10 + ANumber);
    const TAnswer answer = Get(AContext.Port, "/skill?mode=echo&db=" + account + "&token=" + token);
    const std::string prefix = "token=" + token + " pid=";
    ACheck.Expect(answer.Status == 200 && answer.Body.starts_with(prefix),
                  "killed while idle: answered " + std::to_string(answer.Status) + " \"" +
                      answer.Body + "\"");
    return answer.Body.starts_with(prefix) ? std::atoi(answer.Body.c_str() + prefix.size()) : 0;
  };
  const std::string regex = "E;AppObject\\.\\d+\\.ProcessEnded signal 9";
  const pid_t first = echo(1);
  if (!ACheck.Expect(first > 0, "killed while idle: no first process")) return;
  const TLogMark mark = MarkLog(AContext);
  ::kill(first, SIGKILL);
  // Once the gateway has reaped it: a request that comes before may still be given to it
  // and fail as a request in flight does.
  const auto deadline = TClock::now() + 10s;
  while (fs::exists("/proc/" + std::to_string(first)) && TClock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ExpectLogged(AContext, ACheck, "killed while idle", regex, "signal 9", mark);
  const pid_t second = echo(2);
  ACheck.Expect(second != first, "killed while idle: the dead process was chosen again");
  const pid_t third = echo(3);
  ACheck.Expect(third == second, "killed while idle: the new process was not reused");
  if (ARound == 1 || second == first || third != second)
    ACheck.Figure("standing killed while idle: the next request answered by pid " +
                  std::to_string(second) + " (killed " + std::to_string(first) + "), then by " +
                  std::to_string(third));
}

}  // namespace

void CheckFaults(TSoakContext& AContext, TCheck& ACheck) {
  const TResources before = Quiesce(AContext);
  // Two clients keep asking for ordinary answers all the while.
  std::atomic<bool> stop{false};
  std::atomic<long> next{3000000}, others{0};
  std::jthread load([&] {
    RunThreads(2, [&](int) {
      while (!stop) {
        const TRequestCase c = MixedRequest(AContext, next.fetch_add(1));
        const std::string verdict = Verdict(c, Exchange(AContext.Port, c.Request));
        if (verdict.empty())
          ++others;
        else
          ACheck.Fail("another client: " + verdict);
        std::this_thread::sleep_for(10ms);  // a long run must not flood the log
      }
    });
  });
  const TStopOnExit stopOnExit(stop);
  long number = 0;
  for (int round = 1; round <= AContext.Size.FaultRounds; ++round) {
    if (AContext.Size.FaultRounds > 1) ACheck.Figure("round " + std::to_string(round));
    for (const TFaultCase& c : FaultCases(AContext.Account))
      RunFaultCase(AContext, ACheck, c, ++number, round == 1);
    KillMidRequest(AContext, ACheck, round);
    KillIdle(AContext, ACheck, round);
  }
  stop = true;
  load.join();
  ACheck.Figure("other clients meanwhile: " + std::to_string(others.load()) +
                " answered right, none wrong");
  const TResources after = SettleTo(AContext, before);
  ACheck.Figure("before: " + before.Text());
  ACheck.Figure("after:  " + after.Text());
  ACheck.Expect(after == before, "resources left over: " + after.Text());
}

}  // namespace gw::soak
