// The controls of TMainForm: their kinds, texts, positions, sizes and defaults.
#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSplitter>
#include <QStatusBar>
#include <QStyleOptionButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "monitor/unMainForm.h"
#include "monitor/unProcessRows.h"

namespace gw::monitor {

namespace {

// A push button whose text wraps within its width.
class TWrappedButton : public QPushButton {
 public:
  TWrappedButton(const QString& AText, QWidget* AParent) : QPushButton(AText, AParent) {}

 protected:
  // Draws the button through the style with the option's text cleared, so the style paints no
  // single-line label. It then draws the text itself, word-wrapped and centred in the contents
  // rectangle, greyed by the palette when the button is disabled.
  void paintEvent(QPaintEvent* /*AEvent*/) override {
    QPainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();
    style()->drawControl(QStyle::CE_PushButton, &option, &painter, this);
    const QRect area = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    style()->drawItemText(&painter, area, Qt::AlignCenter | Qt::TextWordWrap, palette(),
                          isEnabled(), text(), QPalette::ButtonText);
  }
};

// Every check box starts checked. AGeometry is the position and size in the parent's pixels.
QCheckBox* MakeCheckBox(QWidget* AParent, const char* AName, const char* AText, QRect AGeometry) {
  auto* box = new QCheckBox(QString::fromUtf8(AText), AParent);
  box->setObjectName(AName);
  box->setGeometry(AGeometry);
  box->setChecked(true);
  return box;
}

// An edit box that takes digits only, right-aligned.
QLineEdit* MakeLimitBox(QWidget* AParent, const char* AName, const char* AText, QRect AGeometry) {
  auto* box = new QLineEdit(QString::fromUtf8(AText), AParent);
  box->setObjectName(AName);
  box->setGeometry(AGeometry);
  box->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // The validator accepts zero or more ASCII digits, so an empty text passes. The box owns the
  // validator.
  box->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), box));
  return box;
}

// Only a position is given, so the seconds label is sized to fit its own text.
void MakeUnitLabel(QWidget* AParent, const char* AName, QPoint APosition) {
  auto* label = new QLabel(QString::fromUtf8("сек."), AParent);
  label->setObjectName(AName);
  label->move(APosition);
  label->adjustSize();
}

}  // namespace

// Builds the whole window: the fixed-height top panel, a vertical splitter with the process list
// above the journal, the status bar and the two timers. Here the timers only get their intervals;
// they are not started.
void TMainForm::CreateControls() {
  // Tahoma where it is installed, else a sans serif of about its width, so that the texts
  // fit the controls' sizes.
  QFont font;
  // The families form a fallback order, and the first one installed is used.
  font.setFamilies({"Tahoma", "Liberation Sans", "Arial", "DejaVu Sans Condensed"});
  font.setPointSize(8);
  setFont(font);
  resize(kFormWidth, kFormHeight);
  setWindowTitle(gw::gateway::kApplicationTitle);

  auto* client = new QWidget(this);
  client->setObjectName("client");
  auto* layout = new QVBoxLayout(client);
  // With no margins or spacing, the heights of the panel, splitter and status bar add up exactly
  // to the form height used for listHeight.
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  setCentralWidget(client);

  auto* pn1 = new QWidget(client);
  pn1->setObjectName("pn1");
  pn1->setFixedHeight(kTopPanelHeight);
  CreateTopPanel(pn1);
  layout->addWidget(pn1);

  // The splitter carries the list above and the journal below; only the list grows with
  // the window, and neither collapses.
  auto* spl1 = new QSplitter(Qt::Vertical, client);
  spl1->setObjectName("spl1");
  spl1->setHandleWidth(kSplitterHeight);
  spl1->setChildrenCollapsible(false);
  // Stretch 1 gives the splitter all the height the top panel does not take.
  layout->addWidget(spl1, 1);
  CreateProcessList(spl1);

  // The journal is added second, so it is splitter index 1 for the stretch factors and sizes
  // below.
  CreateJournal(spl1);
  spl1->setStretchFactor(0, 1);
  spl1->setStretchFactor(1, 0);
  // The list starts with exactly what is left of the initial form height once the status bar, top
  // panel, splitter handle and journal are taken out.
  const int listHeight =
      kFormHeight - kStatusBarHeight - kTopPanelHeight - kSplitterHeight - kJournalHeight;
  spl1->setSizes({listHeight, kJournalHeight});

  QStatusBar* sbr1 = statusBar();
  sbr1->setObjectName("sbr1");
  sbr1->setFixedHeight(kStatusBarHeight);
  // Stretch 1 lets this single panel take the whole width of the bar, with at least 50 pixels.
  sbr1Panel = new QLabel(sbr1);
  sbr1Panel->setObjectName("sbr1Panel0");
  sbr1Panel->setMinimumWidth(50);
  sbr1->addWidget(sbr1Panel, 1);

  // Both timers are children of the form and are destroyed with it.
  tmUpdate = new QTimer(this);
  tmUpdate->setObjectName("tmUpdate");
  tmUpdate->setInterval(kUpdateInterval);
  tmAutoTerminate = new QTimer(this);
  tmAutoTerminate->setObjectName("tmAutoTerminate");
  tmAutoTerminate->setInterval(kAutoTerminateInterval);
}

void TMainForm::CreateTopPanel(QWidget* APanel) {
  // Geometries are {x, y, width, height} in the panel's pixels. Each edit box sits to the right of
  // its check box, and each unit label to the right of its edit box.
  cbActive = MakeCheckBox(APanel, "cbActive", "Сервер активен", {8, 16, 145, 17});
  cbAutoTerminate = MakeCheckBox(APanel, "cbAutoTerminate",
                                 "Автоматически завершать ожидающие более", {8, 52, 273, 17});
  edAutoTerminateInterval =
      MakeLimitBox(APanel, "edAutoTerminateInterval", "35", {280, 48, 89, 21});
  cbAutoTerminateStarted =
      MakeCheckBox(APanel, "cbAutoTerminateStarted", "Автоматически завершать запущенные более",
                   {8, 88, 281, 17});
  edAutoTerminateStartedInterval =
      MakeLimitBox(APanel, "edAutoTerminateStartedInterval", "300", {280, 88, 89, 21});
  MakeUnitLabel(APanel, "Label1", {376, 51});
  MakeUnitLabel(APanel, "Label2", {376, 91});

  rgWorkMode = new QGroupBox(QString::fromUtf8("Обработка запросов"), APanel);
  rgWorkMode->setObjectName("rgWorkMode");
  rgWorkMode->setGeometry(440, 40, 313, 73);
  auto* items = new QVBoxLayout(rgWorkMode);
  // The group numbers the radio buttons 0 and 1 in text order, so the mode can be read as the
  // checked id. The group is exclusive by default, so only one button is checked at a time.
  rgWorkModeButtons = new QButtonGroup(rgWorkMode);
  const char* const itemTexts[] = {"Как настроено в ini-файле",
                                   "Отдельный запуск на каждый запрос"};
  for (int i = 0; i < 2; ++i) {
    auto* item = new QRadioButton(QString::fromUtf8(itemTexts[i]), rgWorkMode);
    item->setObjectName(QString("rgWorkModeItem%1").arg(i));
    items->addWidget(item);
    rgWorkModeButtons->addButton(item, i);
  }
  rgWorkModeButtons->button(0)->setChecked(true);

  // A wrapped button, so its long text spreads over several lines of the 121 by 73 pixel area.
  btTerminateAll = new TWrappedButton(QString::fromUtf8("Завершить все ожидающие"), APanel);
  btTerminateAll->setObjectName("btTerminateAll");
  btTerminateAll->setGeometry(768, 40, 121, 73);
}

void TMainForm::CreateProcessList(QWidget* AParent) {
  lv1 = new QTreeWidget(AParent);
  lv1->setObjectName("lv1");
  // A flat list with one row per item: no root decoration or expansion, whole rows selected,
  // several at once, and no editing.
  lv1->setColumnCount(static_cast<int>(kColumnCount));
  lv1->setRootIsDecorated(false);
  lv1->setItemsExpandable(false);
  lv1->setUniformRowHeights(true);
  lv1->setAllColumnsShowFocus(true);
  lv1->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lv1->setSelectionBehavior(QAbstractItemView::SelectRows);
  lv1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lv1->setIconSize(QSize(16, 16));
  // CustomContextMenu makes the list emit customContextMenuRequested instead of showing a menu of
  // its own. pm1 is the menu built for that.
  lv1->setContextMenuPolicy(Qt::CustomContextMenu);
  QTreeWidgetItem* header = lv1->headerItem();
  for (std::size_t i = 0; i < kColumnCount; ++i) {
    const int column = static_cast<int>(i);
    header->setText(column, QString::fromUtf8(kColumns[i].Header));
    header->setTextAlignment(
        column, (kColumns[i].RightAligned ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    // A width of 0, as in the last column, leaves the default size. Stretching the last section
    // then gives that column the remaining width.
    if (kColumns[i].Width > 0) lv1->header()->resizeSection(column, kColumns[i].Width);
  }
  lv1->header()->setStretchLastSection(true);

  pm1 = new QMenu(lv1);
  pm1->setObjectName("pm1");
  miTerminateSelected = pm1->addAction(QString::fromUtf8("Завершить выбранные"));
  miTerminateSelected->setObjectName("miTerminateSelected");
  miTerminateAll = pm1->addAction(QString::fromUtf8("Завершить все ожидающие"));
  miTerminateAll->setObjectName("miTerminateAll");
}

void TMainForm::CreateJournal(QWidget* AParent) {
  mm1 = new QPlainTextEdit(AParent);
  mm1->setObjectName("mm1");
  mm1->setReadOnly(true);
  mm1->setLineWrapMode(QPlainTextEdit::NoWrap);
  mm1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  mm1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Paints the journal's background in the window colour instead of the base colour used by
  // editable fields.
  QPalette memoPalette = mm1->palette();
  memoPalette.setColor(QPalette::Base, memoPalette.color(QPalette::Window));
  mm1->setPalette(memoPalette);
}

// All of these controls must exist before this runs, since each is linked to the next.
void TMainForm::ArrangeTabOrder() {
  // The journal first, then the list, then the top panel's controls in their order.
  QWidget* const order[] = {mm1,
                            lv1,
                            cbActive,
                            cbAutoTerminate,
                            edAutoTerminateInterval,
                            cbAutoTerminateStarted,
                            edAutoTerminateStartedInterval,
                            rgWorkModeButtons->button(0),
                            rgWorkModeButtons->button(1),
                            btTerminateAll};
  // Starting at 1 links each control to the one before it, so ten controls give nine links and Tab
  // follows the array order.
  for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

}  // namespace gw::monitor
