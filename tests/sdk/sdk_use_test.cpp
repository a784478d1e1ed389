// The application programs' library as a program writer uses it, outside the gateway's
// build: the pair porvane_app.h/.cpp copied flat into an empty folder with a sample and
// built with the one g++ line the guide gives; sdk/ added to another CMake project; and
// a single-shot sample writing in the code page the gateway reads. The programs built
// here serve a request placed by the gateway's own block class.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/unWebMMF.h"
#include "tests/gateway/ShmTestNames.h"

extern char** environ;

namespace gw::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TStrings = std::vector<std::string>;

// Only a guard against a hanging test: a compiler on a busy machine may take a while.
constexpr auto kPatience = 240s;
constexpr const char* kCodePageVariable = "PORVANE_ANSI_CODE_PAGE";

template <typename TCondition>
bool WaitUntil(TCondition ACondition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An empty folder of its own, removed with everything in it when the test ends.
class TTempFolder {
 public:
  TTempFolder() {
    std::string pattern = (fs::temp_directory_path() / "porvane_sdk_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  ~TTempFolder() {
    std::error_code ignored;
    fs::remove_all(FPath, ignored);
  }
  [[nodiscard]] const fs::path& Path() const { return FPath; }

 private:
  fs::path FPath;
};

// A program started in AFolder (found on PATH when AArgv[0] has no slash), with this
// process's environment less the code page variable plus AEnvironment; its standard
// output and standard error go into AOutput. Killed and reaped if still running.
class TProgram {
 public:
  TProgram(const TStrings& AArgv, const fs::path& AFolder, const fs::path& AOutput,
           const TStrings& AEnvironment = {})
      : FOutput(AOutput) {
    std::vector<char*> argv;
    for (const std::string& arg : AArgv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    TStrings environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (!std::string_view(*entry).starts_with(std::string(kCodePageVariable) + "="))
        environment.emplace_back(*entry);
    environment.insert(environment.end(), AEnvironment.begin(), AEnvironment.end());
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addchdir_np(&actions, AFolder.c_str());
    ::posix_spawn_file_actions_addopen(&actions, 1, AOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    FError = ::posix_spawnp(&FPid, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (FError != 0) FPid = -1;
  }
  TProgram(const TProgram&) = delete;
  TProgram& operator=(const TProgram&) = delete;
  ~TProgram() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
  }

  // The exit code once the program has ended, or nothing after kPatience.
  std::optional<int> WaitExit() {
    if (FPid <= 0) return std::nullopt;
    int status = 0;
    if (!WaitUntil([&] { return ::waitpid(FPid, &status, WNOHANG) == FPid; })) return std::nullopt;
    FPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Everything it wrote so far, exactly its bytes.
  [[nodiscard]] std::string Output() const {
    std::ifstream file(FOutput, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
  }
  [[nodiscard]] int SpawnError() const { return FError; }

 private:
  fs::path FOutput;
  pid_t FPid = -1;
  int FError = 0;
};

// Runs AArgv in AFolder to its end: the exit code (-1 when it did not start or end) and
// what it wrote.
std::pair<int, std::string> RunToEnd(const TStrings& AArgv, const fs::path& AFolder) {
  TProgram program(AArgv, AFolder, AFolder / "run-output.txt");
  const std::optional<int> code = program.WaitExit();
  return {code.value_or(-1), program.Output()};
}

void CopyInto(const fs::path& AFolder, const fs::path& AFrom, const std::string& AName) {
  fs::copy_file(AFrom, AFolder / AName);
}

// Starts AProgram as the gateway starts a standing program, places one request in its
// block as the gateway does, checks the answer, and tells the program to end.
void ExpectServesARequest(const fs::path& AProgram) {
  TShmTestNames names;
  TWebMemoryMappedFile block(names.New());
  TProgram program(
      {AProgram.string(), "memorymappedfile=" + block.Name(), "db=main", "lang=ru", "session="},
      AProgram.parent_path(), AProgram.parent_path() / "serve-output.txt");
  ASSERT_EQ(0, program.SpawnError());
  block.SetServerState(TWebMMFServerState::wssWorking);
  block.SetExecutorState(TWebMMFExecutorState::wesWaitForQuery);
  block.SetText(R"("a=1" "name=Пётр" )");
  block.SetServerState(TWebMMFServerState::wssWaitForResult);
  EXPECT_TRUE(WaitUntil([&] { return block.ExecutorState() == TWebMMFExecutorState::wesReady; }));
  EXPECT_EQ("a=1\r\nname=Пётр", block.Text());
  block.SetServerState(TWebMMFServerState::wssNeedTerminate);
  block.SetExecutorState(TWebMMFExecutorState::wesWaitForQuery);
  EXPECT_EQ(std::optional<int>(0), program.WaitExit()) << program.Output();
}

TEST(SdkUseTest, CopiedFlatItBuildsWithTheGuidesLineAndServes) {
  const TTempFolder folder;
  CopyInto(folder.Path(), fs::path(PORVANE_SDK_DIR) / "porvane_app.h", "porvane_app.h");
  CopyInto(folder.Path(), fs::path(PORVANE_SDK_DIR) / "porvane_app.cpp", "porvane_app.cpp");
  CopyInto(folder.Path(), PORVANE_ECHO_STANDING_SOURCE, "my_app.cpp");
  // The line docs/applications.md gives, word for word.
  const auto [code, output] = RunToEnd(
      {"g++", "-std=c++20", "-O2", "-o", "my_app", "my_app.cpp", "porvane_app.cpp"}, folder.Path());
  ASSERT_EQ(0, code) << output;
  ExpectServesARequest(folder.Path() / "my_app");
}

TEST(SdkUseTest, AddedToAnotherCMakeProjectItBuildsAndServes) {
  const TTempFolder folder;
  CopyInto(folder.Path(), PORVANE_ECHO_STANDING_SOURCE, "my_app.cpp");
  // The guide's three lines, under the two every CMake project starts with.
  std::ofstream(folder.Path() / "CMakeLists.txt")
      << "cmake_minimum_required(VERSION 3.16)\n"
         "project(my_app LANGUAGES CXX)\n"
         "add_subdirectory(\"" PORVANE_SDK_DIR
         "\" porvane_sdk)\n"
         "add_executable(my_app my_app.cpp)\n"
         "target_link_libraries(my_app PRIVATE porvane_sdk)\n";
  const auto [configured, configureOutput] =
      RunToEnd({PORVANE_CMAKE, "-S", ".", "-B", "build"}, folder.Path());
  ASSERT_EQ(0, configured) << configureOutput;
  const auto [built, buildOutput] = RunToEnd({PORVANE_CMAKE, "--build", "build"}, folder.Path());
  ASSERT_EQ(0, built) << buildOutput;
  ExpectServesARequest(folder.Path() / "build" / "my_app");
}

TEST(SdkUseTest, EchoSingleWritesInTheCodePageTheGatewayReads) {
  const struct {
    const char* Label;
    TStrings Environment;
    std::string Expected;  // the bytes of the line "name=Пётр x=日"
  } kCases[] = {
      {"65001", {"PORVANE_ANSI_CODE_PAGE=65001"}, "name=Пётр x=日"},
      {"1251", {"PORVANE_ANSI_CODE_PAGE=1251"}, "name=\xCF\xB8\xF2\xF0 x=?"},
      {"866", {"PORVANE_ANSI_CODE_PAGE=866"}, "name=\x8F\xF1\xE2\xE0 x=?"},
      {"no number: 1251", {"PORVANE_ANSI_CODE_PAGE=utf8"}, "name=\xCF\xB8\xF2\xF0 x=?"},
      {"started by hand: UTF-8 as it came", {}, "name=Пётр x=日"},
  };
  const TTempFolder folder;
  for (const auto& c : kCases) {
    TProgram program({PORVANE_ECHO_SINGLE, "db=main", "lang=", "session=", "name=Пётр x=日"},
                     folder.Path(), folder.Path() / "echo-output.txt", c.Environment);
    ASSERT_EQ(std::optional<int>(0), program.WaitExit()) << c.Label;
    EXPECT_EQ("db=main\r\nlang=\r\nsession=\r\n" + c.Expected + "\r\n", program.Output())
        << c.Label;
  }
}

}  // namespace
}  // namespace gw::gateway
