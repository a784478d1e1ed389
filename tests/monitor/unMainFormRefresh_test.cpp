// The monitor window's refresh over a running gateway: rows that follow the objects with
// the selection kept by object, the journal, when a refresh is due, and the row images
// around the end of an execution. The window's clock is set by the tests.
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTreeWidget>
#include <QtTest>

#include "monitor/unMainForm.h"
#include "monitor/unProcessRows.h"
#include "tests/monitor/WindowFixture.h"

namespace gw::monitor {

using testing::HttpGet;
using testing::MillisecondsAfter;
using testing::THttpAnswer;

// The fixture supplies the started form, a clock the tests can set (FNow), and helpers to create
// objects, refresh at a given time and read rows by object id. init and cleanup give each test its
// own fixture.
class TMainFormRefreshTest : public QObject, public testing::TWindowFixture {
  Q_OBJECT

 private slots:
  void init() { SetUp(); }
  void cleanup() { TearDown(); }

  void RefreshFollowsObjectsAndKeepsTheSelection();
  void JournalIsShownScrolledToItsEnd();
  void RefreshWhenDue_data();
  void RefreshWhenDue();
  void ImagesAroundTheEndOfAnExecution();
};

void TMainFormRefreshTest::RefreshFollowsObjectsAndKeepsTheSelection() {
  StartForm();
  QVERIFY(FTimersStarted);
  QCOMPARE(FForm->windowTitle(), QString("Porvane порт 0"));
  // RefreshAt runs a refresh as if the window's clock showed the given time.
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

void TMainFormRefreshTest::JournalIsShownScrolledToItsEnd() {
  StartForm();
  // Twenty-five requests leave the snapshot with 21 lines. The memo must match the snapshot line
  // for line, end with the last request and be scrolled to its bottom.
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

void TMainFormRefreshTest::RefreshWhenDue_data() {
  QTest::addColumn<bool>("changed");
  QTest::addColumn<int>("milliseconds");
  QTest::addColumn<bool>("minimized");
  QTest::addColumn<bool>("refreshed");
  // Without a change, a refresh is due only after more than 900 ms, in either direction of the
  // clock. A change refreshes after 1 ms. A minimized window does not refresh, even after 5 s with
  // a change.
  QTest::newRow("no change, 900 ms") << false << 900 << false << false;
  QTest::newRow("no change, 901 ms") << false << 901 << false << true;
  QTest::newRow("no change, clock 901 ms back") << false << -901 << false << true;
  QTest::newRow("change, 1 ms") << true << 1 << false << true;
  QTest::newRow("minimized, change, 5 s") << true << 5000 << true << false;
}

void TMainFormRefreshTest::RefreshWhenDue() {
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
  // The label is cleared so that text reappearing shows whether this tick refreshed.
  status->clear();
  FNow = MillisecondsAfter(start, milliseconds);
  FForm->tmUpdateTimer();
  QCOMPARE(!status->text().isEmpty(), refreshed);
  if (minimized) {
    // The first tick after restoring catches up.
    FForm->showNormal();
    // Once the window is restored, the next tick refreshes even though the clock has not moved.
    FForm->tmUpdateTimer();
    QCOMPARE(status->text(), QString("Процессы: 0"));
  }
}

void TMainFormRefreshTest::ImagesAroundTheEndOfAnExecution() {
  StartForm();
  const int id = StandingObject("a");
  // The request executes for 800 ms. A refresh 2500 ms after its start shows an execution time of
  // "2" and an empty wait.
  std::future<THttpAnswer> slow = StartExecuting("a", 800);
  const TProcessInfo executing = Snapshot().at(0);
  RefreshAt(MillisecondsAfter(executing.ExecutingStartDateTime, 2500));
  QCOMPARE(RowOf(id)->data(0, kRowImageRole).toInt(), kImageExecuting);
  QCOMPARE(RowOf(id)->text(4), QString());
  QCOMPARE(RowOf(id)->text(5), QString("2"));
  // Waiting for the answer ensures the execution has ended, so a finish time can be read from the
  // snapshot.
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

}  // namespace gw::monitor

QTEST_MAIN(gw::monitor::TMainFormRefreshTest)
#include "unMainFormRefresh_test.moc"
