// monitor_screenshot: saves a picture of the monitor window with a few live processes and
// journal lines (docs/monitor.png). Not a test: run it under a display or Xvfb,
//   LANG=ru_RU.UTF-8 xvfb-run -a build/tests/monitor/monitor_screenshot docs/monitor.png
// It starts a gateway on a free port with the sample programs, sends some requests (one
// standing request keeps executing), lets the window refresh and grabs it.
#include <QApplication>
#include <QElapsedTimer>
#include <QTreeWidget>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "common/desktop/cuLocalization.h"
#include "monitor/unMainForm.h"
#include "tests/monitor/MonitorTestSupport.h"

namespace {

namespace fs = std::filesystem;
using gw::monitor::testing::HttpGet;
using gw::monitor::testing::RelativeToAppFolder;

void RunEvents(int AMilliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < AMilliseconds) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: monitor_screenshot OUTPUT.png" << std::endl;
    return 2;
  }
  const std::string output = fs::absolute(argv[1]).string();
  QApplication application(argc, argv);
  QCoreApplication::setApplicationName("Porvane");
  gw::common::SelectLanguageFromEnvironment();

  const fs::path folder =
      fs::temp_directory_path() / ("porvane_shot_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path ini = folder / "porvane.ini";
  std::ofstream(ini) << "[Settings]\nPort=0\nLog=0\nAnsiCodePage=65001\n[app_echo]\nPath="
                     << RelativeToAppFolder(PORVANE_ECHO_SINGLE)
                     << "\n[app_report]\nStanding=1\nPath="
                     << RelativeToAppFolder(PORVANE_ECHO_STANDING) << "\n";

  int exitCode = 0;
  {
    gw::monitor::TMainForm form;
    form.SetErrorBox([](const std::string& AMessage) { std::cerr << AMessage << std::endl; });
    form.FormCreate({RelativeToAppFolder(ini)});
    form.show();
    const std::uint16_t port = form.Gateway().ListeningPort();
    const char* const requests[] = {
        "/report?db=main&lang=ru&session=4f1c&form=sales&month=2024-03",
        "/echo?city=Riga&limit=20",
        "/report?db=stock&lang=en&session=a9e0&form=stock&store=12",
        "/echo?q=status",
        "/report?db=main&lang=ru&session=77b2&form=clients&page=3",
        "/report?db=main&lang=ru&session=4f1c&form=sales&month=2024-04",
        "/echo?q=version",
    };
    for (const char* request : requests) {
      HttpGet(port, request);
      RunEvents(150);
    }
    // One standing request keeps executing while the picture is taken, the others have
    // finished a few seconds before.
    auto slow = std::async(std::launch::async, [port] {
      return HttpGet(port, "/report?db=main&lang=en&session=c3d5&form=year&sleep=6000");
    });
    RunEvents(3400);
    if (auto* list = form.findChild<QTreeWidget*>("lv1"); list && list->topLevelItemCount() > 1)
      list->topLevelItem(1)->setSelected(true);
    RunEvents(300);
    if (!form.grab().save(QString::fromStdString(output), "PNG")) {
      std::cerr << "cannot save " << output << std::endl;
      exitCode = 1;
    }
    slow.wait();
    form.FormDestroy();
  }
  fs::remove_all(folder);
  return exitCode;
}
