// ShmTestNames: unique shared-memory names for tests, removed again when the test ends.
//
// Each TShmTestNames hands out names that no other test program or run uses at the same
// time (process id and a counter) and unlinks all of them in its destructor, so a failing
// test leaves nothing in /dev/shm. One thread only.
#ifndef GW_TESTS_GATEWAY_SHMTESTNAMES_H_
#define GW_TESTS_GATEWAY_SHMTESTNAMES_H_

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace gw::gateway {

class TShmTestNames {
 public:
  TShmTestNames() = default;
  TShmTestNames(const TShmTestNames&) = delete;
  TShmTestNames& operator=(const TShmTestNames&) = delete;
  ~TShmTestNames() {
    for (const std::string& name : FNames) ::shm_unlink(("/" + name).c_str());
  }

  std::string New() {
    static int counter = 0;
    FNames.push_back("gwtest_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) +
                     "_MMF");
    return FNames.back();
  }

  // True while /dev/shm holds the name.
  static bool Exists(const std::string& AName) {
    struct stat status {};
    return ::stat(("/dev/shm/" + AName).c_str(), &status) == 0;
  }

 private:
  std::vector<std::string> FNames;
};

}  // namespace gw::gateway

#endif  // GW_TESTS_GATEWAY_SHMTESTNAMES_H_
