// The process list over the fake launcher: no program runs, nothing sleeps.
#include "gateway/unProcessList.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/desktop/cuLocalization.h"
#include "tests/gateway/AppTestSupport.h"
#include "tests/gateway/FakeAppLauncher.h"

namespace gw::gateway {
namespace {

using gw::common::TDateTime;
using TEntries = std::vector<std::string>;

const std::string kPath = "/opt/apps/report";
const std::string kOtherPath = "/opt/apps/other";

// A moment AMilliseconds after AFrom.
TDateTime After(TDateTime AFrom, std::int64_t AMilliseconds) {
  return AFrom + static_cast<double>(AMilliseconds) / 86400000.0;
}

// A request the fake program holds unanswered. Get waits for its outcome, within a bound;
// whatever happens, the hold is released before the request is waited for at the end, so
// that a test that fails early does not hang.
class THeldRequest {
 public:
  THeldRequest(TFakeAppLauncher& ALauncher, std::future<std::string> AAnswer)
      : FLauncher(ALauncher), FAnswer(std::move(AAnswer)) {}
  THeldRequest(const THeldRequest&) = delete;
  THeldRequest& operator=(const THeldRequest&) = delete;
  ~THeldRequest() { FLauncher.ReleaseHeld(); }  // the future then waits for the answer

  // The answer, or the error the request ended with.
  std::string Get() {
    if (FAnswer.wait_for(TFakeAppLauncher::kWaitLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the held request did not end";
      FLauncher.ReleaseHeld();
    }
    return FAnswer.get();
  }

 private:
  TFakeAppLauncher& FLauncher;
  std::future<std::string> FAnswer;
};

class TProcessListTest : public TLoggedTest {
 protected:
  void SetUp() override {
    TLoggedTest::SetUp();
    common::Localization().SetDefaultLanguage(1033);
    common::Localization().SetActiveLanguage(1033);
    // An account of this test program's own keeps its block names apart from others'.
    FAccount = "plist" + std::to_string(::getpid());
    FLauncher = std::make_shared<TFakeAppLauncher>();
    FList = std::make_unique<TProcessList>(FLauncher);
  }
  void TearDown() override {
    FList.reset();
    FLauncher.reset();
    TLoggedTest::TearDown();
  }

  // Chooses an object as dispatch does, for the key (kPath, FAccount + ASuffix, "ru", "s1")
  // unless told otherwise.
  TAppObjectPtr Choose(bool AStanding = true, const std::string& AAccountSuffix = "",
                       const std::string& APath = kPath, const std::string& ALang = "ru",
                       const std::string& ASession = "s1") {
    return FList->Choose(APath, "report", FAccount + AAccountSuffix, ALang, ASession, AStanding,
                         "\"p\" ");
  }
  // Executes one request on a chosen object and releases it, as dispatch does.
  std::string Run(const TAppObjectPtr& AObject, const std::string& AText = "\"p\" ") {
    std::string answer;
    try {
      answer = AObject->Execute(AText, {"db=x", "p"});
    } catch (...) {
      FList->Release(AObject);
      throw;
    }
    FList->Release(AObject);
    return answer;
  }
  // Starts a request that the fake program holds unanswered, and waits until it is held.
  std::unique_ptr<THeldRequest> RunHeld(const TAppObjectPtr& AObject) {
    FLauncher->Script("hold", {.Text = "held answer", .Hold = true});
    auto held = std::make_unique<THeldRequest>(
        *FLauncher,
        std::async(std::launch::async, [this, AObject] { return Run(AObject, "hold"); }));
    EXPECT_TRUE(FLauncher->WaitForHeld(1));
    return held;
  }
  bool Listed(const TAppObjectPtr& AObject) const {
    const auto objects = FList->Objects();
    return std::find(objects.begin(), objects.end(), AObject) != objects.end();
  }
  static std::string Line(const TAppObjectPtr& AObject, const std::string& AEvent) {
    return "I AppObject." + std::to_string(AObject->Id()) + AEvent;
  }

  std::string FAccount;
  std::shared_ptr<TFakeAppLauncher> FLauncher;
  std::unique_ptr<TProcessList> FList;
};

TEST_F(TProcessListTest, AStandingObjectIsReusedOnlyByItsFourKeys) {
  const TAppObjectPtr first = Choose();
  FList->Release(first);
  ASSERT_EQ(1u, FLauncher->StandingLaunches().size());
  EXPECT_EQ((common::TStringList{"memorymappedfile=" + first->BlockName(), "db=" + FAccount,
                                 "lang=ru", "session=s1"}),
            FLauncher->StandingLaunches()[0].Arguments);
  NewLogEntries();

  const TAppObjectPtr same = Choose();
  EXPECT_EQ(first, same);
  EXPECT_EQ(TEntries{Line(first, ".Reuse")}, NewLogEntries());
  FList->Release(same);
  EXPECT_EQ(2, first->TotalQueryCount());

  const struct {
    const char* Label;
    bool Standing;
    std::string AccountSuffix, Path, Lang, Session;
  } kOthers[] = {
      {"program", true, "", kOtherPath, "ru", "s1"}, {"account", true, "b", kPath, "ru", "s1"},
      {"language", true, "", kPath, "RU", "s1"},     {"session", true, "", kPath, "ru", "s2"},
      {"single-shot", false, "", kPath, "ru", "s1"},
  };
  std::vector<TAppObjectPtr> made = {first};
  for (const auto& c : kOthers) {
    const TAppObjectPtr object = Choose(c.Standing, c.AccountSuffix, c.Path, c.Lang, c.Session);
    EXPECT_EQ(made.end(), std::find(made.begin(), made.end(), object)) << c.Label;
    EXPECT_EQ(c.Standing, object->Standing()) << c.Label;
    made.push_back(object);
    FList->Release(object);
  }
  // The single-shot object has gone with its request; the others stay, in creation order.
  made.pop_back();
  EXPECT_EQ(made, FList->Objects());
}

TEST_F(TProcessListTest, ABusyKeyGetsASecondObject) {
  const TAppObjectPtr first = Choose();
  auto held = RunHeld(first);
  EXPECT_EQ(1, first->Executing());
  const TAppObjectPtr second = Choose();
  ASSERT_NE(first, second);  // else the request below would wait for the held one
  EXPECT_EQ("answer:\"p\" ", Run(second));
  FLauncher->ReleaseHeld();
  EXPECT_EQ("held answer", held->Get());
  EXPECT_EQ((std::vector<TAppObjectPtr>{first, second}), FList->Objects());
  // Both idle again: the one released last is taken.
  EXPECT_EQ(first, Choose());
}

// The test above ends with the first object released last; here the second is, and it is
// taken although the first is listed before it.
TEST_F(TProcessListTest, OfEqualIdleObjectsTheOneReleasedLastIsTaken) {
  const TAppObjectPtr first = Choose();
  auto held = RunHeld(first);
  const TAppObjectPtr second = Choose();
  FLauncher->ReleaseHeld();
  EXPECT_EQ("held answer", held->Get());
  EXPECT_EQ("answer:\"p\" ", Run(second));
  ASSERT_EQ((std::vector<TAppObjectPtr>{first, second}), FList->Objects());
  for (int round = 0; round < 2; ++round) {
    const TAppObjectPtr chosen = Choose();
    EXPECT_EQ(second, chosen) << "round " << round;
    Run(chosen);
  }
}

TEST_F(TProcessListTest, ReleaseRemovesSingleShotObjectsAndThoseThatMustTerminate) {
  FLauncher->Script("quit", {.Text = "bye", .State = TWebMMFExecutorState::wesNeedTerminate});
  FLauncher->Script("fatal", {.Text = "oops", .State = TWebMMFExecutorState::wesFatalError});
  FLauncher->Script("crash", {.Answer = false, .EndStatus = 3 << 8});
  const struct {
    const char* Key;  // account suffix, so that each case has an object of its own
    const char* Text;
    bool Standing;
    bool Stays;
  } kCases[] = {
      {"ready", "\"p\" ", true, true},     // answered: waits for the next request
      {"single", "\"p\" ", false, false},  // single-shot: one request only
      {"quit", "quit", true, false},       // the program asked to be ended
      {"fatal", "fatal", true, false},     // the program is no longer usable
      {"crash", "crash", true, false},     // the program ended without an answer
  };
  for (const auto& c : kCases) {
    const TAppObjectPtr object = Choose(c.Standing, c.Key);
    NewLogEntries();
    try {
      Run(object, c.Text);
    } catch (const EAppProcessEnded&) {
      EXPECT_STREQ("crash", c.Text);
    }
    EXPECT_EQ(c.Stays, Listed(object)) << c.Text;
    const TEntries entries = NewLogEntries();
    const bool deleted = std::find(entries.begin(), entries.end(),
                                   Line(object, ".DeleteByRequest")) != entries.end();
    EXPECT_NE(c.Stays, deleted) << c.Text;
  }
}

TEST_F(TProcessListTest, AnObjectThatMustTerminateStaysWhileAnotherRequestHoldsIt) {
  FLauncher->Script("quit", {.Text = "bye", .State = TWebMMFExecutorState::wesNeedTerminate});
  const TAppObjectPtr object = Choose();
  EXPECT_EQ(object, Choose());  // chosen, not executing yet: taken by a second request
  EXPECT_EQ(2, object->ActiveQueryCount());
  EXPECT_EQ("bye", Run(object, "quit"));
  EXPECT_TRUE(Listed(object));
  FList->Release(object);
  EXPECT_FALSE(Listed(object));
}

TEST_F(TProcessListTest, ACreationThatFailsListsNothing) {
  FLauncher->SetMissing(kPath);
  const std::int32_t count = FList->ChangeCount();
  try {
    Choose();
    ADD_FAILURE() << "no error";
  } catch (const common::Exception& e) {
    EXPECT_EQ("File not found: " + kPath, e.Message());
  }
  EXPECT_EQ(0u, FList->Count());
  EXPECT_EQ(count, FList->ChangeCount());
}

TEST_F(TProcessListTest, TerminateAllWaitingSkipsExecutingAndSingleShotObjects) {
  const TAppObjectPtr idle = Choose(true, "a");
  FList->Release(idle);
  const TAppObjectPtr busy = Choose(true, "b");
  auto held = RunHeld(busy);
  const TAppObjectPtr single = Choose(false);
  NewLogEntries();
  const std::int32_t count = FList->ChangeCount();

  FList->TerminateAllWaiting();
  EXPECT_EQ((std::vector<TAppObjectPtr>{busy, single}), FList->Objects());
  EXPECT_TRUE(idle->Terminating());
  EXPECT_FALSE(busy->Terminating());
  EXPECT_EQ((TEntries{"I AppObjectTerminateAll.Begin", Line(idle, ".Terminating"),
                      "I AppObjectTerminateAll.End"}),
            NewLogEntries());
  EXPECT_EQ(count + 1, FList->ChangeCount());
  EXPECT_TRUE(FLauncher->WaitForEnd(idle->ProcessId())) << "told through its block";

  FLauncher->ReleaseHeld();
  EXPECT_EQ("held answer", held->Get());
  FList->Release(single);
  // Idle now, it is waiting and goes.
  FList->TerminateAllWaiting();
  EXPECT_EQ(0u, FList->Count());
  // A command moves the counter once, also when it ends nothing.
  const std::int32_t before = FList->ChangeCount();
  FList->TerminateAllWaiting();
  EXPECT_EQ(before + 1, FList->ChangeCount());
}

TEST_F(TProcessListTest, TerminateSelectedEndsTheNamedObjectsWhateverTheirState) {
  const TAppObjectPtr idle = Choose(true, "a");
  FList->Release(idle);
  const TAppObjectPtr busy = Choose(true, "b");
  auto held = RunHeld(busy);
  const TAppObjectPtr other = Choose(true, "c");
  FList->Release(other);
  NewLogEntries();

  FList->TerminateSelected({idle->Id(), busy->Id()});
  EXPECT_EQ(std::vector<TAppObjectPtr>{other}, FList->Objects());
  // The request that waited on the busy object ends with an error at once.
  try {
    held->Get();
    ADD_FAILURE() << "the held request got an answer";
  } catch (const EAppProcessTerminated& e) {
    EXPECT_STREQ("The application process was terminated", e.what());
  }
  TEntries entries = NewLogEntries();
  // Whether that request's release finds the program ended already is a matter of timing.
  std::erase(entries, Line(busy, ".DeleteByRequest"));
  // From the last listed to the first.
  EXPECT_EQ((TEntries{"I AppObjectTerminateAll.Begin", Line(busy, ".Terminating"),
                      Line(idle, ".Terminating"), "I AppObjectTerminateAll.End"}),
            entries);

  // An identifier no longer listed is skipped; the command still runs and counts.
  const std::int32_t count = FList->ChangeCount();
  FList->TerminateSelected({idle->Id()});
  EXPECT_EQ(std::vector<TAppObjectPtr>{other}, FList->Objects());
  EXPECT_EQ((TEntries{"I AppObjectTerminateAll.Begin", "I AppObjectTerminateAll.End"}),
            NewLogEntries());
  EXPECT_EQ(count + 1, FList->ChangeCount());
}

TEST_F(TProcessListTest, AutomaticTerminationAtItsLimits) {
  const TAutoTerminateSettings kIdle{true, 35, false, 300};
  const TAutoTerminateSettings kAge{false, 35, true, 300};
  const TAutoTerminateSettings kNone{false, 0, false, 0};
  const struct {
    const char* Label;
    TAutoTerminateSettings Settings;
    bool FromStart;  // the moment counts from the launch, else from the latest answer
    std::int64_t Milliseconds;
    const char* Line;  // the line before ".Terminating"; null: the object survives
  } kCases[] = {
      {"idle 34.999 s", kIdle, false, 34999, nullptr},
      {"idle 35 s", kIdle, false, 35000, ".DeleteByDelay"},
      {"idle, the clock set back 35 s", kIdle, false, -35000, ".DeleteByDelay"},
      {"age 299.999 s", kAge, true, 299999, nullptr},
      {"age 300 s", kAge, true, 300000, ".DeleteByLongWork"},
      {"both rules off", kNone, true, 100000000, nullptr},
  };
  for (const auto& c : kCases) {
    const TAppObjectPtr object = Choose();
    Run(object);
    const TDateTime from =
        c.FromStart ? object->StartDateTime() : object->ExecutingFinishDateTime();
    NewLogEntries();
    const std::int32_t count = FList->ChangeCount();
    FList->AutoTerminate(c.Settings, After(from, c.Milliseconds));
    EXPECT_EQ(c.Line == nullptr, Listed(object)) << c.Label;
    EXPECT_EQ(c.Line == nullptr ? count : count + 1, FList->ChangeCount()) << c.Label;
    const TEntries expected = c.Line == nullptr
                                  ? TEntries{}
                                  : TEntries{Line(object, c.Line), Line(object, ".Terminating")};
    EXPECT_EQ(expected, NewLogEntries()) << c.Label;
    FList->EndAll();
  }
}

TEST_F(TProcessListTest, AutomaticTerminationJudgesOnlyWaitingStandingObjects) {
  const TAppObjectPtr neverAnswered = Choose(true, "a");
  FList->Release(neverAnswered);
  const TAppObjectPtr busy = Choose(true, "b");
  auto held = RunHeld(busy);
  const TAppObjectPtr single = Choose(false);
  const TDateTime late = After(common::Now(), 100000000);

  // The idle rule needs an answer to count from; executing and single-shot objects are
  // never judged.
  FList->AutoTerminate({true, 0, false, 0}, late);
  EXPECT_EQ((std::vector<TAppObjectPtr>{neverAnswered, busy, single}), FList->Objects());
  FList->AutoTerminate({false, 0, true, 0}, late);
  EXPECT_EQ((std::vector<TAppObjectPtr>{busy, single}), FList->Objects());

  FLauncher->ReleaseHeld();
  held->Get();
  FList->Release(single);
  FList->AutoTerminate({true, 0, true, 0}, late);
  EXPECT_EQ(0u, FList->Count());
}

TEST_F(TProcessListTest, TheChangeCounterMovesWithEveryChange) {
  const std::int32_t start = FList->ChangeCount();
  const TAppObjectPtr a = Choose(true, "a");
  EXPECT_EQ(start + 1, FList->ChangeCount());
  Run(a);
  EXPECT_EQ(start + 2, FList->ChangeCount());
  const TAppObjectPtr b = Choose(true, "b");
  Run(b);
  (void)FList->Snapshot();
  (void)FList->Objects();
  EXPECT_EQ(start + 4, FList->ChangeCount());
  // The automatic termination moves it by the number it ended: both here.
  FList->AutoTerminate({true, 0, false, 0}, After(common::Now(), 1000000));
  EXPECT_EQ(start + 6, FList->ChangeCount());
  FList->AutoTerminate({true, 0, false, 0}, After(common::Now(), 1000000));
  EXPECT_EQ(start + 6, FList->ChangeCount());
}

TEST_F(TProcessListTest, TheSnapshotCopiesEachObjectsValues) {
  const TAppObjectPtr standing =
      FList->Choose(kPath, "report", FAccount, "ru", "s \"1\"", true, "\"a\" \"b c\" ");
  Run(standing);
  const TAppObjectPtr single = FList->Choose(kOtherPath, "other", "", "", "", false, "\"x\" ");
  auto held = RunHeld(Choose(true, "busy"));

  const std::vector<TProcessInfo> rows = FList->Snapshot();
  ASSERT_EQ(3u, rows.size());
  const TProcessInfo& s = rows[0];
  EXPECT_EQ(standing->Id(), s.Id);
  EXPECT_EQ("report", s.AppName);
  EXPECT_TRUE(s.Standing);
  EXPECT_EQ(TFakeAppLauncher::kFirstPid, s.ProcessId);
  EXPECT_EQ(0, s.Executing);
  EXPECT_EQ(0, s.ActiveQueryCount);
  EXPECT_EQ(1, s.TotalQueryCount);
  EXPECT_EQ(standing->StartDateTime(), s.StartDateTime);
  EXPECT_EQ(standing->ExecutingStartDateTime(), s.ExecutingStartDateTime);
  EXPECT_EQ(standing->ExecutingFinishDateTime(), s.ExecutingFinishDateTime);
  EXPECT_LE(s.StartDateTime, s.ExecutingStartDateTime);
  EXPECT_LE(s.ExecutingStartDateTime, s.ExecutingFinishDateTime);
  EXPECT_EQ(FAccount, s.Account);
  EXPECT_EQ("ru", s.Lang);
  EXPECT_EQ("s \"1\"", s.Session);
  EXPECT_EQ("\"a\" \"b c\" ", s.Params);

  const TProcessInfo& o = rows[1];
  EXPECT_EQ(single->Id(), o.Id);
  EXPECT_EQ("other", o.AppName);
  EXPECT_FALSE(o.Standing);
  EXPECT_EQ(0, o.ProcessId);
  EXPECT_EQ(1, o.ActiveQueryCount);
  EXPECT_EQ(0, o.ExecutingStartDateTime);
  EXPECT_EQ(0, o.ExecutingFinishDateTime);
  EXPECT_EQ("\"x\" ", o.Params);

  EXPECT_EQ(1, rows[2].Executing);
  EXPECT_EQ("\"p\" ", rows[2].Params);
  FLauncher->ReleaseHeld();
  held->Get();
  FList->Release(single);
}

TEST_F(TProcessListTest, EndAllTellsEveryProgramToEnd) {
  const TAppObjectPtr a = Choose(true, "a");
  Run(a);
  const TAppObjectPtr b = Choose(true, "b");
  Run(b);
  const TAppObjectPtr single = Choose(false);
  const std::string blockName = a->BlockName();
  FList->EndAll();
  EXPECT_EQ(0u, FList->Count());
  EXPECT_TRUE(a->Terminating());
  EXPECT_TRUE(b->Terminating());
  EXPECT_FALSE(single->Terminating());  // nothing to tell a single-shot object
  for (const auto& object : {a, b}) EXPECT_TRUE(FLauncher->WaitForEnd(object->ProcessId()));
  FList->Release(single);  // its request still ends as usual
  EXPECT_TRUE(a->ProcessEnded());
}

TEST_F(TProcessListTest, ObjectsWithARequestAssignedAreNotEndedByTheRules) {
  // Chosen by a request that has not started executing yet.
  const TAppObjectPtr chosen = Choose(true, "a");
  Run(Choose(true, "b"));  // answered once, so the idle rule judges it too
  const TAppObjectPtr answered = FList->Objects().at(1);
  Run(chosen);                           // the chosen object has answered before as well ...
  ASSERT_EQ(chosen, Choose(true, "a"));  // ... and is chosen again
  ASSERT_EQ(1, chosen->ActiveQueryCount());
  ASSERT_EQ(0, chosen->Executing());
  const TDateTime late = After(common::Now(), 100000000);

  const struct {
    const char* Label;
    std::function<void()> Command;
  } kCommands[] = {
      {"terminate all waiting", [this] { FList->TerminateAllWaiting(); }},
      {"idle rule",
       [&] {
         FList->AutoTerminate({true, 0, false, 0}, late);
       }},
      {"age rule",
       [&] {
         FList->AutoTerminate({false, 0, true, 0}, late);
       }},
  };
  for (const auto& c : kCommands) {
    if (!Listed(answered))
      Run(FList->Choose(kPath, "report", FAccount + "b", "ru", "s1", true, "p"));
    c.Command();
    EXPECT_TRUE(Listed(chosen)) << c.Label;
    EXPECT_FALSE(chosen->Terminating()) << c.Label;
    EXPECT_EQ(1u, FList->Count()) << c.Label << ": the free one goes";
  }
  // Its request still runs as usual; free again, it goes like the others.
  EXPECT_EQ("answer:\"p\" ", Run(chosen));
  FList->TerminateAllWaiting();
  EXPECT_EQ(0u, FList->Count());
}

TEST_F(TProcessListTest, ACapEndsTheLongestIdleProcessWithinIt) {
  const struct {
    const char* Label;
    TProcessLimits Limits;
    std::string NewPath;  // of the request that needs one more process
    std::size_t Ended;    // index among the three made below
    const char* Line;
  } kCases[] = {
      // Made in this order: 0 report, 1 other, 2 report; then 0 answers again, so 2 has
      // been idle longest among report's and 1 of all.
      {"per app", {2, 0}, kPath, 2, "Limit MaxProcesses 2 for report: report pid "},
      {"total", {0, 3}, kOtherPath, 1, "Limit MaxProcesses 3 in total: report pid "},
      {"total, for an app below its own cap",
       {5, 3},
       kPath,
       1,
       "Limit MaxProcesses 3 in total: report pid "},
  };
  for (const auto& c : kCases) {
    std::vector<TAppObjectPtr> made;
    // Idle time is told by the end of the latest answer, to the millisecond: each answer
    // ends in a millisecond of its own, however fast the fake answers.
    const auto nextMillisecond = [] {
      const gw::common::TDateTime start = gw::common::Now();
      while (gw::common::Now() == start) std::this_thread::yield();
    };
    for (const auto& [path, key] : {std::pair{kPath, "0"}, {kOtherPath, "1"}, {kPath, "2"}}) {
      made.push_back(FList->Choose(path, "report", FAccount + key, "ru", "s1", true, "p"));
      Run(made.back());
      nextMillisecond();
    }
    Run(FList->Choose(kPath, "report", FAccount + "0", "ru", "s1", true, "p"));
    NewLogEntries();
    const TAppObjectPtr added =
        FList->Choose(c.NewPath, "report", FAccount + "new", "ru", "s1", true, "p", c.Limits);
    FList->Release(added);
    const TEntries entries = NewLogEntries();
    ASSERT_LE(2u, entries.size()) << c.Label;
    EXPECT_EQ(std::string("E ") + c.Line + std::to_string(made[c.Ended]->ProcessId()) +
                  " ended to make room",
              entries[0])
        << c.Label;
    EXPECT_EQ(Line(made[c.Ended], ".Terminating"), entries[1]) << c.Label;
    for (std::size_t i = 0; i < made.size(); ++i)
      EXPECT_EQ(i != c.Ended, Listed(made[i])) << c.Label << " " << i;
    EXPECT_TRUE(FLauncher->WaitForEnd(made[c.Ended]->ProcessId())) << c.Label;
    FList->EndAll();
  }
}

TEST_F(TProcessListTest, ACapWithNothingIdleRefusesTheRequest) {
  const TAppObjectPtr executing = Choose(true, "a");
  auto held = RunHeld(executing);
  const TAppObjectPtr chosen = Choose(true, "b");  // chosen, not executing yet
  const TAppObjectPtr single = Choose(false);      // single-shot ones do not count
  const std::size_t launches = FLauncher->StandingLaunches().size();
  NewLogEntries();
  const std::int32_t count = FList->ChangeCount();
  const struct {
    TProcessLimits Limits;
    const char* Text;
    const char* Line;
  } kCases[] = {
      {{2, 0},
       "Application report has reached its limit of 2 processes; try again later",
       "E Limit MaxProcesses 2 for report: no idle process, request refused"},
      {{0, 2},
       "The gateway has reached its limit of 2 processes; try again later",
       "E Limit MaxProcesses 2 in total: no idle process, request refused"},
  };
  for (const auto& c : kCases) {
    try {
      (void)FList->Choose(kPath, "report", FAccount + "c", "ru", "s1", true, "p", c.Limits);
      ADD_FAILURE() << c.Text;
    } catch (const EGatewayStatusError& e) {
      EXPECT_EQ(503, e.Status());
      EXPECT_EQ(1, e.RetryAfter());
      EXPECT_EQ(c.Text, e.Message());
    }
    EXPECT_EQ(TEntries{c.Line}, NewLogEntries());
  }
  EXPECT_EQ(launches, FLauncher->StandingLaunches().size());
  EXPECT_EQ((std::vector<TAppObjectPtr>{executing, chosen, single}), FList->Objects());
  EXPECT_EQ(count, FList->ChangeCount());
  // A request that reuses a listed process needs no room.
  FList->Release(chosen);
  EXPECT_EQ(chosen, FList->Choose(kPath, "report", FAccount + "b", "ru", "s1", true, "p", {1, 1}));
  FList->Release(chosen);
  FList->Release(single);
  FLauncher->ReleaseHeld();
  held->Get();
}

TEST_F(TProcessListTest, AfterTheCloseNothingIsChosenAndAssignedObjectsEnd) {
  const TAppObjectPtr idle = Choose(true, "a");
  FList->Release(idle);
  const TAppObjectPtr chosen = Choose(true, "b");
  NewLogEntries();
  FList->EndForClose(4);
  try {
    (void)Choose(true, "a");
    ADD_FAILURE() << "chosen after the close";
  } catch (const EGatewayStatusError& e) {
    EXPECT_EQ(503, e.Status());
    EXPECT_EQ("The gateway is closing", e.Message());
  }
  EXPECT_THROW(Run(chosen), EGatewayStatusError);
  EXPECT_EQ((TEntries{"E Limit StopTimeout 4 s: request refused, the gateway is closing",
                      Line(chosen, ".ExecuteStanding.Begin report \"p\" "),
                      "E Limit StopTimeout 4 s: request refused, the gateway is closing"}),
            NewLogEntries());
  EXPECT_FALSE(idle->Terminating()) << "the teardown ends it";
}

}  // namespace
}  // namespace gw::gateway
