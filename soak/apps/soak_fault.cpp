// soak_fault: a single-shot program that misbehaves on request, for the soak driver.
//
// The gateway puts "db=", "lang=" and "session=" first; they are skipped. Of the other
// arguments, "mode=<m>" says what to do and "token=<t>" is echoed where the mode answers:
//   echo      writes "token=<t>" and ends
//   segv      writes nothing and dies of SIGSEGV
//   abort     writes nothing and dies of SIGABRT
//   silent    ends at once with no output
//   big       writes 50 MB of "0123456789" (past any sensible output limit)
//   badutf8   writes "token=<t> " then the bytes FF FE, then " end": no valid UTF-8
//   zero      writes "token=<t>", a zero byte, then "after"
//   hang      writes nothing and sleeps until it is killed
// Writes go straight to descriptor 1, so nothing waits in a buffer when the program dies.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Put(const std::string& AText) {
  for (std::size_t done = 0; done < AText.size();) {
    const ssize_t n = ::write(1, AText.data() + done, AText.size() - done);
    if (n <= 0) std::_Exit(2);
    done += static_cast<std::size_t>(n);
  }
}

std::string Value(int argc, char** argv, const char* AName) {
  const std::size_t length = std::strlen(AName);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], AName, length) == 0) return argv[i] + length;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = Value(argc, argv, "mode=");
  const std::string token = "token=" + Value(argc, argv, "token=");
  if (mode == "echo") {
    Put(token);
  } else if (mode == "segv") {
    ::raise(SIGSEGV);
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "silent") {
    return 0;
  } else if (mode == "big") {
    std::string block;
    while (block.size() < 1000000) block += "0123456789";
    for (int i = 0; i < 50; ++i) Put(block);
  } else if (mode == "badutf8") {
    Put(token + " \xFF\xFE end");
  } else if (mode == "zero") {
    Put(token + std::string(1, '\0') + "after");
  } else if (mode == "hang") {
    for (;;) ::pause();
  } else {
    Put("unknown mode " + mode);
    return 1;
  }
  return 0;
}
