// standing_probe: a standing application program for the tests, written directly on the
// transport block's layout (server state at byte 0, executor state at byte 1, text length
// as int32 at 4, UTF-8 text at 8).
//
// It opens the block named by its argument "memorymappedfile=<name>" and serves requests
// until the server state is 3 (wssNeedTerminate). A request text containing
//   "hang"   is never answered (the program keeps waiting for the end);
//   "crash"  ends the program at once with exit code 3, without an answer;
//   "fatal"  is answered "fatal:" + text with executor state 3 (wesFatalError);
//   "last"   is answered "last answer" (wesReady), and the program ends right after;
//   "quit"   is answered "bye:" + text with executor state 4 (wesNeedTerminate);
//   "shrink-page" makes the block 4096 bytes long and is answered "shrunk" (wesReady);
//   "shrink" makes the block 0 bytes long and is never answered (the program touches the
//            block no more and waits for the end);
// any other text is answered with executor state 2 (wesReady) by
//   "request=" + text + ";argv=" + the arguments joined by "|".
// As a guard for the tests it also ends when its block's name is gone (the gateway's
// object was destroyed without telling it) or after two minutes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

std::uint8_t Load(const std::uint8_t* AByte) { return __atomic_load_n(AByte, __ATOMIC_ACQUIRE); }
void Store(std::uint8_t* AByte, std::uint8_t AValue) {
  __atomic_store_n(AByte, AValue, __ATOMIC_RELEASE);
}

}  // namespace

int main(int argc, char** argv) {
  std::string name, arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("memorymappedfile=", 0) == 0) name = a.substr(17);
    arguments += (i > 1 ? "|" : "") + a;
  }
  if (name.empty()) return 1;
  const std::string shmName = "/" + name;
  const int fd = ::shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return 1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < 8) return 1;
  const std::size_t size = static_cast<std::size_t>(info.st_size);
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) return 1;
  auto* block = static_cast<std::uint8_t*>(memory);
  const std::string devShm = "/dev/shm" + shmName;

  bool hanging = false;
  for (long round = 0; round < 120000; ++round) {
    if (Load(block) == 3) return 0;  // wssNeedTerminate
    if (round % 200 == 0 && ::access(devShm.c_str(), F_OK) != 0) return 0;
    // The executor state first: once it reads 0 (written by the gateway after its
    // wssWorking), a server state of 1 is the one written after the complete text.
    if (!hanging && Load(block + 1) == 0 && Load(block) == 1) {
      std::int32_t length = 0;
      std::memcpy(&length, block + 4, 4);
      if (length < 0 || static_cast<std::size_t>(length) > size - 8) return 4;
      const std::string text(reinterpret_cast<const char*>(block + 8),
                             static_cast<std::size_t>(length));
      std::string answer;
      std::uint8_t state = 2;
      const bool last = text.find("last") != std::string::npos;
      if (text.find("hang") != std::string::npos) {
        hanging = true;
        continue;
      } else if (text.find("shrink-page") != std::string::npos) {
        if (::ftruncate(fd, 4096) != 0) return 5;
        answer = "shrunk";
      } else if (text.find("shrink") != std::string::npos) {
        if (::ftruncate(fd, 0) != 0) return 5;
        for (long wait = 0; wait < 120000 && ::access(devShm.c_str(), F_OK) == 0; ++wait)
          ::usleep(1000);
        return 0;
      } else if (text.find("crash") != std::string::npos) {
        return 3;
      } else if (last) {
        answer = "last answer";
      } else if (text.find("fatal") != std::string::npos) {
        answer = "fatal:" + text;
        state = 3;
      } else if (text.find("quit") != std::string::npos) {
        answer = "bye:" + text;
        state = 4;
      } else {
        answer = "request=" + text + ";argv=" + arguments;
      }
      Store(block + 1, 1);  // wesWorking
      const auto answerLength = static_cast<std::int32_t>(answer.size());
      std::memcpy(block + 4, &answerLength, 4);
      std::memcpy(block + 8, answer.data(), answer.size());
      Store(block + 1, state);  // the answer is complete before its state is
      if (last) return 0;
    }
    ::usleep(1000);
  }
  return 0;
}
