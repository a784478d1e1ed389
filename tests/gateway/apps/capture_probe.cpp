// capture_probe: a console program whose output tests the console capture.
//
// Leading arguments "db=...", "lang=..." and "session=..." (the gateway puts them first) are
// skipped; the next argument names what it does:
//   cp1251              writes "Привет" in code page 1251
//   zero                writes a 255-byte chunk "abc\0" + 251 x's, then "tail"
//   big <n>             writes n bytes of "0123456789" repeated, in 64 KiB writes
//   interleave          writes out0 err0 out1 err1 ... alternately to stdout and stderr
//   split-utf8          writes 254 "a" and then the two bytes of "И" in one write
//   stdin               reads standard input to its end and writes its byte count
//   fds                 writes the numbers of its open descriptors, one per line
//   wait-file <path>    waits until <path> exists, then writes "done"
//   exit <code>         writes "bye" and ends with that exit code
//   signal <n>          writes nothing and dies of signal n (11: a crash, 6: an abort)
//   silent              writes nothing
//   hang                starts a child of its own (same process group, holding the output
//                       open too), writes "hanging", and both sleep until killed
//   closed-hang         closes its output, then sleeps until killed
//   stubborn            ignores SIGTERM, writes "stubborn", sleeps until killed
//   flood               writes "0123456789" without end
// Writes go straight to the descriptors (no stdio buffering), so their order is kept.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Put(int AFd, const std::string& AText) {
  std::size_t done = 0;
  while (done < AText.size()) {
    const ssize_t n = ::write(AFd, AText.data() + done, AText.size() - done);
    if (n <= 0) std::exit(2);
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void SleepForEver() {
  for (;;) ::pause();
}

bool IsReserved(const std::string& AArgument) {
  return AArgument.rfind("db=", 0) == 0 || AArgument.rfind("lang=", 0) == 0 ||
         AArgument.rfind("session=", 0) == 0;
}

// The modes that never end by themselves; returns for any other.
void RunEndless(const std::string& AMode) {
  if (AMode == "hang") {
    if (::fork() == 0) SleepForEver();
    Put(1, "hanging");
    SleepForEver();
  }
  if (AMode == "closed-hang") {
    ::close(1);
    ::close(2);
    SleepForEver();
  }
  if (AMode == "stubborn") {
    ::signal(SIGTERM, SIG_IGN);
    Put(1, "stubborn");
    SleepForEver();
  }
  if (AMode == "flood") {
    std::string block;
    while (block.size() < 65536) block += "0123456789";
    for (;;) Put(1, block);
  }
}

}  // namespace

int main(int argc, char** argv) {
  while (argc > 1 && IsReserved(argv[1])) {
    --argc;
    ++argv;
  }
  if (argc < 2) return 1;
  const std::string mode = argv[1];
  RunEndless(mode);
  if (mode == "cp1251") {
    Put(1, "\xCF\xF0\xE8\xE2\xE5\xF2");
  } else if (mode == "zero") {
    Put(1, std::string("abc\0", 4) + std::string(251, 'x'));
    Put(1, "tail");
  } else if (mode == "big" && argc > 2) {
    const std::size_t total = std::strtoul(argv[2], nullptr, 10);
    std::string block;
    while (block.size() < 65536 + 10) block += "0123456789";
    for (std::size_t written = 0; written < total;) {
      const std::size_t n = std::min<std::size_t>(65536, total - written);
      Put(1, block.substr(written % 10, n));  // the pattern runs on across writes
      written += n;
    }
  } else if (mode == "interleave") {
    for (int i = 0; i < 5; ++i) {
      Put(1, "out" + std::to_string(i) + "\n");
      Put(2, "err" + std::to_string(i) + "\n");
    }
  } else if (mode == "split-utf8") {
    Put(1, std::string(254, 'a') + "\xD0\x98");
  } else if (mode == "stdin") {
    char buffer[256];
    std::size_t total = 0;
    ssize_t n;
    while ((n = ::read(0, buffer, sizeof buffer)) > 0) total += static_cast<std::size_t>(n);
    Put(1, "stdin " + std::to_string(total));
  } else if (mode == "fds") {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 3;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      Put(1, std::string(entry->d_name) + "\n");
    }
    ::closedir(dir);
  } else if (mode == "wait-file" && argc > 2) {
    struct stat info {};
    for (int i = 0; i < 60000 && ::stat(argv[2], &info) != 0; ++i) ::usleep(1000);
    Put(1, "done");
  } else if (mode == "exit" && argc > 2) {
    Put(1, "bye");
    return std::atoi(argv[2]);
  } else if (mode == "signal" && argc > 2) {
    const int number = std::atoi(argv[2]);
    ::signal(number, SIG_DFL);
    ::raise(number);
  } else if (mode != "silent") {
    return 1;
  }
  return 0;
}
