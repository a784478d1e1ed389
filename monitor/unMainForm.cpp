#include "monitor/unMainForm.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QTreeWidget>
#include <cstdlib>
#include <iostream>
#include <unordered_set>
#include <vector>

#include "common/cuLog.h"
#include "common/cuUtils.h"
#include "common/desktop/cuMessageBox.h"
#include "monitor/unMessageBox.h"
#include "monitor/unProcessRows.h"
#include "monitor/unRowImages.h"

namespace gw::monitor {

namespace {

using gw::common::TDateTime;

int RowId(const QTreeWidgetItem& AItem) { return AItem.data(0, kRowIdRole).toInt(); }

}  // namespace

TMainForm::TMainForm(QWidget* AParent)
    : QMainWindow(AParent),
      FGateway(std::make_unique<gw::gateway::TGateway>()),
      FClock(gw::common::Now),
      FErrorBox(ShowErrorBox),
      FImages(MakeRowIcons()) {
  setObjectName("MainForm");
  CreateControls();
  ArrangeTabOrder();
  ConnectControls();
}

TMainForm::~TMainForm() {
  try {
    FormDestroy();
  } catch (const std::exception& e) {
    gw::common::WriteLogException(e);
    std::cerr << e.what() << std::endl;
  }
}

void TMainForm::ConnectControls() {
  connect(tmUpdate, &QTimer::timeout, this, [this] { Guarded([this] { tmUpdateTimer(); }); });
  connect(tmAutoTerminate, &QTimer::timeout, this,
          [this] { Guarded([this] { tmAutoTerminateTimer(); }); });
  connect(cbActive, &QCheckBox::clicked, this, [this] { Guarded([this] { cbActiveClick(); }); });
  connect(rgWorkModeButtons, &QButtonGroup::idToggled, this, [this](int AId, bool AChecked) {
    if (AChecked) FGateway->SetWorkMode(AId);
  });
  const auto terminateFrom = [this](QObject* ASender) {
    return [this, ASender] { Guarded([this, ASender] { miTerminateClick(ASender); }); };
  };
  connect(miTerminateSelected, &QAction::triggered, this, terminateFrom(miTerminateSelected));
  connect(miTerminateAll, &QAction::triggered, this, terminateFrom(miTerminateAll));
  connect(btTerminateAll, &QPushButton::clicked, this, terminateFrom(btTerminateAll));
  connect(pm1, &QMenu::aboutToShow, this, [this] { pm1Popup(); });
  connect(lv1, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& APosition) { pm1->popup(lv1->viewport()->mapToGlobal(APosition)); });
}

void TMainForm::FormCreate(const gw::common::TStringList& AArgs) {
  FGateway->SetWorkMode(rgWorkModeButtons->checkedId());
  try {
    FGateway->Start(AArgs);
  } catch (const std::exception& e) {
    // The window opens all the same; the operator can switch the listener on later.
    ShowError(e.what());
  }
  setWindowTitle(QString::fromStdString(FGateway->Caption()));
  tmUpdate->start();
  tmAutoTerminate->start();
}

void TMainForm::FormDestroy() {
  if (FDestroyed) return;
  FDestroyed = true;
  tmUpdate->stop();
  tmAutoTerminate->stop();
  FGateway->Stop();
}

void TMainForm::CloseConfirmed() {
  FCloseConfirmed = true;
  // A question or an error box open now ends first; the close follows from the event loop,
  // outside whatever handler showed the box.
  if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  QMetaObject::invokeMethod(
      this, [this] { close(); }, Qt::QueuedConnection);
}

void TMainForm::closeEvent(QCloseEvent* AEvent) {
  if (!FClosed && !FormCloseQuery()) {
    AEvent->ignore();
    return;
  }
  FClosed = true;
  AEvent->accept();
}

bool TMainForm::FormCloseQuery() {
  gw::common::WriteLog("MainForm.FormCloseQuery");
  if (!FCloseConfirmed) {
    int answer = kIdNo;
    try {
      answer = gw::common::ShowMessageBox("Действительно выйти из программы?", "Подтверждение",
                                          kMbYesNo | kMbIconQuestion);
    } catch (const std::exception& e) {
      ShowError(e.what());
    }
    // A stop signal that arrived while the question was open closes all the same.
    if (answer != kIdYes && !FCloseConfirmed) return false;
  }
  Guarded([this] { miTerminateClick(miTerminateAll); });
  return true;
}

void TMainForm::ShowError(const std::string& AMessage) {
  if (FShowingError) {
    // One box at a time: a timer's error while a box is open goes to the log only.
    gw::common::WriteLogError(AMessage);
    return;
  }
  FShowingError = true;
  try {
    FErrorBox(AMessage);
  } catch (const std::exception& e) {
    gw::common::WriteLogException(e);
  }
  FShowingError = false;
}

void TMainForm::Guarded(const std::function<void()>& AHandler) {
  try {
    AHandler();
  } catch (const std::exception& e) {
    ShowError(e.what());
  }
}

std::int64_t TMainForm::LimitOf(const QLineEdit& ABox) {
  bool ok = false;
  const int value = ABox.text().toInt(&ok);
  return ok ? value : 0;
}

void TMainForm::tmUpdateTimer() {
  const TDateTime now = FClock();
  if (isMinimized()) return;
  gw::gateway::TProcessList* list = FGateway->ProcessList();
  const std::int32_t count = list != nullptr ? list->ChangeCount() : FUpdatedCount;
  if (count == FUpdatedCount && FUpdatedDateTime != 0 &&
      std::abs(gw::common::MillisecondsBetween(FUpdatedDateTime, now)) <= kRefreshAfter)
    return;
  FUpdatedCount = count;
  FUpdatedDateTime = now;
  ShowJournal();
  ShowRows(now);
}

void TMainForm::ShowJournal() {
  gw::common::TStringList lines = FGateway->MessagesSnapshot();
  if (lines != FShownJournal) {
    QStringList texts;
    texts.reserve(static_cast<qsizetype>(lines.size()));
    for (const std::string& line : lines) texts.append(QString::fromStdString(line));
    mm1->setPlainText(texts.join(u'\n'));
    FShownJournal = std::move(lines);
  }
  QScrollBar* scrollBar = mm1->verticalScrollBar();
  scrollBar->setValue(scrollBar->maximum());
}

void TMainForm::ShowRows(TDateTime ANow) {
  // The snapshot is copied under the list's lock; the rows are made outside any lock.
  std::vector<TProcessRow> rows;
  if (gw::gateway::TProcessList* list = FGateway->ProcessList()) {
    const std::vector<gw::gateway::TProcessInfo> snapshot = list->Snapshot();
    rows.reserve(snapshot.size());
    for (const gw::gateway::TProcessInfo& info : snapshot)
      rows.push_back(MakeProcessRow(info, ANow));
  }
  // The selection follows the objects, not the row numbers.
  std::unordered_set<int> selected;
  for (const QTreeWidgetItem* item : lv1->selectedItems()) selected.insert(RowId(*item));
  // Rows are reused by position. Nothing is drawn before the handler returns; Qt then
  // draws the cells that changed, once.
  const int rowCount = static_cast<int>(rows.size());
  while (lv1->topLevelItemCount() < rowCount) {
    auto item = std::make_unique<QTreeWidgetItem>();
    for (std::size_t i = 0; i < kColumnCount; ++i)
      if (kColumns[i].RightAligned)
        item->setTextAlignment(static_cast<int>(i), Qt::AlignRight | Qt::AlignVCenter);
    lv1->addTopLevelItem(item.release());  // the list owns its rows
  }
  while (lv1->topLevelItemCount() > rowCount)
    std::unique_ptr<QTreeWidgetItem>(lv1->takeTopLevelItem(lv1->topLevelItemCount() - 1));
  for (int i = 0; i < rowCount; ++i) {
    QTreeWidgetItem* item = lv1->topLevelItem(i);
    const TProcessRow& row = rows[static_cast<std::size_t>(i)];
    item->setData(0, kRowIdRole, row.Id);
    const QVariant shownImage = item->data(0, kRowImageRole);
    if (!shownImage.isValid() || shownImage.toInt() != row.Image) {
      item->setData(0, kRowImageRole, row.Image);
      item->setIcon(0, FImages.at(static_cast<std::size_t>(row.Image)));
    }
    for (std::size_t c = 0; c < kColumnCount; ++c) item->setText(static_cast<int>(c), row.Texts[c]);
    item->setSelected(selected.contains(row.Id));
  }
  sbr1Panel->setText(QString::fromUtf8("Процессы: %1").arg(rowCount));
}

void TMainForm::pm1Popup() { miTerminateSelected->setEnabled(!lv1->selectedItems().isEmpty()); }

void TMainForm::miTerminateClick(QObject* ASender) {
  gw::gateway::TProcessList* list = FGateway->ProcessList();
  if (list == nullptr) return;
  if (ASender == miTerminateSelected) {
    // From the last row to the first; an object that has left the list is skipped.
    std::vector<int> ids;
    for (int i = lv1->topLevelItemCount() - 1; i >= 0; --i)
      if (const QTreeWidgetItem* item = lv1->topLevelItem(i); item->isSelected())
        ids.push_back(RowId(*item));
    list->TerminateSelected(ids);
  } else if (ASender == miTerminateAll || ASender == btTerminateAll) {
    list->TerminateAllWaiting();
  }
}

void TMainForm::tmAutoTerminateTimer() {
  const gw::gateway::TAutoTerminateSettings settings{
      cbAutoTerminate->isChecked(), LimitOf(*edAutoTerminateInterval),
      cbAutoTerminateStarted->isChecked(), LimitOf(*edAutoTerminateStartedInterval)};
  if (!settings.IdleRule && !settings.AgeRule) return;
  if (gw::gateway::TProcessList* list = FGateway->ProcessList())
    list->AutoTerminate(settings, FClock());
}

void TMainForm::cbActiveClick() {
  // Without the lists a request would find nothing to run on: the listener stays off.
  if (!FGateway->ListsExist()) return;
  try {
    FGateway->HTTPServer().SetActive(cbActive->isChecked());
  } catch (const std::exception& e) {
    // The box stays as the operator left it; the server is off.
    ShowError(e.what());
  }
}

}  // namespace gw::monitor
