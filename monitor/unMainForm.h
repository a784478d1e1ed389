// unMainForm: the monitor window, TMainForm.
//
// The window owns the gateway's root (TGateway) and shows it: the live process objects as
// rows of the list lv1, the request journal in the memo mm1, the number of rows in the
// status bar. Its controls switch the listener, set the work mode, hold the two limits of
// the automatic termination and end waiting or selected processes. Two timers run from
// start-up to teardown: tmUpdate (110 ms) refreshes the view when the process list's change
// counter moved or more than 900 ms have passed, tmAutoTerminate (2000 ms) applies the
// automatic termination with the limits in the boxes at that moment.
//
// The window reaches the processes only through the gateway's process list: it reads
// snapshots and names objects by their identifiers. Everything here runs on the window's
// thread. Tests replace the clock and the error box, and answer the close question through
// the message-box handler of common/cuUtils.h.
#ifndef GW_MONITOR_UNMAINFORM_H_
#define GW_MONITOR_UNMAINFORM_H_

#include <QIcon>
#include <QMainWindow>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/cuDateTime.h"
#include "common/cuText.h"
#include "gateway/unMain.h"

class QAction;
class QButtonGroup;
class QCheckBox;
class QCloseEvent;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QTreeWidget;

namespace gw::monitor {

// Window geometry: the client area and the fixed heights.
inline constexpr int kFormWidth = 1151;
inline constexpr int kFormHeight = 645;
inline constexpr int kTopPanelHeight = 121;
inline constexpr int kSplitterHeight = 5;
inline constexpr int kJournalHeight = 179;
inline constexpr int kStatusBarHeight = 19;
inline constexpr int kUpdateInterval = 110;          // ms, tmUpdate
inline constexpr int kAutoTerminateInterval = 2000;  // ms, tmAutoTerminate
inline constexpr std::int64_t kRefreshAfter = 900;   // ms without a change before a refresh

// Item data of each row of lv1 (column 0): the object's identifier and the image index.
inline constexpr int kRowIdRole = Qt::UserRole;
inline constexpr int kRowImageRole = Qt::UserRole + 1;

class TMainForm : public QMainWindow {
  Q_OBJECT

 public:
  using TClock = std::function<gw::common::TDateTime()>;
  using TErrorBox = std::function<void(const std::string& AMessage)>;

  // Builds the controls with their defaults; the gateway is not started yet.
  explicit TMainForm(QWidget* AParent = nullptr);
  // Runs FormDestroy when it has not run.
  ~TMainForm() override;
  TMainForm(const TMainForm&) = delete;
  TMainForm& operator=(const TMainForm&) = delete;

  // Start-up: starts the gateway with AArgs (the first is the INI argument), sets the
  // caption and starts both timers. A start-up error is shown in the error box and the
  // window works all the same with what was made (after a failed bind the lists exist and
  // the listener is off).
  void FormCreate(const gw::common::TStringList& AArgs);
  // Teardown: stops both timers and the gateway (listener first). Runs once.
  void FormDestroy();
  // Closes the window as if the operator had confirmed the close: waiting processes are
  // ended, then the window closes (SIGINT and SIGTERM).
  void CloseConfirmed();

  [[nodiscard]] gw::gateway::TGateway& Gateway() { return *FGateway; }
  void SetClock(TClock AClock) { FClock = std::move(AClock); }
  void SetErrorBox(TErrorBox AErrorBox) { FErrorBox = std::move(AErrorBox); }

  // Handlers, public so that tests can run them at a moment of their choosing.
  // NOLINTBEGIN(readability-identifier-naming): the form's published handler names
  // One tick of tmUpdate: refresh the journal, the rows and the status bar when due.
  void tmUpdateTimer();
  // The context menu opens: "terminate selected" only with a selected row.
  void pm1Popup();
  // ASender is miTerminateSelected (end the selected rows' objects), miTerminateAll or
  // btTerminateAll (end every waiting process).
  void miTerminateClick(QObject* ASender);
  // One tick of tmAutoTerminate.
  void tmAutoTerminateTimer();
  // The listener switch: the server's Active set to cbActive's state.
  void cbActiveClick();
  // NOLINTEND(readability-identifier-naming)

 protected:
  // FormCloseQuery: asks the operator unless the close is confirmed already.
  void closeEvent(QCloseEvent* AEvent) override;

 private:
  void CreateControls();
  void CreateTopPanel(QWidget* APanel);
  void CreateProcessList(QWidget* AParent);
  void CreateJournal(QWidget* AParent);
  void ConnectControls();
  void ArrangeTabOrder();

  // Shows AMessage in the error box (or only logs it while a box is open already).
  void ShowError(const std::string& AMessage);
  // Runs AHandler; an error it raises goes to the log and the error box.
  void Guarded(const std::function<void()>& AHandler);
  // The value of a limit box: its decimal integer, 0 when it holds none.
  [[nodiscard]] static std::int64_t LimitOf(const QLineEdit& ABox);
  [[nodiscard]] bool FormCloseQuery();
  void ShowJournal();
  void ShowRows(gw::common::TDateTime ANow);

  // Stopped by FormDestroy, at the latest in the destructor, before the controls go.
  std::unique_ptr<gw::gateway::TGateway> FGateway;
  TClock FClock;
  TErrorBox FErrorBox;
  std::array<QIcon, 2> FImages;  // iml1
  std::int32_t FUpdatedCount = 0;
  gw::common::TDateTime FUpdatedDateTime = 0;
  gw::common::TStringList FShownJournal;
  bool FCloseConfirmed = false;  // the close needs no question (signals)
  bool FClosed = false;          // a close was accepted
  bool FShowingError = false;
  bool FDestroyed = false;

  // Controls, named as their objects; the window owns them through Qt's parents.
  // NOLINTBEGIN(readability-identifier-naming): the form's published component names
  QCheckBox* cbActive = nullptr;
  QCheckBox* cbAutoTerminate = nullptr;
  QLineEdit* edAutoTerminateInterval = nullptr;
  QCheckBox* cbAutoTerminateStarted = nullptr;
  QLineEdit* edAutoTerminateStartedInterval = nullptr;
  QButtonGroup* rgWorkModeButtons = nullptr;
  QGroupBox* rgWorkMode = nullptr;
  QPushButton* btTerminateAll = nullptr;
  QTreeWidget* lv1 = nullptr;
  QPlainTextEdit* mm1 = nullptr;
  QLabel* sbr1Panel = nullptr;
  QMenu* pm1 = nullptr;
  QAction* miTerminateSelected = nullptr;
  QAction* miTerminateAll = nullptr;
  QTimer* tmUpdate = nullptr;
  QTimer* tmAutoTerminate = nullptr;
  // NOLINTEND(readability-identifier-naming)
};

}  // namespace gw::monitor

#endif  // GW_MONITOR_UNMAINFORM_H_
