// The monitor window's controls and the pieces it is made of: the controls with their
// texts, places and defaults, the list's columns, the row contents and images, the message
// boxes and the busy cursor. No gateway runs here.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>
#include <future>

#include "common/cuDateTime.h"
#include "common/desktop/cuScreenCursor.h"
#include "monitor/unMainForm.h"
#include "monitor/unMessageBox.h"
#include "monitor/unProcessRows.h"
#include "monitor/unRowImages.h"
#include "monitor/unScreenCursor.h"

namespace gw::monitor {
namespace {

using gw::common::TDateTime;

// Every row test builds its times on one fixed day, 5 March 2024, so the expected date text is
// known in advance rather than depending on the day the tests run.
TDateTime At(int AHour, int AMinute, int ASecond, int AMillisecond = 0) {
  return gw::common::EncodeDateTime({2024, 3, 5, AHour, AMinute, ASecond, AMillisecond});
}

// What a message box showed, and the button the test pressed on it.
struct TShownBox {
  QString Title, Text;
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons Buttons;
};

// Presses AButton on the next message box that opens, once it is open, and records it.
void AnswerNextBox(QMessageBox::StandardButton AButton, TShownBox* AShown) {
  // The timer has qApp as its parent so it outlives the caller's frame. The box opens inside a
  // modal call that does not return until the box closes, so only a timer run by that box's own
  // event loop can reach it. The timer polls every 5 ms until a box appears.
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, AButton, AShown] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Until a visible modal box exists, the tick does nothing and the timer tries again, so AShown
    // must stay alive until some box has opened.
    if (box == nullptr || !box->isVisible()) return;
    *AShown = {box->windowTitle(), box->text(), box->icon(), box->standardButtons()};
    // Pressing the button ends the modal call with that button's answer; deleteLater then stops
    // the polling, so only the first box is answered.
    box->button(AButton)->click();
    timer->deleteLater();
  });
  timer->start(5);
}

}  // namespace

class TMainFormLayoutTest : public QObject {
  Q_OBJECT

 private slots:
  // Each test function gets a new, unstarted TMainForm, so resizes, clicks and cleared boxes in
  // one test do not carry over into the next.
  void init() { FForm = std::make_unique<TMainForm>(); }
  void cleanup() { FForm.reset(); }

  void TopPanelControls_data();
  void TopPanelControls();
  void WindowParts();
  void ProcessListColumns();
  void ProcessListMenuAndTimers();
  void WorkModeReachesTheGateway();
  void LimitBoxesTakeDigitsOnly();
  void TabOrder();
  void RowImages();
  void RowContents_data();
  void RowContents();
  void TimeFormatWithoutZone_data();
  void TimeFormatWithoutZone();
  void CompleteMessageText_data();
  void CompleteMessageText();
  void MessageBoxAsksOnTheWindowThread();
  void ErrorBoxShowsTheMessageAsItIs();
  void BusyCursorFollowsTheLaunches();

 private:
  template <typename TWidget>
  TWidget* Control(const QString& AName) const {
    // findChild searches all descendants by object name. qFatal stops the whole run instead of
    // failing one test, and it reports the missing name.
    auto* widget = FForm->findChild<TWidget*>(AName);
    if (widget == nullptr) qFatal("no control %s", qPrintable(AName));
    return widget;
  }

  std::unique_ptr<TMainForm> FForm;
};

// Each row's data tag is also the control's object name. A geometry of width -1 means only the
// position is compared, as for the two labels. The checked column is read only for check boxes.
void TMainFormLayoutTest::TopPanelControls_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("text");
  QTest::addColumn<QRect>("geometry");
  QTest::addColumn<bool>("checked");  // check boxes: ticked; edit boxes: right-aligned
  QTest::newRow("cbActive") << "QCheckBox"
                            << "Сервер активен" << QRect(8, 16, 145, 17) << true;
  QTest::newRow("cbAutoTerminate")
      << "QCheckBox"
      << "Автоматически завершать ожидающие более" << QRect(8, 52, 273, 17) << true;
  QTest::newRow("edAutoTerminateInterval") << "QLineEdit"
                                           << "35" << QRect(280, 48, 89, 21) << true;
  QTest::newRow("cbAutoTerminateStarted")
      << "QCheckBox"
      << "Автоматически завершать запущенные более" << QRect(8, 88, 281, 17) << true;
  QTest::newRow("edAutoTerminateStartedInterval") << "QLineEdit"
                                                  << "300" << QRect(280, 88, 89, 21) << true;
  QTest::newRow("rgWorkMode") << "QGroupBox"
                              << "Обработка запросов" << QRect(440, 40, 313, 73) << false;
  QTest::newRow("btTerminateAll") << "QPushButton"
                                  << "Завершить все ожидающие" << QRect(768, 40, 121, 73) << false;
  QTest::newRow("Label1") << "QLabel"
                          << "сек." << QRect(376, 51, -1, -1) << false;
  QTest::newRow("Label2") << "QLabel"
                          << "сек." << QRect(376, 91, -1, -1) << false;
}

void TMainFormLayoutTest::TopPanelControls() {
  QFETCH(QString, kind);
  QFETCH(QString, text);
  QFETCH(QRect, geometry);
  QFETCH(bool, checked);
  // The current data tag doubles as the object name to look up.
  auto* control = Control<QWidget>(QTest::currentDataTag());
  QVERIFY(control->inherits(qPrintable(kind)));
  QCOMPARE(control->parentWidget()->objectName(), QString("pn1"));
  QCOMPARE(control->pos(), geometry.topLeft());
  // A width of -1, as in QRect(376, 51, -1, -1), gives width() -1, so the size check is skipped
  // for that row.
  if (geometry.width() > 0) QCOMPARE(control->size(), geometry.size());
  if (auto* box = qobject_cast<QCheckBox*>(control)) {
    QCOMPARE(box->text(), text);
    QCOMPARE(box->isChecked(), checked);
  } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
    QCOMPARE(edit->text(), text);
    // The checked column is not read for edit boxes; every edit box here must be right-aligned.
    QCOMPARE(edit->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
  } else if (auto* group = qobject_cast<QGroupBox*>(control)) {
    QCOMPARE(group->title(), text);
  } else if (auto* button = qobject_cast<QPushButton*>(control)) {
    QCOMPARE(button->text(), text);
  } else {
    // The rows that are not check boxes, edit boxes, groups or buttons are the labels.
    QCOMPARE(qobject_cast<QLabel*>(control)->text(), text);
  }
}

void TMainFormLayoutTest::WindowParts() {
  FForm->show();
  // The test waits until the window is exposed so that the layout has given every part its final
  // size.
  QVERIFY(QTest::qWaitForWindowExposed(FForm.get()));
  QCOMPARE(FForm->size(), QSize(kFormWidth, kFormHeight));
  QCOMPARE(FForm->windowTitle(), QString("Porvane"));
  auto* panel = Control<QWidget>("pn1");
  auto* list = Control<QTreeWidget>("lv1");
  auto* memo = Control<QPlainTextEdit>("mm1");
  auto* status = Control<QStatusBar>("sbr1");
  QCOMPARE(panel->geometry(), QRect(0, 0, kFormWidth, kTopPanelHeight));
  QCOMPARE(Control<QSplitter>("spl1")->handleWidth(), kSplitterHeight);
  QVERIFY(!Control<QSplitter>("spl1")->childrenCollapsible());
  QCOMPARE(memo->height(), kJournalHeight);
  QCOMPARE(status->height(), kStatusBarHeight);
  // The list, the splitter handle and the memo together fill exactly the height between the top
  // panel and the status bar.
  QCOMPARE(list->height() + kSplitterHeight + memo->height(),
           kFormHeight - kTopPanelHeight - kStatusBarHeight);
  // The memo: read-only, no wrap, a vertical scroll bar only.
  QVERIFY(memo->isReadOnly());
  QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
  QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  // The memo's background colour is the window's background colour, not the usual edit-field base
  // colour.
  QCOMPARE(memo->palette().color(QPalette::Base), FForm->palette().color(QPalette::Window));

  // A taller window gives the list the room; the memo, the panel and the status bar keep
  // their heights. The splitter moves the border between list and memo only.
  const int listHeight = list->height();
  FForm->resize(kFormWidth, kFormHeight + 200);
  // QTRY_COMPARE is needed because the layout applies the new size through events. All 200 extra
  // pixels must go to the list.
  QTRY_COMPARE(list->height(), listHeight + 200);
  QCOMPARE(memo->height(), kJournalHeight);
  // Once the splitter is moved by hand, the memo may take any height and is no longer held at
  // kJournalHeight.
  Control<QSplitter>("spl1")->setSizes({300, 400});
  QCOMPARE(list->height(), 300);
  QCOMPARE(memo->height(), 400);
  QCOMPARE(panel->height(), kTopPanelHeight);
  QCOMPARE(status->height(), kStatusBarHeight);
}

void TMainFormLayoutTest::ProcessListColumns() {
  auto* list = Control<QTreeWidget>("lv1");
  // The table gives the expected columns in order. Width -1 marks the last column, which
  // stretches, so its size is not compared.
  const struct {
    const char* Header;
    int Width;
    Qt::Alignment Alignment;
  } kExpected[] = {
      {"Приложение", 200, Qt::AlignLeft}, {"Дата", 70, Qt::AlignLeft},
      {"Время", 70, Qt::AlignLeft},       {"Запущено", 45, Qt::AlignRight},
      {"Ожидание", 45, Qt::AlignRight},   {"Выполнение", 45, Qt::AlignRight},
      {"Запросы", 50, Qt::AlignRight},    {"db", 120, Qt::AlignLeft},
      {"lang", 50, Qt::AlignLeft},        {"session", 100, Qt::AlignLeft},
      {"Параметры", -1, Qt::AlignLeft},
  };
  QCOMPARE(list->columnCount(), 11);
  for (int i = 0; i < 11; ++i) {
    const auto& column = kExpected[i];
    QCOMPARE(list->headerItem()->text(i), QString(column.Header));
    if (column.Width > 0) QCOMPARE(list->header()->sectionSize(i), column.Width);
    // Only the horizontal bits are compared, so the vertical alignment of the header text may be
    // anything.
    QCOMPARE(Qt::Alignment(list->headerItem()->textAlignment(i)) & Qt::AlignHorizontal_Mask,
             column.Alignment);
  }
  QVERIFY(list->header()->stretchLastSection());
  QVERIFY(!list->header()->isHidden());
  QVERIFY(!list->rootIsDecorated());
  QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
  QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
  QCOMPARE(list->editTriggers(), QAbstractItemView::NoEditTriggers);
  QCOMPARE(list->iconSize(), QSize(16, 16));
}

void TMainFormLayoutTest::ProcessListMenuAndTimers() {
  auto* list = Control<QTreeWidget>("lv1");
  QCOMPARE(list->contextMenuPolicy(), Qt::CustomContextMenu);
  auto* menu = Control<QMenu>("pm1");
  QCOMPARE(menu->actions().size(), 2);
  QCOMPARE(menu->actions()[0]->objectName(), QString("miTerminateSelected"));
  QCOMPARE(menu->actions()[0]->text(), QString("Завершить выбранные"));
  QCOMPARE(menu->actions()[1]->objectName(), QString("miTerminateAll"));
  QCOMPARE(menu->actions()[1]->text(), QString("Завершить все ожидающие"));
  // Opening the menu without a selected row: only "terminate all waiting" is enabled.
  menu->popup(QPoint(0, 0));
  QVERIFY(!menu->actions()[0]->isEnabled());
  QVERIFY(menu->actions()[1]->isEnabled());
  menu->hide();
  QCOMPARE(Control<QTimer>("tmUpdate")->interval(), 110);
  QCOMPARE(Control<QTimer>("tmAutoTerminate")->interval(), 2000);
  // Both run from start-up on (see unMainForm_test).
  QVERIFY(!Control<QTimer>("tmUpdate")->isActive());
  QVERIFY(!Control<QTimer>("tmAutoTerminate")->isActive());
}

void TMainFormLayoutTest::WorkModeReachesTheGateway() {
  auto* group = Control<QGroupBox>("rgWorkMode");
  auto* item0 = Control<QRadioButton>("rgWorkModeItem0");
  auto* item1 = Control<QRadioButton>("rgWorkModeItem1");
  QCOMPARE(item0->parentWidget(), group);
  QCOMPARE(item0->text(), QString("Как настроено в ini-файле"));
  QCOMPARE(item1->text(), QString("Отдельный запуск на каждый запрос"));
  QVERIFY(item0->isChecked());
  // Radio item 0 maps to gateway work mode 0 and item 1 to mode 1. Each click reaches the gateway
  // at once, in both directions.
  QCOMPARE(FForm->Gateway().WorkMode(), 0);
  item1->click();
  QVERIFY(!item0->isChecked());
  QCOMPARE(FForm->Gateway().WorkMode(), 1);
  item0->click();
  QCOMPARE(FForm->Gateway().WorkMode(), 0);
}

void TMainFormLayoutTest::LimitBoxesTakeDigitsOnly() {
  for (const char* name : {"edAutoTerminateInterval", "edAutoTerminateStartedInterval"}) {
    auto* box = Control<QLineEdit>(name);
    box->clear();
    // keyClicks types one character at a time. Letters, the minus sign, the blank and the dot are
    // refused, so "4x-2 7." leaves "427".
    QTest::keyClicks(box, "4x-2 7.");
    QCOMPARE(box->text(), QString("427"));
    box->clear();  // an empty box is allowed: its limit counts as 0
    QVERIFY(box->hasAcceptableInput());
  }
}

void TMainFormLayoutTest::TabOrder() {
  const QStringList expected = {"mm1",
                                "lv1",
                                "cbActive",
                                "cbAutoTerminate",
                                "edAutoTerminateInterval",
                                "cbAutoTerminateStarted",
                                "edAutoTerminateStartedInterval",
                                "rgWorkModeItem0",
                                "rgWorkModeItem1",
                                "btTerminateAll"};
  QStringList chain;
  // The walk starts at the memo and keeps only the listed names, so other widgets in the focus
  // chain are skipped. It stops back at the memo or once every expected name is found, so a chain
  // that never returns cannot loop forever.
  QWidget* widget = Control<QWidget>("mm1");
  do {
    if (expected.contains(widget->objectName())) chain.append(widget->objectName());
    widget = widget->nextInFocusChain();
  } while (widget != Control<QWidget>("mm1") && chain.size() < expected.size());
  QCOMPARE(chain, expected);
}

void TMainFormLayoutTest::RowImages() {
  // Both row images are drawn in code and are checked by sampling a few pixels, not against a
  // stored picture.
  const QImage listing = DrawListingImage();
  const QImage play = DrawPlayImage();
  for (const QImage& image : {listing, play}) {
    QCOMPARE(image.size(), QSize(16, 16));
    QVERIFY(image.hasAlphaChannel());
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);  // transparent around the drawing
  }
  // The listing: a light page with blue lines on it.
  const QColor page = listing.pixelColor(12, 12);
  QVERIFY(page.lightness() > 200);
  const QColor line = listing.pixelColor(6, 5);
  QVERIFY(line.blue() > line.red() + 80);
  // The play symbol: blue in its middle, nothing at the right edge's corners.
  const QColor middle = play.pixelColor(8, 8);
  QVERIFY(middle.blue() > middle.red() + 80);
  // The play symbol narrows towards its right edge, so the top and bottom pixels of column 15 stay
  // transparent.
  QCOMPARE(qAlpha(play.pixel(15, 1)), 0);
  QCOMPARE(qAlpha(play.pixel(15, 14)), 0);
}

void TMainFormLayoutTest::RowContents_data() {
  QTest::addColumn<int>("executing");
  // The column "idle" is the waiting-time text (column 4), "running" is the execution-time text
  // (column 5), and "image" is the row's image.
  QTest::addColumn<int>("finishedAt");  // seconds after 12:00:00, -1: never finished
  QTest::addColumn<int>("now");         // seconds after 12:00:00
  QTest::addColumn<int>("image");
  QTest::addColumn<QString>("idle");
  QTest::addColumn<QString>("running");
  // Started at 12:00:00; the current execution (when there is one) began at 12:00:10.
  QTest::newRow("never finished, idle") << 0 << -1 << 20 << kImageIdle << "20"
                                        << "";
  QTest::newRow("first execution") << 1 << -1 << 13 << kImageExecuting << ""
                                   << "3";
  QTest::newRow("executing again") << 1 << 5 << 13 << kImageExecuting << ""
                                   << "3";
  QTest::newRow("just finished") << 0 << 10 << 10 << kImageExecuting << "0"
                                 << "";
  QTest::newRow("finished 1 s ago") << 0 << 10 << 11 << kImageExecuting << "1"
                                    << "";
  QTest::newRow("finished 2 s ago") << 0 << 10 << 12 << kImageIdle << "2"
                                    << "";
  QTest::newRow("clock set back") << 0 << 10 << 7 << kImageIdle << "2"
                                  << "";
}

void TMainFormLayoutTest::RowContents() {
  QFETCH(int, executing);
  QFETCH(int, finishedAt);
  QFETCH(int, now);
  QFETCH(int, image);
  QFETCH(QString, idle);
  QFETCH(QString, running);
  gw::gateway::TProcessInfo info;
  info.Id = 7;
  info.AppName = "report";
  info.Standing = true;
  info.Executing = executing;
  info.TotalQueryCount = 12;
  info.StartDateTime = At(12, 0, 0);
  info.ExecutingStartDateTime = At(12, 0, 10);
  // A zero finish time stands for "never finished".
  info.ExecutingFinishDateTime = finishedAt < 0 ? 0 : At(12, 0, finishedAt);
  info.Account = "main";
  info.Lang = "ru";
  info.Session = "s1";
  info.Params = "\"a=1\" \"b=2\"";
  // The started column is computed the same way: from 12:00:00 to now, cut to whole seconds, which
  // is why it expects QString::number(now).
  const TProcessRow row = MakeProcessRow(info, At(12, 0, now, 999));
  QCOMPARE(row.Id, 7);
  QCOMPARE(row.Image, image);
  const QStringList expected = {"report",
                                FormatListDate(info.StartDateTime),
                                FormatListTime(info.StartDateTime),
                                QString::number(now),
                                idle,
                                running,
                                "12",
                                "main",
                                "ru",
                                "s1",
                                "\"a=1\" \"b=2\""};
  QCOMPARE(QStringList(row.Texts.begin(), row.Texts.end()), expected);
  // The date column uses the system locale's short date format.
  QCOMPARE(row.Texts[1], QLocale::system().toString(QDate(2024, 3, 5), QLocale::ShortFormat));
}

void TMainFormLayoutTest::TimeFormatWithoutZone_data() {
  QTest::addColumn<QString>("format");
  QTest::addColumn<QString>("expected");
  // The unquoted zone letter t is removed together with the blank next to it, whether it comes at
  // the end or at the start. A t inside quotes stays, and a format without a zone comes back
  // unchanged.
  QTest::newRow("zone at the end") << "HH:mm:ss t"
                                   << "HH:mm:ss";
  QTest::newRow("12-hour") << "h:mm:ss AP t"
                           << "h:mm:ss AP";
  QTest::newRow("zone first") << "t HH:mm:ss"
                              << "HH:mm:ss";
  QTest::newRow("quoted t kept") << "H 'h' mm 'at' ss t"
                                 << "H 'h' mm 'at' ss";
  QTest::newRow("no zone") << "HH.mm.ss"
                           << "HH.mm.ss";
}

void TMainFormLayoutTest::TimeFormatWithoutZone() {
  QFETCH(QString, format);
  QFETCH(QString, expected);
  QCOMPARE(gw::monitor::TimeFormatWithoutZone(format), expected);
}

void TMainFormLayoutTest::CompleteMessageText_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("expected");
  // A full stop is added only when the text ends in a letter or a closing quote. An ending ?, !,
  // ., blank or line break, and the empty text, are left as they are. Cyrillic letters count as
  // letters.
  QTest::newRow("letter") << "Exit now"
                          << "Exit now.";
  QTest::newRow("question") << "Exit?"
                            << "Exit?";
  QTest::newRow("exclamation") << "Stop!"
                               << "Stop!";
  QTest::newRow("full stop") << "Done."
                             << "Done.";
  QTest::newRow("blank") << "Done "
                         << "Done ";
  QTest::newRow("line break") << "Done\n"
                              << "Done\n";
  QTest::newRow("double quote") << "Name \"x\""
                                << "Name \"x\".";
  QTest::newRow("Cyrillic") << "Выйти"
                            << "Выйти.";
  QTest::newRow("empty") << ""
                         << "";
}

void TMainFormLayoutTest::CompleteMessageText() {
  QFETCH(QString, text);
  QFETCH(QString, expected);
  QCOMPARE(QString::fromStdString(gw::monitor::CompleteMessageText(text.toStdString())), expected);
}

void TMainFormLayoutTest::MessageBoxAsksOnTheWindowThread() {
  TShownBox shown;
  // The answer is armed before the call, because ShowQtMessageBox blocks until the box closes.
  AnswerNextBox(QMessageBox::Yes, &shown);
  // The flags choose the buttons and the icon, and the result is the id of the pressed button.
  // Text that already ends in "?" is shown unchanged.
  QCOMPARE(ShowQtMessageBox("Действительно выйти из программы?", "Подтверждение",
                            kMbYesNo | kMbIconQuestion),
           kIdYes);
  QCOMPARE(shown.Title, QString("Подтверждение"));
  QCOMPARE(shown.Text, QString("Действительно выйти из программы?"));
  QCOMPARE(shown.Icon, QMessageBox::Question);
  QCOMPARE(shown.Buttons, QMessageBox::Yes | QMessageBox::No);

  // From another thread the box is shown on this one; the caller waits for the answer.
  QCoreApplication::setApplicationName("Porvane");
  AnswerNextBox(QMessageBox::No, &shown);
  std::future<int> answer = std::async(std::launch::async, [] {
    return ShowQtMessageBox("Continue", "", kMbYesNoCancel | kMbIconWarning);
  });
  // This thread keeps processing events while it waits, because the box is shown on this thread.
  // Waiting with get() alone would never let the box appear.
  while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    QCoreApplication::processEvents();
  QCOMPARE(answer.get(), kIdNo);
  QCOMPARE(shown.Title, QString("Porvane"));
  QCOMPARE(shown.Text, QString("Continue."));
  QCOMPARE(shown.Icon, QMessageBox::Warning);
  QCOMPARE(shown.Buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
}

void TMainFormLayoutTest::ErrorBoxShowsTheMessageAsItIs() {
  TShownBox shown;
  AnswerNextBox(QMessageBox::Ok, &shown);
  // Unlike ShowQtMessageBox, the error text is shown without the full stop that
  // CompleteMessageText would add.
  ShowErrorBox("Could not bind socket");
  QCOMPARE(shown.Title, QString("Porvane"));
  QCOMPARE(shown.Text, QString("Could not bind socket"));
  QCOMPARE(shown.Icon, QMessageBox::Critical);
  QCOMPARE(shown.Buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

void TMainFormLayoutTest::BusyCursorFollowsTheLaunches() {
  // The TScreenCursor stays alive for the whole test. Pushes made on other threads show up as the
  // override cursor only after events run, which is why QTRY_VERIFY is used.
  const TScreenCursor cursor;
  QVERIFY(QApplication::overrideCursor() == nullptr);
  // The launcher counts on its own thread and returns at once; the window shows the cursor.
  std::async(std::launch::async, [] {
    gw::common::PushScreenCursor(gw::common::kCursorHourGlass);
    // The two pushes nest: after the first pop the wait cursor stays, and only the second pop
    // removes it and brings the count back to 0.
    gw::common::PushScreenCursor(gw::common::kCursorHourGlass);
  }).get();
  QTRY_VERIFY(QApplication::overrideCursor() != nullptr);
  QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  std::async(std::launch::async, [] { gw::common::PopScreenCursor(); }).get();
  QCoreApplication::processEvents();
  QVERIFY(QApplication::overrideCursor() != nullptr);
  std::async(std::launch::async, [] { gw::common::PopScreenCursor(); }).get();
  QTRY_VERIFY(QApplication::overrideCursor() == nullptr);
  QCOMPARE(gw::common::ScreenCursorCount(), 0);
}

}  // namespace gw::monitor

// QTEST_MAIN creates the QApplication that the widgets need, then runs the slots in the order they
// are declared.
QTEST_MAIN(gw::monitor::TMainFormLayoutTest)
#include "unMainFormLayout_test.moc"
