// The monitor window over a running gateway: refresh, termination commands, automatic
// termination, close confirmation, the listener switch, start-up failure and stop signals.
// Real standing processes come from the sample program echo_standing; the window's clock is
// set by the tests, so no test waits for time to pass.
#include "monitor/unMainForm.h"

#include <pthread.h>
#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "common/cuDateTime.h"
#include "common/cuLocalization.h"
#include "common/cuLog.h"
#include "common/cuUtils.h"
#include "monitor/unMessageBox.h"
#include "monitor/unProcessRows.h"
#include "monitor/unStopSignals.h"
#include "tests/monitor/MonitorTestSupport.h"

namespace gw::monitor {
namespace {

namespace fs = std::filesystem;
using gw::common::TDateTime;
using gw::gateway::TProcessInfo;
using testing::HttpGet;
using testing::THttpAnswer;

constexpr TDateTime kMillisecond = 1.0 / 86400000.0;

TDateTime MillisecondsAfter(TDateTime AMoment, std::int64_t AMilliseconds) {
  return AMoment + static_cast<double>(AMilliseconds) * kMillisecond;
}

}  // namespace

class TMainFormTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void RefreshFollowsObjectsAndKeepsTheSelection();
  void JournalIsShownScrolledToItsEnd();
  void RefreshWhenDue_data();
  void RefreshWhenDue();
  void ImagesAroundTheEndOfAnExecution();
  void TerminateAllWaitingAndSelected();
  void AutomaticTerminationAtItsLimits_data();
  void AutomaticTerminationAtItsLimits();
  void CloseAnsweredNoThenYes();
  void StopSignalClosesWithoutAQuestion();
  void ListenerSwitchOffAndOnWhileClientsConnect();
  void ActivationErrorLeavesTheBoxTickedAndTheServerOff();
  void StartupFailureShowsTheErrorAndTheWindowOpens();

 private:
  // Starts a window over a gateway whose INI has the sample programs, the log in the
  // test's folder and ASettings in [Settings].
  void StartForm(const std::string& ASettings = "Port=0\n");
  THttpAnswer Get(const std::string& ATarget) { return HttpGet(FPort, ATarget); }
  [[nodiscard]] std::vector<TProcessInfo> Snapshot() {
    return FForm->Gateway().ProcessList()->Snapshot();
  }
  // Refreshes the window as of the moment ANow, whatever the latest refresh was.
  void RefreshAt(TDateTime ANow);
  // The listed objects' identifiers, and those of the selected rows, in row order.
  [[nodiscard]] std::vector<int> RowIds() const;
  [[nodiscard]] std::vector<int> SelectedIds() const;
  void SelectIds(const std::vector<int>& AIds);
  [[nodiscard]] QTreeWidgetItem* RowOf(int AId) const;
  // The identifier of the object serving account AAccount, made by one request.
  int StandingObject(const std::string& AAccount);
  // Starts a request of AMilliseconds on account AAccount and returns once it executes.
  std::future<THttpAnswer> StartExecuting(const std::string& AAccount, int AMilliseconds);
  std::vector<std::string> NewLogTexts();
  template <typename TWidget>
  TWidget* Control(const char* AName) const {
    auto* widget = FForm->findChild<TWidget*>(AName);
    if (widget == nullptr) qFatal("no control %s", AName);
    return widget;
  }

  fs::path FFolder;
  std::unique_ptr<TMainForm> FForm;
  std::uint16_t FPort = 0;
  TDateTime FNow = 0;  // the window's clock; 0: the real clock
  std::vector<std::string> FErrors;
  struct TQuestion {
    std::string Text, Caption;
    int Flags;
  };
  std::vector<TQuestion> FQuestions;
  int FAnswer = kIdNo;
  bool FTimersStarted = false;
  std::size_t FLogSeen = 0;
  int FCounter = 0;
};

void TMainFormTest::init() {
  FFolder = fs::temp_directory_path() /
            ("porvane_monitor_" + std::to_string(::getpid()) + "_" + std::to_string(++FCounter));
  fs::remove_all(FFolder);
  fs::create_directories(FFolder / "logs");
  gw::common::Localization().SetActiveLanguage(1033);
  FNow = 0;
  FErrors.clear();
  FQuestions.clear();
  FAnswer = kIdNo;
  FLogSeen = 0;
  gw::common::SetMessageBoxHandler(
      [this](const std::string& AText, const std::string& ACaption, int AFlags) {
        FQuestions.push_back({AText, ACaption, AFlags});
        return FAnswer;
      });
}

void TMainFormTest::cleanup() {
  FForm.reset();
  gw::common::SetMessageBoxHandler({});
  gw::common::TLog::DestroyMajor();
  fs::remove_all(FFolder);
}

void TMainFormTest::StartForm(const std::string& ASettings) {
  const fs::path ini = FFolder / "porvane.ini";
  std::ofstream(ini, std::ios::binary)
      << "[Settings]\n"
      << ASettings << "LogPath=" << testing::RelativeToAppFolder(FFolder / "logs")
      << "\nAnsiCodePage=65001\n[app_echo]\nPath="
      << testing::RelativeToAppFolder(PORVANE_ECHO_SINGLE)
      << "\n[app_secho]\nStanding=1\nPath=" << testing::RelativeToAppFolder(PORVANE_ECHO_STANDING)
      << "\n";
  FForm = std::make_unique<TMainForm>();
  FForm->SetClock([this] { return FNow != 0 ? FNow : gw::common::Now(); });
  FForm->SetErrorBox([this](const std::string& AMessage) { FErrors.push_back(AMessage); });
  FForm->FormCreate({testing::RelativeToAppFolder(ini)});
  FTimersStarted =
      Control<QTimer>("tmUpdate")->isActive() && Control<QTimer>("tmAutoTerminate")->isActive();
  // The tests run the handlers themselves.
  Control<QTimer>("tmUpdate")->stop();
  Control<QTimer>("tmAutoTerminate")->stop();
  FForm->show();
  FPort = FForm->Gateway().ListeningPort();
}

void TMainFormTest::RefreshAt(TDateTime ANow) {
  // Two moments far apart: the second refresh is always due.
  FNow = MillisecondsAfter(ANow, 86400000);
  FForm->tmUpdateTimer();
  FNow = ANow;
  FForm->tmUpdateTimer();
}

std::vector<int> TMainFormTest::RowIds() const {
  std::vector<int> ids;
  const auto* list = Control<QTreeWidget>("lv1");
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    ids.push_back(list->topLevelItem(i)->data(0, kRowIdRole).toInt());
  return ids;
}

std::vector<int> TMainFormTest::SelectedIds() const {
  std::vector<int> ids;
  const auto* list = Control<QTreeWidget>("lv1");
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (list->topLevelItem(i)->isSelected())
      ids.push_back(list->topLevelItem(i)->data(0, kRowIdRole).toInt());
  return ids;
}

void TMainFormTest::SelectIds(const std::vector<int>& AIds) {
  auto* list = Control<QTreeWidget>("lv1");
  list->clearSelection();
  for (const int id : AIds) RowOf(id)->setSelected(true);
}

QTreeWidgetItem* TMainFormTest::RowOf(int AId) const {
  const auto* list = Control<QTreeWidget>("lv1");
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (list->topLevelItem(i)->data(0, kRowIdRole).toInt() == AId) return list->topLevelItem(i);
  qFatal("no row shows object %d", AId);
}

int TMainFormTest::StandingObject(const std::string& AAccount) {
  const THttpAnswer answer = Get("/secho?db=" + AAccount + "&x=1");
  if (answer.Body != "x=1") qFatal("unexpected answer %s", answer.Body.c_str());
  for (const TProcessInfo& info : Snapshot())
    if (info.Account == AAccount) return info.Id;
  qFatal("no object for %s", AAccount.c_str());
}

std::future<THttpAnswer> TMainFormTest::StartExecuting(const std::string& AAccount,
                                                       int AMilliseconds) {
  const std::uint16_t port = FPort;
  auto answer = std::async(std::launch::async, [port, AAccount, AMilliseconds] {
    return HttpGet(port, "/secho?db=" + AAccount + "&sleep=" + std::to_string(AMilliseconds));
  });
  const auto executing = [&] {
    for (const TProcessInfo& info : Snapshot())
      if (info.Account == AAccount && info.Executing > 0) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!executing() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!executing()) qFatal("the request on %s does not execute", AAccount.c_str());
  return answer;
}

std::vector<std::string> TMainFormTest::NewLogTexts() {
  std::vector<std::string> all = testing::LogTexts(FFolder / "logs");
  std::vector<std::string> added(all.begin() + static_cast<std::ptrdiff_t>(FLogSeen), all.end());
  FLogSeen = all.size();
  return added;
}

// ---- refresh ----

void TMainFormTest::RefreshFollowsObjectsAndKeepsTheSelection() {
  StartForm();
  QVERIFY(FTimersStarted);
  QCOMPARE(FForm->windowTitle(), QString("Porvane порт 0"));
  RefreshAt(gw::common::Now());
  QCOMPARE(Control<QTreeWidget>("lv1")->topLevelItemCount(), 0);
  QCOMPARE(Control<QLabel>("sbr1Panel0")->text(), QString("Процессы: 0"));

  const int a = StandingObject("a");
  const int b = StandingObject("b");
  const int c = StandingObject("c");
  RefreshAt(gw::common::Now());
  QCOMPARE(RowIds(), (std::vector<int>{a, b, c}));
  QCOMPARE(RowOf(b)->text(0), QString("echo_standing"));
  QCOMPARE(RowOf(b)->text(7), QString("b"));
  QCOMPARE(RowOf(b)->text(10), QString("\"x=1\" "));
  QCOMPARE(Control<QLabel>("sbr1Panel0")->text(), QString("Процессы: 3"));

  // a leaves the list: b and c move up a row and stay selected.
  SelectIds({b, c});
  FForm->Gateway().ProcessList()->TerminateSelected({a});
  RefreshAt(gw::common::Now());
  QCOMPARE(RowIds(), (std::vector<int>{b, c}));
  QCOMPARE(SelectedIds(), (std::vector<int>{b, c}));
  QCOMPARE(RowOf(c)->text(7), QString("c"));

  // d comes at the end unselected; c leaves and takes its selection with it.
  const int d = StandingObject("d");
  FForm->Gateway().ProcessList()->TerminateSelected({c});
  RefreshAt(gw::common::Now());
  QCOMPARE(RowIds(), (std::vector<int>{b, d}));
  QCOMPARE(SelectedIds(), (std::vector<int>{b}));
  QCOMPARE(RowOf(d)->text(7), QString("d"));
  QCOMPARE(Control<QLabel>("sbr1Panel0")->text(), QString("Процессы: 2"));
}

void TMainFormTest::JournalIsShownScrolledToItsEnd() {
  StartForm();
  for (int i = 0; i < 25; ++i)
    QCOMPARE(Get("/echo?n=" + std::to_string(i)).StatusLine, std::string("HTTP/1.1 200 Processed"));
  RefreshAt(gw::common::Now());
  const auto* memo = Control<QPlainTextEdit>("mm1");
  QStringList expected;
  for (const std::string& line : FForm->Gateway().MessagesSnapshot())
    expected.append(QString::fromStdString(line));
  QCOMPARE(expected.size(), 21);
  QCOMPARE(memo->toPlainText(), expected.join('\n'));
  QVERIFY(memo->toPlainText().section('\n', -1).contains("\"n=24\""));
  QVERIFY(memo->verticalScrollBar()->maximum() > 0);
  QCOMPARE(memo->verticalScrollBar()->value(), memo->verticalScrollBar()->maximum());
}

void TMainFormTest::RefreshWhenDue_data() {
  QTest::addColumn<bool>("changed");
  QTest::addColumn<int>("milliseconds");
  QTest::addColumn<bool>("minimized");
  QTest::addColumn<bool>("refreshed");
  QTest::newRow("no change, 900 ms") << false << 900 << false << false;
  QTest::newRow("no change, 901 ms") << false << 901 << false << true;
  QTest::newRow("no change, clock 901 ms back") << false << -901 << false << true;
  QTest::newRow("change, 1 ms") << true << 1 << false << true;
  QTest::newRow("minimized, change, 5 s") << true << 5000 << true << false;
}

void TMainFormTest::RefreshWhenDue() {
  QFETCH(bool, changed);
  QFETCH(int, milliseconds);
  QFETCH(bool, minimized);
  QFETCH(bool, refreshed);
  StartForm();
  const TDateTime start = gw::common::Now();
  RefreshAt(start);
  if (changed) QCOMPARE(Get("/echo?a=1").StatusLine, std::string("HTTP/1.1 200 Processed"));
  if (minimized) FForm->showMinimized();
  // A refresh writes the status bar again.
  auto* status = Control<QLabel>("sbr1Panel0");
  status->clear();
  FNow = MillisecondsAfter(start, milliseconds);
  FForm->tmUpdateTimer();
  QCOMPARE(!status->text().isEmpty(), refreshed);
  if (minimized) {
    // The first tick after restoring catches up.
    FForm->showNormal();
    FForm->tmUpdateTimer();
    QCOMPARE(status->text(), QString("Процессы: 0"));
  }
}

void TMainFormTest::ImagesAroundTheEndOfAnExecution() {
  StartForm();
  const int id = StandingObject("a");
  std::future<THttpAnswer> slow = StartExecuting("a", 800);
  const TProcessInfo executing = Snapshot().at(0);
  RefreshAt(MillisecondsAfter(executing.ExecutingStartDateTime, 2500));
  QCOMPARE(RowOf(id)->data(0, kRowImageRole).toInt(), kImageExecuting);
  QCOMPARE(RowOf(id)->text(4), QString());
  QCOMPARE(RowOf(id)->text(5), QString("2"));
  QCOMPARE(slow.get().Body, std::string("sleep=800"));

  const TDateTime finished = Snapshot().at(0).ExecutingFinishDateTime;
  const struct {
    int Milliseconds;
    int Image;
    const char* Idle;
  } kCases[] = {{0, kImageExecuting, "0"},
                {1999, kImageExecuting, "1"},
                {2000, kImageIdle, "2"},
                {-2000, kImageIdle, "2"}};  // a clock set back: the distance counts
  for (const auto& c : kCases) {
    RefreshAt(MillisecondsAfter(finished, c.Milliseconds));
    QCOMPARE(RowOf(id)->data(0, kRowImageRole).toInt(), c.Image);
    QCOMPARE(RowOf(id)->text(4), QString(c.Idle));
    QCOMPARE(RowOf(id)->text(5), QString());
    QCOMPARE(RowOf(id)->text(6), QString("2"));
  }
}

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
