// WindowFixture: a monitor window over a running gateway, for the window's tests.
//
// SetUp makes a fresh folder and answers message boxes with FAnswer (recording the
// questions); StartForm writes an INI with the sample programs (echo_single as "echo",
// echo_standing as "secho"), the log in the folder and the given settings, starts the
// window with the error box recording into FErrors and the clock FNow (0: the real clock),
// stops its timers (the tests run the handlers) and shows it. TearDown closes everything.
#ifndef GW_TESTS_MONITOR_WINDOWFIXTURE_H_
#define GW_TESTS_MONITOR_WINDOWFIXTURE_H_

#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/cuDateTime.h"
#include "common/cuLog.h"
#include "common/cuUtils.h"
#include "common/desktop/cuLocalization.h"
#include "common/desktop/cuMessageBox.h"
#include "monitor/unMainForm.h"
#include "monitor/unMessageBox.h"
#include "tests/monitor/MonitorTestSupport.h"

namespace gw::monitor::testing {

inline constexpr gw::common::TDateTime kMillisecond = 1.0 / 86400000.0;

inline gw::common::TDateTime MillisecondsAfter(gw::common::TDateTime AMoment,
                                               std::int64_t AMilliseconds) {
  return AMoment + static_cast<double>(AMilliseconds) * kMillisecond;
}

class TWindowFixture {
 protected:
  using TDateTime = gw::common::TDateTime;
  using TProcessInfo = gw::gateway::TProcessInfo;

  void SetUp();
  void TearDown();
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
  // The log's entries since the previous call.
  std::vector<std::string> NewLogTexts();
  template <typename TWidget>
  TWidget* Control(const char* AName) const {
    auto* widget = FForm->findChild<TWidget*>(AName);
    if (widget == nullptr) qFatal("no control %s", AName);
    return widget;
  }

  std::filesystem::path FFolder;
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

inline void TWindowFixture::SetUp() {
  FFolder = std::filesystem::temp_directory_path() /
            ("porvane_monitor_" + std::to_string(::getpid()) + "_" + std::to_string(++FCounter));
  std::filesystem::remove_all(FFolder);
  std::filesystem::create_directories(FFolder / "logs");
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

inline void TWindowFixture::TearDown() {
  FForm.reset();
  gw::common::SetMessageBoxHandler({});
  gw::common::TLog::DestroyMajor();
  std::filesystem::remove_all(FFolder);
}

inline void TWindowFixture::StartForm(const std::string& ASettings) {
  const std::filesystem::path ini = FFolder / "porvane.ini";
  std::ofstream(ini, std::ios::binary)
      << "[Settings]\n"
      << ASettings << "LogPath=" << RelativeToAppFolder(FFolder / "logs")
      << "\nAnsiCodePage=65001\n[app_echo]\nPath=" << RelativeToAppFolder(PORVANE_ECHO_SINGLE)
      << "\n[app_secho]\nStanding=1\nPath=" << RelativeToAppFolder(PORVANE_ECHO_STANDING) << "\n";
  FForm = std::make_unique<TMainForm>();
  FForm->SetClock([this] { return FNow != 0 ? FNow : gw::common::Now(); });
  FForm->SetErrorBox([this](const std::string& AMessage) { FErrors.push_back(AMessage); });
  FForm->FormCreate({RelativeToAppFolder(ini)});
  FTimersStarted =
      Control<QTimer>("tmUpdate")->isActive() && Control<QTimer>("tmAutoTerminate")->isActive();
  // The tests run the handlers themselves.
  Control<QTimer>("tmUpdate")->stop();
  Control<QTimer>("tmAutoTerminate")->stop();
  FForm->show();
  FPort = FForm->Gateway().ListeningPort();
}

inline void TWindowFixture::RefreshAt(TDateTime ANow) {
  // Two moments far apart: the second refresh is always due.
  FNow = MillisecondsAfter(ANow, 86400000);
  FForm->tmUpdateTimer();
  FNow = ANow;
  FForm->tmUpdateTimer();
}

inline std::vector<int> TWindowFixture::RowIds() const {
  std::vector<int> ids;
  const auto* list = Control<QTreeWidget>("lv1");
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    ids.push_back(list->topLevelItem(i)->data(0, kRowIdRole).toInt());
  return ids;
}

inline std::vector<int> TWindowFixture::SelectedIds() const {
  std::vector<int> ids;
  const auto* list = Control<QTreeWidget>("lv1");
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (list->topLevelItem(i)->isSelected())
      ids.push_back(list->topLevelItem(i)->data(0, kRowIdRole).toInt());
  return ids;
}

inline void TWindowFixture::SelectIds(const std::vector<int>& AIds) {
  auto* list = Control<QTreeWidget>("lv1");
  list->clearSelection();
  for (const int id : AIds) RowOf(id)->setSelected(true);
}

inline QTreeWidgetItem* TWindowFixture::RowOf(int AId) const {
  const auto* list = Control<QTreeWidget>("lv1");
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (list->topLevelItem(i)->data(0, kRowIdRole).toInt() == AId) return list->topLevelItem(i);
  qFatal("no row shows object %d", AId);
}

inline int TWindowFixture::StandingObject(const std::string& AAccount) {
  const THttpAnswer answer = Get("/secho?db=" + AAccount + "&x=1");
  if (answer.Body != "x=1") qFatal("unexpected answer %s", answer.Body.c_str());
  for (const TProcessInfo& info : Snapshot())
    if (info.Account == AAccount) return info.Id;
  qFatal("no object for %s", AAccount.c_str());
}

inline std::future<THttpAnswer> TWindowFixture::StartExecuting(const std::string& AAccount,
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

inline std::vector<std::string> TWindowFixture::NewLogTexts() {
  std::vector<std::string> all = LogTexts(FFolder / "logs");
  std::vector<std::string> added(all.begin() + static_cast<std::ptrdiff_t>(FLogSeen), all.end());
  FLogSeen = all.size();
  return added;
}

}  // namespace gw::monitor::testing

#endif  // GW_TESTS_MONITOR_WINDOWFIXTURE_H_
