// ProcessStats: every process of the system as /proc shows it, for the tests and the soak
// driver (no test framework needed).
#ifndef GW_TESTS_COMMON_PROCESSSTATS_H_
#define GW_TESTS_COMMON_PROCESSSTATS_H_

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace gw::common::testing {

// What is read of one line of /proc/<pid>/stat.
struct TProcessStat {
  std::string State;
  pid_t Ppid = 0;
  pid_t Pgrp = 0;
};

// Every process of the system, as /proc shows it now; a process that ends while it is read
// is left out.
inline std::vector<TProcessStat> ProcessStats() {
  std::vector<TProcessStat> stats;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...: the name may hold blanks, so read after the last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    TProcessStat process;
    rest >> process.State >> process.Ppid >> process.Pgrp;
    stats.push_back(std::move(process));
  }
  return stats;
}

}  // namespace gw::common::testing

#endif  // GW_TESTS_COMMON_PROCESSSTATS_H_
