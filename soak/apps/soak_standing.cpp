// soak_standing: a standing program that misbehaves on request, for the soak driver.
//
// Written straight on the transport block (server state at byte 0, executor state at
// byte 1, text length as int32 at 4, UTF-8 text at 8), so that it can answer what a
// library would repair. The request text holds the quoted parameters; "mode=<m>" says
// what to do and "token=<t>" is echoed:
//   echo      answers "token=<t> pid=<pid>" (wesReady)
//   exit      ends at once with exit code 3, without an answer
//   segv      dies of SIGSEGV without an answer
//   badutf8   answers "token=<t> " and the bytes FF FE: no valid UTF-8 (wesReady)
//   hang      never answers, and waits to be told to end (or killed)
// It ends when told to (server state 3), when its block's name is gone, when its parent
// has changed, and at the latest after ten minutes.
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

std::uint8_t Load(const std::uint8_t* AByte) { return __atomic_load_n(AByte, __ATOMIC_ACQUIRE); }

void StoreAndWake(std::uint8_t* ABlock, std::uint8_t AValue) {
  __atomic_store_n(ABlock + 1, AValue, __ATOMIC_RELEASE);
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(ABlock), FUTEX_WAKE, INT_MAX, nullptr,
            nullptr, 0);
}

std::string Value(const std::string& AText, const std::string& AName) {
  const std::size_t at = AText.find(AName);
  if (at == std::string::npos) return {};
  const std::size_t start = at + AName.size();
  return AText.substr(start, AText.find('"', start) - start);
}

// The answer to one request; false when the program is not to answer it.
bool Answer(const std::string& AText, std::string& AAnswer) {
  const std::string mode = Value(AText, "mode=");
  const std::string token = "token=" + Value(AText, "token=");
  if (mode == "exit") ::_exit(3);
  if (mode == "segv") ::raise(SIGSEGV);
  if (mode == "hang") return false;
  if (mode == "badutf8") {
    AAnswer = token + " \xFF\xFE";
  } else if (mode == "echo") {
    AAnswer = token + " pid=" + std::to_string(::getpid());
  } else {
    AAnswer = "unknown mode " + mode;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "memorymappedfile=", 17) == 0) name = argv[i] + 17;
  if (name.empty()) return 2;
  const std::string shmName = "/" + name;
  const int fd = ::shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size < 8) return 2;
  const auto size = static_cast<std::size_t>(info.st_size);
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) return 2;
  auto* block = static_cast<std::uint8_t*>(memory);
  const std::string devShm = "/dev/shm" + shmName;
  const pid_t parent = ::getppid();

  bool hanging = false;
  for (long round = 0; round < 600000; ++round) {
    if (Load(block) == 3) return 0;  // wssNeedTerminate
    if (round % 500 == 0 && (::access(devShm.c_str(), F_OK) != 0 || ::getppid() != parent))
      return 0;
    // The executor state first: a server state of 1 read after it belongs to this request.
    if (!hanging && Load(block + 1) == 0 && Load(block) == 1) {
      std::int32_t length = 0;
      std::memcpy(&length, block + 4, 4);
      if (length < 0 || static_cast<std::size_t>(length) > size - 8) return 4;
      const std::string text(reinterpret_cast<const char*>(block + 8),
                             static_cast<std::size_t>(length));
      std::string answer;
      if (!Answer(text, answer)) {
        hanging = true;
        continue;
      }
      const auto answerLength = static_cast<std::int32_t>(answer.size());
      std::memcpy(block + 4, &answerLength, 4);
      std::memcpy(block + 8, answer.data(), answer.size());
      StoreAndWake(block, 2);  // wesReady, after the whole answer
    }
    ::usleep(1000);
  }
  return 0;
}
