// The monitor window's commands over a running gateway: terminate-all-waiting and
// terminate-selected, the automatic termination at its limits, the close question, a stop
// signal, the listener switch and a failed start-up. Real standing processes come from the
// sample program echo_standing; the window's clock is set by the tests.
#include "monitor/unMainForm.h"

#include <pthread.h>
#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <thread>

#include "monitor/unStopSignals.h"
#include "tests/monitor/WindowFixture.h"

namespace gw::monitor {

using testing::HttpGet;
using testing::MillisecondsAfter;
using testing::THttpAnswer;

class TMainFormTest : public QObject, public testing::TWindowFixture {
  Q_OBJECT

 private slots:
  void init() { SetUp(); }
  void cleanup() { TearDown(); }

  void TerminateAllWaitingAndSelected();
  void AutomaticTerminationAtItsLimits_data();
  void AutomaticTerminationAtItsLimits();
  void CloseAnsweredNoThenYes();
  void StopSignalClosesWithoutAQuestion();
  void ListenerSwitchOffAndOnWhileClientsConnect();
  void ActivationErrorLeavesTheBoxTickedAndTheServerOff();
  void StartupFailureShowsTheErrorAndTheWindowOpens();
};

// ---- termination commands ----

void TMainFormTest::TerminateAllWaitingAndSelected() {
  StartForm();
  StandingObject("a");
  StandingObject("b");
  const int c = StandingObject("c");
  std::future<THttpAnswer> busy = StartExecuting("c", 5000);
  RefreshAt(gw::common::Now());

  auto* terminateSelected = Control<QAction>("miTerminateSelected");
  FForm->pm1Popup();
  QVERIFY(!terminateSelected->isEnabled());
  QVERIFY(Control<QAction>("miTerminateAll")->isEnabled());

  // The button ends the waiting processes; the executing one stays.
  Control<QPushButton>("btTerminateAll")->click();
  QCOMPARE(Snapshot().size(), 1u);
  QCOMPARE(Snapshot().at(0).Id, c);
  QVERIFY(FErrors.empty());

  // d is selected with c, then leaves the list behind the window's back: the command ends
  // c (executing: its request fails) and skips d.
  const int d = StandingObject("d");
  RefreshAt(gw::common::Now());
  SelectIds({c, d});
  FForm->pm1Popup();
  QVERIFY(terminateSelected->isEnabled());
  FForm->Gateway().ProcessList()->TerminateSelected({d});
  const int e = StandingObject("e");
  terminateSelected->trigger();
  QCOMPARE(Snapshot().size(), 1u);
  QCOMPARE(Snapshot().at(0).Id, e);
  const THttpAnswer ended = busy.get();
  QCOMPARE(ended.StatusLine.substr(0, 12), std::string("HTTP/1.1 500"));
  QVERIFY(FErrors.empty());
  RefreshAt(gw::common::Now());
  QCOMPARE(RowIds(), std::vector<int>{e});
  QCOMPARE(SelectedIds(), std::vector<int>{});
}

void TMainFormTest::AutomaticTerminationAtItsLimits_data() {
  QTest::addColumn<bool>("idleRule");
  QTest::addColumn<QString>("idleLimit");
  QTest::addColumn<bool>("ageRule");
  QTest::addColumn<QString>("ageLimit");
  QTest::addColumn<bool>("fromStart");  // seconds counted from the start, else from the end
  QTest::addColumn<int>("seconds");
  QTest::addColumn<bool>("ended");
  QTest::newRow("idle 34 s of 35") << true << "35" << false << "300" << false << 34 << false;
  QTest::newRow("idle 35 s of 35") << true << "35" << false << "300" << false << 35 << true;
  QTest::newRow("idle, box emptied") << true << "" << false << "300" << false << 0 << true;
  QTest::newRow("idle 35 s, rule off") << false << "35" << true << "300" << false << 35 << false;
  QTest::newRow("age 299 s of 300") << false << "35" << true << "300" << true << 299 << false;
  QTest::newRow("age 300 s of 300") << false << "35" << true << "300" << true << 300 << true;
  QTest::newRow("age, box emptied") << false << "35" << true << "" << true << 0 << true;
  QTest::newRow("both rules off") << false << "" << false << "" << true << 100000 << false;
}

void TMainFormTest::AutomaticTerminationAtItsLimits() {
  QFETCH(bool, idleRule);
  QFETCH(QString, idleLimit);
  QFETCH(bool, ageRule);
  QFETCH(QString, ageLimit);
  QFETCH(bool, fromStart);
  QFETCH(int, seconds);
  QFETCH(bool, ended);
  StartForm();
  StandingObject("a");
  Control<QCheckBox>("cbAutoTerminate")->setChecked(idleRule);
  Control<QLineEdit>("edAutoTerminateInterval")->setText(idleLimit);
  Control<QCheckBox>("cbAutoTerminateStarted")->setChecked(ageRule);
  Control<QLineEdit>("edAutoTerminateStartedInterval")->setText(ageLimit);
  const TProcessInfo info = Snapshot().at(0);
  const TDateTime base = fromStart ? info.StartDateTime : info.ExecutingFinishDateTime;
  FNow = MillisecondsAfter(base, seconds * 1000LL);
  FForm->tmAutoTerminateTimer();
  QCOMPARE(Snapshot().empty(), ended);
}

// ---- closing ----

void TMainFormTest::CloseAnsweredNoThenYes() {
  StartForm();
  const int waiting = StandingObject("a");
  const int busyId = StandingObject("b");
  std::future<THttpAnswer> busy = StartExecuting("b", 3000);
  // The busy request's own lines may come at any moment; the window's are what counts.
  const std::string busyPrefix = "AppObject." + std::to_string(busyId) + ".Execute";
  const auto windowLines = [&] {
    std::vector<std::string> lines = NewLogTexts();
    std::erase_if(lines, [&](const std::string& ALine) { return ALine.starts_with(busyPrefix); });
    return lines;
  };
  NewLogTexts();

  FAnswer = kIdNo;
  QVERIFY(!FForm->close());
  QVERIFY(FForm->isVisible());
  QCOMPARE(FQuestions.size(), 1u);
  QCOMPARE(FQuestions[0].Text, std::string("Действительно выйти из программы?"));
  QCOMPARE(FQuestions[0].Caption, std::string("Подтверждение"));
  QCOMPARE(FQuestions[0].Flags, 0x24);
  QCOMPARE(Snapshot().size(), 2u);
  QCOMPARE(windowLines(), std::vector<std::string>{"MainForm.FormCloseQuery"});

  FAnswer = kIdYes;
  QVERIFY(FForm->close());
  QVERIFY(!FForm->isVisible());
  QCOMPARE(Snapshot().size(), 1u);
  QCOMPARE(Snapshot().at(0).Id, busyId);
  const std::string object = "AppObject." + std::to_string(waiting);
  QCOMPARE(windowLines(),
           (std::vector<std::string>{"MainForm.FormCloseQuery", "AppObjectTerminateAll.Begin",
                                     object + ".Terminating", object + ".Destroy",
                                     "AppObjectTerminateAll.End"}));
  QCOMPARE(busy.get().Body, std::string("sleep=3000"));
  FForm->FormDestroy();
  const std::vector<std::string> teardown = NewLogTexts();
  QVERIFY(std::ranges::count(teardown, "MainForm.FormDestroy.Begin") == 1);
  QCOMPARE(teardown.back(), std::string("MainForm.FormDestroy.End"));
}

void TMainFormTest::StopSignalClosesWithoutAQuestion() {
  StartForm();
  StandingObject("a");
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  bool closing = false;
  const TStopSignalWatcher watcher(stopSignals, [&] {
    closing = true;
    FForm->CloseConfirmed();
  });
  NewLogTexts();
  // SIGTERM is blocked in every thread of this program (see main).
  ::pthread_kill(::pthread_self(), SIGTERM);
  QTRY_VERIFY(closing);
  QTRY_VERIFY(!FForm->isVisible());
  QVERIFY(FQuestions.empty());
  QVERIFY(Snapshot().empty());
  const std::vector<std::string> log = NewLogTexts();
  const auto query = std::ranges::find(log, "MainForm.FormCloseQuery");
  QVERIFY(query != log.end());
  QCOMPARE(*std::next(query), std::string("AppObjectTerminateAll.Begin"));
  QCOMPARE(log.back(), std::string("AppObjectTerminateAll.End"));
}

// ---- listener switch ----

void TMainFormTest::ListenerSwitchOffAndOnWhileClientsConnect() {
  StartForm();
  auto* active = Control<QCheckBox>("cbActive");
  QVERIFY(active->isChecked());
  QVERIFY(FForm->Gateway().HTTPServer().Active());

  // Clients keep connecting throughout; every answer that arrives is whole.
  std::atomic<int> answered{0};
  std::atomic<int> broken{0};
  const std::uint16_t port = FPort;
  std::jthread clients([&](const std::stop_token& AStop) {
    while (!AStop.stop_requested()) {
      const THttpAnswer answer = HttpGet(port, "/");
      if (answer.StatusLine == "HTTP/1.1 200 Processed" && answer.Body == "Empty app")
        ++answered;
      else if (!answer.StatusLine.empty())
        ++broken;  // a connection refused or cut by the stop is no answer; a wrong one is
    }
  });
  const int id = StandingObject("a");
  std::future<THttpAnswer> slow = StartExecuting("a", 500);

  // Off: closes the connections and returns once their threads have ended, so the
  // execution under way has finished; new connections are refused.
  active->click();
  QVERIFY(!active->isChecked());
  QVERIFY(!FForm->Gateway().HTTPServer().Active());
  QCOMPARE(Snapshot().at(0).Id, id);
  QCOMPARE(Snapshot().at(0).Executing, 0);
  QCOMPARE(Snapshot().at(0).TotalQueryCount, 2);
  QCOMPARE(slow.get().Body, std::string());
  QVERIFY(!Get("/").Connected);

  // On: the same address and port again.
  const int before = answered;
  active->click();
  QVERIFY(active->isChecked());
  QVERIFY(FForm->Gateway().HTTPServer().Active());
  QCOMPARE(FForm->Gateway().ListeningPort(), port);
  QCOMPARE(Get("/secho?db=a&x=2").Body, std::string("x=2"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answered <= before + 10 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  clients.request_stop();
  clients.join();
  QVERIFY(answered > before + 10);
  QCOMPARE(broken.load(), 0);
  QVERIFY(FErrors.empty());
}

void TMainFormTest::ActivationErrorLeavesTheBoxTickedAndTheServerOff() {
  StartForm();
  auto* active = Control<QCheckBox>("cbActive");
  active->click();
  {
    // Another program takes the port meanwhile.
    const testing::TPortHolder holder(FPort);
    active->click();
    QVERIFY(active->isChecked());
    QVERIFY(!FForm->Gateway().HTTPServer().Active());
    QCOMPARE(FErrors, std::vector<std::string>{
                          "Could not bind socket. Address and port are already in use."});
  }
  // Unticked (the server is off already) and ticked again: it listens.
  active->click();
  active->click();
  QVERIFY(FForm->Gateway().HTTPServer().Active());
  QCOMPARE(Get("/").Body, std::string("Empty app"));
  QCOMPARE(FErrors.size(), 1u);
}

// ---- start-up ----

void TMainFormTest::StartupFailureShowsTheErrorAndTheWindowOpens() {
  std::unique_ptr<testing::TPortHolder> holder = std::make_unique<testing::TPortHolder>();
  const std::uint16_t port = holder->Port();
  StartForm("Port=" + std::to_string(port) + "\n");
  QCOMPARE(FErrors,
           std::vector<std::string>{"Could not bind socket. Address and port are already in use."});
  QVERIFY(FForm->isVisible());
  QVERIFY(FTimersStarted);
  QCOMPARE(FForm->windowTitle(), QString("Porvane"));
  QVERIFY(FForm->Gateway().ListsExist());
  QVERIFY(!FForm->Gateway().HTTPServer().Active());
  QVERIFY(Control<QCheckBox>("cbActive")->isChecked());
  RefreshAt(gw::common::Now());
  QCOMPARE(Control<QLabel>("sbr1Panel0")->text(), QString("Процессы: 0"));

  // Once the port is free the operator switches the listener on.
  holder.reset();
  Control<QCheckBox>("cbActive")->click();
  Control<QCheckBox>("cbActive")->click();
  QVERIFY(FForm->Gateway().HTTPServer().Active());
  FPort = port;
  QCOMPARE(Get("/secho?db=a&x=1").Body, std::string("x=1"));
}

}  // namespace gw::monitor

int main(int argc, char** argv) {
  // SIGTERM reaches the window through its signalfd only: blocked before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  QApplication application(argc, argv);
  gw::monitor::TMainFormTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "unMainForm_test.moc"
