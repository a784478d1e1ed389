// AppTestSupport: what the tests of application processes share.
//
// TLoggedTest gives a test a major log in a fresh temporary folder and reads its entries
// back ("I ReadBuffers"); the folder and the log go when the test ends. WaitUntil waits
// for a condition that another process or thread brings about, with a generous bound that
// only keeps a broken test from hanging. NoChildLeft tells whether the test process still
// has a child (running or a zombie); GroupAlive whether a process group still has a
// running member. One thread only, except WaitUntil.
#ifndef GW_TESTS_GATEWAY_APPTESTSUPPORT_H_
#define GW_TESTS_GATEWAY_APPTESTSUPPORT_H_

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cuLog.h"
#include "tests/common/ProcessStats.h"

namespace gw::gateway {

template <typename TCondition>
bool WaitUntil(TCondition ACondition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// True when this process has no child at all: no zombie was left behind.
inline bool NoChildLeft() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

using gw::common::testing::ProcessStats;
using gw::common::testing::TProcessStat;

// True while a process of group APgid runs (zombies do not count: a killed grandchild may
// wait for a parent that never reaps it).
inline bool GroupAlive(pid_t APgid) {
  const std::vector<TProcessStat> stats = ProcessStats();
  return std::any_of(stats.begin(), stats.end(), [APgid](const TProcessStat& AProcess) {
    return AProcess.Pgrp == APgid && AProcess.State != "Z" && AProcess.State != "X";
  });
}

class TLoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FFolder = std::filesystem::temp_directory_path() /
              ("gw_apptest_" + std::to_string(::getpid()) + "_" + std::to_string(++FCounter));
    std::filesystem::create_directories(FFolder);
    common::TLog::CreateMajor((FFolder / "test.log").string(), 0, 0);
  }
  void TearDown() override {
    common::TLog::DestroyMajor();
    std::filesystem::remove_all(FFolder);
  }

  // Every entry so far as "<level> <text>".
  std::vector<std::string> LogEntries() const {
    std::ifstream file(FFolder / "test.log", std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    std::string text = content.str();
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    std::vector<std::string> entries;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      const std::string line = text.substr(start, end - start);
      // "yyyy.mm.dd;hh:nn:ss.zzz;<level>;<text>"
      const std::size_t first = line.find(';');
      const std::size_t second = line.find(';', first + 1);
      const std::size_t third = line.find(';', second + 1);
      if (third == std::string::npos) continue;
      entries.push_back(line.substr(second + 1, third - second - 1) + " " + line.substr(third + 1));
    }
    return entries;
  }

  // Entries written since the previous call.
  std::vector<std::string> NewLogEntries() {
    std::vector<std::string> all = LogEntries();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(FSeen), all.end());
    FSeen = all.size();
    return fresh;
  }

  std::string PathOf(const std::string& AName) const { return (FFolder / AName).string(); }

  std::filesystem::path FFolder;

 private:
  static inline int FCounter = 0;
  std::size_t FSeen = 0;
};

}  // namespace gw::gateway

#endif  // GW_TESTS_GATEWAY_APPTESTSUPPORT_H_
