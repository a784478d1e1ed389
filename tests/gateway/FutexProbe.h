// FutexProbe: whether a thread of this process sleeps in a shared futex call.
#ifndef GW_TESTS_GATEWAY_FUTEXPROBE_H_
#define GW_TESTS_GATEWAY_FUTEXPROBE_H_

#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace gw::gateway::test {

// True while thread ATid of this process sleeps in a shared futex call (glibc's own locks
// use private ones), on AAddress when it is given: its current system call as /proc
// shows it, "<number> <first argument> <second argument> ...".
inline bool SleepsInSharedFutex(pid_t ATid, const void* AAddress = nullptr) {
  std::ifstream file("/proc/self/task/" + std::to_string(ATid) + "/syscall");
  long number = -1;
  std::string address, operation;
  if (!(file >> number >> address >> operation) || number != SYS_futex) return false;
  if ((std::stoul(operation, nullptr, 16) & FUTEX_PRIVATE_FLAG) != 0) return false;
  return AAddress == nullptr ||
         std::stoul(address, nullptr, 16) == reinterpret_cast<std::uintptr_t>(AAddress);
}

}  // namespace gw::gateway::test

#endif  // GW_TESTS_GATEWAY_FUTEXPROBE_H_
