/*
 * Exercises TAppObject, which runs an application program for an account either as a standing
 * process served through a named shared-memory block or single-shot with its console output as the
 * answer. TAppObjectTest uses real probe and sample programs and checks answers, launch arguments,
 * log lines, and that TearDown leaves no process or /dev/shm name behind. TAppObjectFakeTest
 * replaces the launcher with TFakeAppLauncher, whose scripted answers, held requests and endings
 * reach termination, program death, time limits and the gateway's close without running a program.
 * TBlockNameTest swaps the block tag source to force name collisions. Each test calls
 * NewLogEntries both to check the log lines written so far and to drop them.
 */
#include "gateway/unAppObject.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/cuProcess.h"
#include "common/desktop/cuLocalization.h"
#include "gateway/unWebMMF.h"
#include "tests/gateway/AppTestSupport.h"
#include "tests/gateway/FakeAppLauncher.h"
#include "tests/gateway/FutexProbe.h"
#include "tests/gateway/ShmTestNames.h"

namespace gw::gateway {
namespace {

using TEntries = std::vector<std::string>;

// A second view of an object's block, to see what the gateway wrote.
std::unique_ptr<TWebMemoryMappedFile> View(const TAppObject& AObject) {
  // This opens a second mapping of the same block by name, so a test sees the states the object
  // wrote without going through the object.
  return std::make_unique<TWebMemoryMappedFile>(AObject.BlockName());
}

class TAppObjectTest : public TLoggedTest {
 protected:
  void SetUp() override {
    TLoggedTest::SetUp();
    // Fixing the default and the active language keeps the messages compared below in one
    // language.
    common::Localization().SetDefaultLanguage(1033);
    common::Localization().SetActiveLanguage(1033);
    // A unique account per test program run keeps its block names apart from others'.
    FAccount = "h4b" + std::to_string(::getpid());
  }

  // Ends every standing program this test started and waits until each has been reaped,
  // so that no process and no block name outlives the test.
  void TearDown() override {
    // Only standing objects have a process. One that has not ended yet is terminated, then the
    // test waits until it has been seen to end.
    for (const auto& object : FObjects) {
      if (!object->Standing()) continue;
      if (!object->ProcessEnded()) object->Terminate();
      EXPECT_TRUE(WaitUntil([&] { return object->ProcessEnded(); })) << object->BlockName();
    }
    // The names are copied first because clearing FObjects drops the last references. Each name
    // must be gone from /dev/shm afterwards, and single-shot objects have an empty name.
    std::vector<std::string> names;
    for (const auto& object : FObjects) names.push_back(object->BlockName());
    FObjects.clear();
    for (const auto& name : names) {
      if (!name.empty()) {
        EXPECT_FALSE(ShmNameExists(name)) << name;
      }
    }
    // The reaper must be watching no child, and NoChildLeft confirms that no process from this
    // test remains.
    EXPECT_TRUE(WaitUntil([] { return common::TChildReaper::Instance().WatchedCount() == 0; }));
    EXPECT_TRUE(NoChildLeft());
    TLoggedTest::TearDown();
  }

  // /dev/shm is where Linux shows POSIX shared-memory objects by name.
  static bool ShmNameExists(const std::string& AName) {
    return std::filesystem::exists("/dev/shm/" + AName);
  }

  // Every object is kept in FObjects so TearDown can end and check it. The program name passed on
  // is the path's file name.
  TAppObjectPtr Make(const std::string& APath, bool AStanding, const std::string& ALang = "1049",
                     const std::string& ASession = "s1") {
    FObjects.push_back(
        std::make_shared<TAppObject>(APath, std::filesystem::path(APath).filename().string(),
                                     FAccount, ALang, ASession, AStanding));
    return FObjects.back();
  }

  std::string FAccount;
  std::vector<TAppObjectPtr> FObjects;
};

// Terminates a standing object when a test leaves early, before the pending request's
// future (declared earlier) waits for that request.
class TTerminateOnExit {
 public:
  // The guard is declared after the request's future, so it is destroyed first. Its Terminate ends
  // the waiting request before the future's destructor blocks on it.
  explicit TTerminateOnExit(TAppObject& AObject) : FObject(AObject) {}
  ~TTerminateOnExit() {
    // Terminate is skipped if the test already called it.
    if (!FObject.Terminating()) FObject.Terminate();
  }
  TTerminateOnExit(const TTerminateOnExit&) = delete;
  TTerminateOnExit& operator=(const TTerminateOnExit&) = delete;

 private:
  TAppObject& FObject;
};

TEST_F(TAppObjectTest, StandingProgramAnswersSeveralRequests) {
  // Launch values with a blank, quotes and a trailing backslash arrive as they are.
  const TAppObjectPtr object = Make(STANDING_PROBE, true, "en US", "s \"q\" \\");
  // For a name such as "h4b4242_3F2A9C_MMF" the length is the prefix plus 10: six hexadecimal
  // digits and "_MMF".
  const std::string name = object->BlockName();
  // account, "_", six upper-case hexadecimal digits, "_MMF"
  const std::string prefix = FAccount + "_";
  ASSERT_EQ(prefix.size() + 10, name.size()) << name;
  EXPECT_EQ(prefix, name.substr(0, prefix.size())) << name;
  EXPECT_EQ(std::string::npos, name.substr(prefix.size(), 6).find_first_not_of("0123456789ABCDEF"))
      << name;
  EXPECT_EQ("_MMF", name.substr(prefix.size() + 6)) << name;
  EXPECT_TRUE(object->Standing());
  EXPECT_GT(object->ProcessId(), 0);
  // The probe answers with "request=", the request text, then ";argv=" and its launch arguments
  // joined by "|".
  const std::string launch =
      ";argv=memorymappedfile=" + name + "|db=" + FAccount + "|lang=en US|session=s \"q\" \\";
  const std::string kRequests[] = {"\"a=1\" ", "\"b=\xD0\x98\xD0\xBC\xD1\x8F\" \"c\" ", ""};
  for (const auto& request : kRequests) {
    // After each answer Executing is back to 0, and the start time is no later than the finish
    // time.
    EXPECT_EQ("request=" + request + launch, object->Execute(request, {})) << request;
    EXPECT_EQ(0, object->Executing());
    EXPECT_LE(object->ExecutingStartDateTime(), object->ExecutingFinishDateTime());
    EXPECT_FALSE(object->NeedTerminate());
  }
  // Reuse requires the same account, path, language and session. A different session is enough to
  // refuse it.
  EXPECT_TRUE(object->IsReusableFor(FAccount, STANDING_PROBE, "en US", "s \"q\" \\"));
  EXPECT_FALSE(object->IsReusableFor(FAccount, STANDING_PROBE, "en US", "other"));

  const std::string id = "AppObject." + std::to_string(object->Id());
  const TEntries entries = NewLogEntries();
  // Seven lines: Create, then Begin and End for each of the three requests. End carries the
  // answer's executor state as a number.
  ASSERT_EQ(7u, entries.size());
  EXPECT_EQ("I " + id + ".Create standing_probe " + FAccount, entries[0]);
  EXPECT_EQ("I " + id + ".ExecuteStanding.Begin standing_probe " + kRequests[0], entries[1]);
  EXPECT_EQ("I " + id + ".ExecuteStanding.End 2", entries[2]);

  // Terminate only tells the program through the block: server wssNeedTerminate, executor
  // wesWaitForQuery. It logs Terminating and makes the object unusable for reuse, and the probe
  // then ends on its own.
  object->Terminate();
  EXPECT_TRUE(object->Terminating());
  EXPECT_FALSE(object->IsReusableFor(FAccount, STANDING_PROBE, "en US", "s \"q\" \\"));
  EXPECT_EQ(TEntries{"I " + id + ".Terminating"}, NewLogEntries());
  const auto view = View(*object);
  EXPECT_EQ(TWebMMFServerState::wssNeedTerminate, view->ServerState());
  EXPECT_EQ(TWebMMFExecutorState::wesWaitForQuery, view->ExecutorState());
  EXPECT_TRUE(WaitUntil([&] { return object->ProcessEnded(); })) << "the program ends itself";
}

TEST_F(TAppObjectTest, TheSampleStandingProgramAnswers) {
  const TAppObjectPtr object = Make(ECHO_STANDING, true);
  // The sample program joins the parameters with CR LF.
  EXPECT_EQ("a=1\r\nb c", object->Execute("\"a=1\" \"b c\" ", {}));
  EXPECT_EQ("x=\"y\"", object->Execute(R"("x=\"y\"" )", {}));
}

TEST_F(TAppObjectTest, AStandingProgramThatCannotStartLeavesNothingBehind) {
  const struct {
    std::string Path, Message;
  } kCases[] = {
      {PathOf("missing"), "File not found: " + PathOf("missing")},
      {PathOf("missing-folder/app"), "Path not found: " + PathOf("missing-folder/app")},
  };
  // Each case must raise the stated message and log only Create and Destroy, since the object is
  // gone before the exception reaches the test.
  for (const auto& c : kCases) {
    try {
      Make(c.Path, true);
      ADD_FAILURE() << "no error for " << c.Path;
    } catch (const common::Exception& e) {
      EXPECT_EQ(c.Message, e.Message());
    }
    const TEntries entries = NewLogEntries();
    ASSERT_EQ(2u, entries.size()) << c.Path;
    EXPECT_NE(std::string::npos, entries[0].find(".Create ")) << c.Path;
    EXPECT_NE(std::string::npos, entries[1].find(".Destroy")) << c.Path;
    // rfind with position 0 tests for a prefix, so no shared-memory name may start with this
    // account.
    for (const auto& file : std::filesystem::directory_iterator("/dev/shm"))
      EXPECT_NE(0u, file.path().filename().string().rfind(FAccount + "_", 0)) << file.path();
  }
}

TEST_F(TAppObjectTest, SingleShotAnswersWithTheConsoleOutput) {
  const TAppObjectPtr object = Make(ECHO_SINGLE, false, "1049", "s \"1\"");
  EXPECT_FALSE(object->Standing());
  // A single-shot object has no block and no process until it executes.
  EXPECT_EQ("", object->BlockName());
  EXPECT_EQ(0, object->ProcessId());
  const std::string params = "\"a=1\" \"b c\" ";
  // The launch values and the request's parameters arrive as separate arguments. The probe prints
  // each one followed by CR LF.
  const common::TStringList arguments = {"db=" + FAccount, "lang=1049", "session=s \"1\"", "a=1",
                                         "b c"};
  EXPECT_EQ("db=" + FAccount + "\r\nlang=1049\r\nsession=s \"1\"\r\na=1\r\nb c\r\n",
            object->Execute(params, arguments));
  EXPECT_EQ(0, object->Executing());
  EXPECT_LE(object->ExecutingStartDateTime(), object->ExecutingFinishDateTime());
  // Terminate does nothing for a single-shot object, so Terminating stays false.
  object->Terminate();  // nothing for a single-shot object
  EXPECT_FALSE(object->Terminating());
  const std::string id = "AppObject." + std::to_string(object->Id());
  EXPECT_EQ((TEntries{"I " + id + ".Create echo_single " + FAccount,
                      "I " + id + ".ExecuteSingle echo_single " + params, "I ReadBuffers",
                      "I WaitForSingleObject", "I CloseHandles", "I CaptureConsoleOutput OK"}),
            NewLogEntries());
}

TEST_F(TAppObjectTest, SingleShotWithAMissingProgramAnswersEmpty) {
  const TAppObjectPtr object = Make(PathOf("missing"), false);
  EXPECT_EQ("", object->Execute("\"a\" ", {"db=", "lang=", "session=", "a"}));
  const TEntries entries = NewLogEntries();
  ASSERT_EQ(4u, entries.size());
  // The first two lines are Create and ExecuteSingle. The failure to start is logged with the
  // system's reason, and the request gets an empty answer.
  EXPECT_EQ("E Cannot start " + PathOf("missing") + ": No such file or directory", entries[2]);
  EXPECT_EQ("E CaptureConsoleOutput failed", entries[3]);
}

TEST_F(TAppObjectTest, ASingleShotProgramThatCannotStartIsNamedWithTheReason) {
  // The file is created without execute permission, which makes starting it fail with "Permission
  // denied".
  std::ofstream(PathOf("not-executable")) << "#!/bin/sh\necho x\n";
  const struct {
    std::string Path, Reason;
  } kCases[] = {
      {PathOf("missing-folder/app"), "No such file or directory"},
      {PathOf("not-executable"), "Permission denied"},
  };
  for (const auto& c : kCases) {
    const TAppObjectPtr object = Make(c.Path, false);
    // This drops the Create line, so the failure lines are at index 1 and 2.
    NewLogEntries();
    EXPECT_EQ("", object->Execute("\"a\" ", {"a"})) << c.Path;
    // AnsweringPid stays 0 when no program started.
    EXPECT_EQ(0, object->AnsweringPid()) << c.Path;
    const TEntries entries = NewLogEntries();
    ASSERT_EQ(3u, entries.size()) << c.Path;
    EXPECT_EQ("E Cannot start " + c.Path + ": " + c.Reason, entries[1]);
    EXPECT_EQ("E CaptureConsoleOutput failed", entries[2]);
  }
}

TEST_F(TAppObjectTest, TheAnsweringPidIsTheProgramThatRan) {
  const TAppObjectPtr single = Make(ECHO_SINGLE, false);
  EXPECT_EQ(0, single->AnsweringPid());
  single->Execute("", {});
  const pid_t first = single->AnsweringPid();
  EXPECT_LT(0, first);
  EXPECT_NE(::getpid(), first);
  // Each single-shot execution starts a new process, so the pid changes. A standing object's
  // answering pid is its one process.
  single->Execute("", {});  // every execution is a new program
  EXPECT_NE(first, single->AnsweringPid());
  const TAppObjectPtr standing = Make(ECHO_STANDING, true);
  EXPECT_LT(0, standing->AnsweringPid());
  EXPECT_EQ(standing->ProcessId(), standing->AnsweringPid());
}

// These objects are built directly rather than through Make, so TearDown does not track them.
// Leaving the scope destroys them in reverse order, which is why the Destroy lines run second then
// first.
TEST_F(TAppObjectTest, IdentifiersCountUpAndHeadEveryLine) {
  int id = 0;
  {
    const TAppObject first(ECHO_SINGLE, "echo_single", FAccount, "", "", false);
    const TAppObject second(ECHO_SINGLE, "echo_single", FAccount, "", "", false);
    id = first.Id();
    EXPECT_GE(id, 1);
    EXPECT_EQ(id + 1, second.Id());
  }
  const std::string first = "I AppObject." + std::to_string(id);
  const std::string second = "I AppObject." + std::to_string(id + 1);
  EXPECT_EQ((TEntries{first + ".Create echo_single " + FAccount,
                      second + ".Create echo_single " + FAccount, second + ".Destroy",
                      first + ".Destroy"}),
            NewLogEntries());
}

// The object over the fake launcher: how it takes the answers, the end and the
// termination of a standing program, without running one.
class TAppObjectFakeTest : public TLoggedTest {
 protected:
  void SetUp() override {
    TLoggedTest::SetUp();
    FAccount = "h4f" + std::to_string(::getpid());
    // Each test gets its own fake launcher. "hang" is scripted to be held without an answer.
    // Unscripted requests are answered as "answer:" plus the request, as the tests below expect.
    FLauncher = std::make_shared<TFakeAppLauncher>();
    FLauncher->Script("hang", {.Hold = true});
  }
  void TearDown() override {
    // Terminating every standing object that is not already terminating lets the fake programs end
    // before the launcher is released.
    for (const auto& object : FObjects)
      if (object->Standing() && !object->Terminating()) object->Terminate();
    FObjects.clear();
    FLauncher.reset();
    TLoggedTest::TearDown();
  }

  // All objects share one fake path, language and session, so IsReusableFor is asked with the same
  // values.
  TAppObjectPtr Make(bool AStanding = true) {
    FObjects.push_back(
        std::make_shared<TAppObject>(kPath, "fake", FAccount, "1049", "s1", AStanding, FLauncher));
    return FObjects.back();
  }

  static inline const std::string kPath = "/opt/apps/fake";
  std::string FAccount;
  std::shared_ptr<TFakeAppLauncher> FLauncher;
  std::vector<TAppObjectPtr> FObjects;
};

TEST_F(TAppObjectFakeTest, AnAnswerThatEndsTheProgramMarksTheObject) {
  const struct {
    std::string Request, Answer;
    TWebMMFExecutorState State;
  } kCases[] = {
      {"quit", "bye:quit", TWebMMFExecutorState::wesNeedTerminate},
      {"fatal", "fatal:fatal", TWebMMFExecutorState::wesFatalError},
  };
  for (const auto& c : kCases) {
    // Each request is scripted to answer with a final state: need-terminate or fatal error.
    FLauncher->Script(c.Request, {.Text = c.Answer, .State = c.State});
    const TAppObjectPtr object = Make();
    const auto view = View(*object);
    EXPECT_EQ(c.Answer, object->Execute(c.Request, {})) << c.Request;
    EXPECT_TRUE(object->NeedTerminate()) << c.Request;
    EXPECT_FALSE(object->IsReusableFor(FAccount, kPath, "1049", "s1")) << c.Request;
    // A final answer makes the object tell the program to end through the block at once.
    EXPECT_EQ(TWebMMFServerState::wssNeedTerminate, view->ServerState()) << c.Request;
    const std::string id = "AppObject." + std::to_string(object->Id());
    // The End line carries the answer's state as its numeric value.
    EXPECT_EQ("I " + id + ".ExecuteStanding.End " + std::to_string(static_cast<int>(c.State)),
              NewLogEntries().back())
        << c.Request;
    // A further request is refused without touching the block the program was told by.
    EXPECT_THROW(object->Execute("again", {}), EAppProcessTerminated) << c.Request;
    // The refused request must leave the block as the program last saw it.
    EXPECT_EQ(TWebMMFServerState::wssNeedTerminate, view->ServerState()) << c.Request;
    EXPECT_TRUE(FLauncher->WaitForEnd(object->ProcessId())) << c.Request;
  }
}

TEST_F(TAppObjectFakeTest, TerminateEndsAWaitingRequest) {
  const TAppObjectPtr object = Make();
  const auto view = View(*object);
  // The request holds its own reference, as dispatch does while the list may drop it.
  auto answer =
      std::async(std::launch::async, [copy = object] { return copy->Execute("hang", {}); });
  const TTerminateOnExit guard(*object);
  // WaitForHeld(1) returns once the fake program holds one request, so Terminate hits a request
  // that is really waiting.
  ASSERT_TRUE(FLauncher->WaitForHeld(1));
  EXPECT_EQ(1, object->Executing());
  object->Terminate();
  try {
    answer.get();
    ADD_FAILURE() << "the waiting request got an answer";
  } catch (const EAppProcessTerminated& e) {
    EXPECT_STREQ("The application process was terminated", e.what());
    EXPECT_STREQ("EAppProcessTerminated", e.ClassName());
  }
  // Executing returns to 0 even though the request ended in an exception.
  EXPECT_EQ(0, object->Executing());
  EXPECT_LE(object->ExecutingStartDateTime(), object->ExecutingFinishDateTime());
  EXPECT_EQ(TWebMMFServerState::wssNeedTerminate, view->ServerState());
  EXPECT_TRUE(FLauncher->WaitForEnd(object->ProcessId())) << "the program ends itself";
}

// Pauses of the standing wait for one scope, then the ones before.
class TWaitPausesScope {
 public:
  // SetWaitPauses returns the pauses it replaces. The destructor restores them, so later tests
  // keep the normal pauses.
  explicit TWaitPausesScope(TWaitPauses APauses) : FBefore(SetWaitPauses(APauses)) {}
  TWaitPausesScope(const TWaitPausesScope&) = delete;
  TWaitPausesScope& operator=(const TWaitPausesScope&) = delete;
  ~TWaitPausesScope() { SetWaitPauses(FBefore); }

 private:
  TWaitPauses FBefore;
};

// A request asleep on the block's word between two looks is woken by whatever ends it: with
// pauses of a minute, only the wake-up can end it within the test.
TEST_F(TAppObjectFakeTest, WhatEndsAWaitingRequestWakesIt) {
  using namespace std::chrono_literals;
  // Both pauses are a minute, far longer than the 10 s allowed below, so only a wake-up can end a
  // request in time.
  const TWaitPausesScope pauses({60s, 60s});
  const struct {
    const char* Label;
    std::function<void(TAppObject&, TFakeAppLauncher&)> End;
    std::string Error;
  } kCases[] = {
      {"Terminate", [](TAppObject& AObject, TFakeAppLauncher&) { AObject.Terminate(); },
       "The application process was terminated"},
      {"the program's end",
       [](TAppObject& AObject, TFakeAppLauncher& ALauncher) {
         ASSERT_TRUE(ALauncher.EndProgram(AObject.ProcessId(), SIGKILL));
       },
       "The application process ended without an answer"},
      {"the close", [](TAppObject& AObject, TFakeAppLauncher&) { AObject.EndForClose(0); },
       "The gateway is closing"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Label);
    const TAppObjectPtr object = Make();
    std::atomic<pid_t> requester{0};
    // The requesting thread stores its kernel thread id, which the futex probe needs.
    auto answer = std::async(std::launch::async, [copy = object, &requester] {
      requester = ::gettid();
      return copy->Execute("hang", {});
    });
    const TTerminateOnExit guard(*object);
    // The end must happen while the request is asleep on the shared word, not between two looks at
    // the block.
    ASSERT_TRUE(WaitUntil([&] { return requester != 0 && test::SleepsInSharedFutex(requester); }))
        << "the request never slept on the word";
    // Each case's End is the event under test: Terminate, a SIGKILL to the program, or
    // EndForClose.
    c.End(*object, *FLauncher);
    ASSERT_EQ(std::future_status::ready, answer.wait_for(10s));
    try {
      answer.get();
      ADD_FAILURE() << "the waiting request got an answer";
    } catch (const std::exception& e) {
      EXPECT_EQ(c.Error, e.what());
    }
  }
}

TEST_F(TAppObjectFakeTest, AProgramThatEndsWhileARequestWaitsEndsTheRequest) {
  // The end status is in wait() form, with the exit code in the second byte, so 3 << 8 is reported
  // as "exit code 3".
  FLauncher->Script("crash", {.Answer = false, .EndStatus = 3 << 8});
  const struct {
    std::string Request;
    bool Kill;
    std::string Status;
  } kCases[] = {
      {"hang", true, "signal 9"},
      {"crash", false, "exit code 3"},
  };
  for (const auto& c : kCases) {
    const TAppObjectPtr object = Make();
    auto answer = std::async(std::launch::async,
                             [copy = object, &c] { return copy->Execute(c.Request, {}); });
    const TTerminateOnExit guard(*object);
    // For hang, the kill comes only after the request is held, so the program ends while the
    // request waits. The scripted crash ends the program by itself.
    if (c.Kill) {
      ASSERT_TRUE(FLauncher->WaitForHeld(1)) << c.Request;
      ASSERT_TRUE(FLauncher->EndProgram(object->ProcessId(), SIGKILL));
    }
    try {
      answer.get();
      ADD_FAILURE() << "an answer for " << c.Request;
    } catch (const EAppProcessEnded& e) {
      EXPECT_STREQ("The application process ended without an answer", e.what()) << c.Request;
    }
    EXPECT_TRUE(object->ProcessEnded()) << c.Request;
    EXPECT_TRUE(object->NeedTerminate()) << c.Request;
    EXPECT_FALSE(object->IsReusableFor(FAccount, kPath, "1049", "s1")) << c.Request;
    // The last log line names the end: "signal 9" for the kill, "exit code 3" for the scripted
    // crash.
    EXPECT_EQ("E AppObject." + std::to_string(object->Id()) + ".ProcessEnded " + c.Status,
              NewLogEntries().back())
        << c.Request;
    // A later request is refused with the same exception and not sent anywhere.
    EXPECT_THROW(object->Execute("again", {}), EAppProcessEnded) << c.Request;
  }
}

TEST_F(TAppObjectFakeTest, AProgramThatEndsUnaskedWithoutARequestIsLogged) {
  // Only an end nobody reports otherwise gets the line: a request assigned reports it
  // itself, and a program told to end is expected to.
  const struct {
    std::string Name;
    void (*Before)(TAppObject&);
    std::size_t Lines;
  } kCases[] = {
      {"waiting", [](TAppObject&) {}, 1},
      {"a request assigned", [](TAppObject& AObject) { AObject.BeginRequest("\"a\" "); }, 0},
      {"told to end", [](TAppObject& AObject) { AObject.Terminate(); }, 0},
  };
  for (const auto& c : kCases) {
    const TAppObjectPtr object = Make();
    c.Before(*object);
    (void)NewLogEntries();
    ASSERT_TRUE(FLauncher->EndProgram(object->ProcessId(), SIGKILL)) << c.Name;
    const std::string prefix = "E AppObject." + std::to_string(object->Id()) + ".ProcessEnded";
    const TEntries entries = NewLogEntries();
    // Only lines with this object's ProcessEnded prefix are counted, so other lines do not affect
    // the result.
    const auto lines =
        std::count_if(entries.begin(), entries.end(),
                      [&](const std::string& AEntry) { return AEntry.starts_with(prefix); });
    EXPECT_EQ(c.Lines, static_cast<std::size_t>(lines)) << c.Name;
    if (c.Lines == 1) {
      EXPECT_EQ(prefix + " signal 9", entries.back()) << c.Name;
    }
    EXPECT_TRUE(object->NeedTerminate()) << c.Name;
  }
}

TEST_F(TAppObjectFakeTest, TheAnswerOfAProgramThatEndedRightAfterItIsTaken) {
  // The fake program answers and then ends with status 0 right after its answer.
  FLauncher->Script("last", {.Text = "last answer", .EndStatus = 0});
  const TAppObjectPtr object = Make();
  // The answer is still returned, even though the program is gone by the time the object looks
  // again.
  EXPECT_EQ("last answer", object->Execute("last", {}));
  EXPECT_TRUE(FLauncher->WaitForEnd(object->ProcessId()));
  EXPECT_TRUE(object->ProcessEnded());
  EXPECT_TRUE(object->NeedTerminate());
}

TEST_F(TAppObjectFakeTest, SingleShotHandsItsArgumentsToTheLauncherAsTheyAre) {
  const TAppObjectPtr object = Make(false);
  // The arguments include quotes, a trailing backslash and an empty string. The fake output ends
  // each one with CR LF, which gives the final CR LF CR LF.
  const common::TStringList arguments = {"db=" + FAccount, "lang=1049", "session=s1",
                                         "a \"b\"",        "c\\",       ""};
  EXPECT_EQ("db=" + FAccount + "\r\nlang=1049\r\nsession=s1\r\na \"b\"\r\nc\\\r\n\r\n",
            object->Execute("\"a \\\"b\\\"\" \"c\\\\\" \"\" ", arguments));
  // Exactly one capture was made, with the path and the arguments untouched. No standing launch
  // happened.
  ASSERT_EQ(1u, FLauncher->Captures().size());
  EXPECT_EQ(kPath, FLauncher->Captures()[0].Path);
  EXPECT_EQ(arguments, FLauncher->Captures()[0].Arguments);
  EXPECT_TRUE(FLauncher->StandingLaunches().empty());
}

TEST_F(TAppObjectFakeTest, ALimitEndsTheProgramOfAWaitingRequest) {
  const struct {
    const char* Label;
    // A Timeout of 1 ends the wait after about a second. A Timeout of 0 sets no limit, so only
    // EndForClose ends the wait.
    std::int32_t Timeout;
    bool Close;  // EndForClose while the request waits
    int Status;
    std::string Text, Line;
  } kCases[] = {
      {"timeout", 1, false, 504, "Application fake did not answer within 1 s", "Limit Timeout 1 s"},
      {"close", 0, true, 503, "The gateway is closing", "Limit StopTimeout 7 s"},
  };
  for (const auto& c : kCases) {
    const TAppObjectPtr object = Make();
    const auto view = View(*object);
    NewLogEntries();
    const auto begin = std::chrono::steady_clock::now();
    auto answer = std::async(std::launch::async, [copy = object, &c] {
      return copy->Execute("hang", {}, {.Timeout = c.Timeout});
    });
    const TTerminateOnExit guard(*object);
    ASSERT_TRUE(FLauncher->WaitForHeld(1)) << c.Label;
    // EndForClose's argument appears in the log as the stop timeout in seconds, here "StopTimeout
    // 7 s".
    if (c.Close) object->EndForClose(7);
    try {
      answer.get();
      ADD_FAILURE() << "an answer for " << c.Label;
    } catch (const EGatewayStatusError& e) {
      EXPECT_EQ(c.Status, e.Status()) << c.Label;
      EXPECT_EQ(c.Text, e.Message()) << c.Label;
      EXPECT_EQ(0, e.RetryAfter()) << c.Label;
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    if (c.Timeout > 0) {
      // The timeout case must have waited at least its full limit before failing.
      EXPECT_GE(took, std::chrono::seconds(c.Timeout)) << c.Label;
    }
    // The program is ended by signal, and told through its block as well.
    EXPECT_EQ(object->ProcessId(), FLauncher->Endings().back()) << c.Label;
    EXPECT_TRUE(FLauncher->WaitForEnd(object->ProcessId())) << c.Label;
    EXPECT_TRUE(object->NeedTerminate()) << c.Label;
    EXPECT_EQ(TWebMMFServerState::wssNeedTerminate, view->ServerState()) << c.Label;
    const TEntries entries = NewLogEntries();
    ASSERT_FALSE(entries.empty()) << c.Label;
    EXPECT_EQ("E " + c.Line + ": fake pid " + std::to_string(object->ProcessId()) + " ended",
              entries.back())
        << c.Label;
  }
  // Each case signalled its own program once, so there are two endings in total.
  EXPECT_EQ(2u, FLauncher->Endings().size());
}

TEST_F(TAppObjectFakeTest, AfterTheCloseNoRequestStarts) {
  const TAppObjectPtr object = Make();
  // After the close with 3, the refusal is logged with that stop timeout and answered with status
  // 503.
  object->EndForClose(3);
  NewLogEntries();
  try {
    (void)object->Execute("a", {});
    ADD_FAILURE() << "the request ran";
  } catch (const EGatewayStatusError& e) {
    EXPECT_EQ(503, e.Status());
  }
  EXPECT_EQ("E Limit StopTimeout 3 s: request refused, the gateway is closing",
            NewLogEntries().back());
  // Refusing the request signals no program. The idle process is ended only by TearDown's
  // Terminate.
  EXPECT_TRUE(FLauncher->Endings().empty()) << "an idle program is left to the teardown";
}

// Block names: a name that exists is never shared; another tag is drawn.
class TBlockNameTest : public TAppObjectFakeTest {
 protected:
  // Tags "T00000", "T00001", ... in turn.
  void CountTags() {
    // The counter lives in the mutable lambda and starts at 0. Padding to five digits turns 7 into
    // "T00007".
    SetBlockTagSource([next = 0]() mutable {
      const std::string number = std::to_string(next++);
      return "T" + std::string(5 - number.size(), '0') + number;
    });
  }
  std::string NameOf(int ATag) const {
    const std::string number = std::to_string(ATag);
    // This builds the same name the object would take for that tag, for example tag 2 gives the
    // account followed by "_T00002_MMF".
    return FAccount + "_T" + std::string(5 - number.size(), '0') + number + "_MMF";
  }
  // Makes the object outside the gateway, as another gateway's block would be; it goes
  // when the test ends.
  void Plant(const std::string& AName) {
    // The name is recorded before the object is created, so TearDown unlinks it whichever
    // assertion stops the function.
    FPlanted.push_back(AName);
    // O_EXCL makes the plant fail if the name already exists. A size of 4096 lets the test see
    // later that the object was not truncated or reused.
    const common::TUniqueFd fd(::shm_open(("/" + AName).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600));
    ASSERT_TRUE(fd.Valid()) << AName;
    ASSERT_EQ(0, ::ftruncate(fd.Get(), 4096));
  }

 private:
  void TearDown() override {
    for (const auto& name : FPlanted) ::shm_unlink(("/" + name).c_str());
    // An empty function restores the default tag source for later tests.
    SetBlockTagSource({});
    TAppObjectFakeTest::TearDown();
  }
  std::vector<std::string> FPlanted;
};

TEST_F(TBlockNameTest, AnExistingNameDrawsAnotherTag) {
  CountTags();
  Plant(NameOf(0));
  Plant(NameOf(1));
  const TAppObjectPtr object = Make();
  // Tags 0 and 1 are taken, so the object draws tag 2 and its program still answers through that
  // block.
  EXPECT_EQ(NameOf(2), object->BlockName());
  EXPECT_EQ("answer:x", object->Execute("x", {}));
  // The planted objects stay as they were.
  for (int tag : {0, 1}) {
    struct stat status {};
    ASSERT_EQ(0, ::stat(("/dev/shm/" + NameOf(tag)).c_str(), &status)) << tag;
    EXPECT_EQ(4096, status.st_size) << tag;
  }
}

TEST_F(TAppObjectFakeTest, AnAccountThatCannotNameABlockIsRefusedBeforeAnyBlock) {
  // The longest accepted account is kMaxBlockAccountSize bytes, and one byte more is refused. The
  // message states the limit as 244 bytes.
  const std::string longest(kMaxBlockAccountSize, 'a');
  const struct {
    std::string Account;
    bool Accepted;
  } kCases[] = {
      {"a/b", false}, {"/main", false}, {"main/", false}, {longest, true}, {longest + "a", false},
  };
  for (const auto& c : kCases) {
    FAccount = c.Account;
    NewLogEntries();
    try {
      const TAppObjectPtr object = Make();
      EXPECT_TRUE(c.Accepted) << c.Account;
      EXPECT_EQ("answer:x", object->Execute("x", {})) << c.Account;
    } catch (const EAccountNameError& e) {
      EXPECT_FALSE(c.Accepted) << c.Account;
      EXPECT_EQ("The account \"" + c.Account +
                    "\" cannot name a transport block (no \"/\", at most 244 bytes)",
                e.Message());
      // A refused account logs only Create and Destroy, so no block or program was made for it.
      const TEntries entries = NewLogEntries();
      ASSERT_EQ(2u, entries.size()) << c.Account;
      EXPECT_TRUE(entries[0].ends_with(".Create fake " + c.Account)) << entries[0];
      EXPECT_TRUE(entries[1].ends_with(".Destroy")) << entries[1];
    }
  }
  // Of all the cases, only the longest account was accepted, so there is exactly one standing
  // launch.
  EXPECT_EQ(1u, FLauncher->StandingLaunches().size());
}

TEST_F(TBlockNameTest, AfterSixteenNamesThatExistCreationFails) {
  CountTags();
  // Every tag the object may try, from 0 to kMaxBlockNameTries - 1, is taken beforehand.
  for (int tag = 0; tag < kMaxBlockNameTries; ++tag) Plant(NameOf(tag));
  try {
    Make();
    ADD_FAILURE() << "an object was made";
  } catch (const common::EOSError& e) {
    // The failure is an OS error with EEXIST, and its message gives the 16 tries.
    EXPECT_EQ(EEXIST, e.ErrorCode());
    EXPECT_EQ("No free transport block name for the account \"" + FAccount + "\" after 16 tries",
              e.Message());
  }
  EXPECT_TRUE(FLauncher->StandingLaunches().empty());
  // The next tag's name does not exist, so no seventeenth name was tried.
  EXPECT_FALSE(TShmTestNames::Exists(NameOf(kMaxBlockNameTries)));
}

}  // namespace
}  // namespace gw::gateway
