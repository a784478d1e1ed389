// The window's module (porvane-window.so): the Qt window around the gateway, loaded by
// the program only when a window is shown (see unWindowEntry.h).
#include "app/unWindowEntry.h"

#include <QApplication>
#include <iostream>
#include <string>
#include <vector>

#include "common/cuText.h"
#include "common/cuUtils.h"
#include "common/desktop/cuLocalization.h"
#include "gateway/unMain.h"
#include "monitor/unMainForm.h"
#include "monitor/unMessageBox.h"
#include "monitor/unScreenCursor.h"
#include "monitor/unStopSignals.h"

namespace {

using gw::common::TStringList;

// Runs the window until it closes. Qt takes its own options out of ACommandLine's options
// (AProgram is the program's name for Qt); what is left must hold no other option.
int RunWithWindow(char* AProgram, gw::app::TCommandLine& ACommandLine,
                  const sigset_t& AStopSignals) {
  // The module has its own copy of the libraries' state: the language is chosen here too.
  gw::common::SelectLanguageFromEnvironment();
  std::vector<char*> argv{AProgram};
  for (std::string& option : ACommandLine.Options) argv.push_back(option.data());
  int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);
  QApplication application(argc, argv.data());
  QCoreApplication::setApplicationName(gw::gateway::kApplicationTitle);
  TStringList args;
  try {
    args = gw::app::StartArguments(TStringList(argv.begin() + 1, argv.begin() + argc),
                                   ACommandLine.Operands);
  } catch (const gw::app::EUsage& e) {
    return gw::app::ReportUsageError(e, gw::common::GetAppIniFileName(), std::cerr);
  }

  const gw::monitor::TQtMessageBox messageBox;
  const gw::monitor::TScreenCursor screenCursor;
  gw::monitor::TMainForm form;
  form.FormCreate(args);
  form.show();
  // A signal that came during start-up is pending still and is read once the loop runs.
  const gw::monitor::TStopSignalWatcher stopSignals(AStopSignals,
                                                    [&form] { form.CloseConfirmed(); });
  QApplication::exec();
  try {
    form.FormDestroy();
  } catch (const std::exception& e) {
    gw::monitor::ShowErrorBox(e.what());
    return 1;
  }
  return 0;
}

}  // namespace

extern "C" [[gnu::visibility("default")]] int PorvaneRunWindow(char* AProgram,
                                                               gw::app::TCommandLine* ACommandLine,
                                                               const sigset_t* AStopSignals) {
  return RunWithWindow(AProgram, *ACommandLine, *AStopSignals);
}
