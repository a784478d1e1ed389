// The program's command line as an operator meets it: build/porvane run with --help,
// --version and unknown options, its exit code and both output streams. Every run is
// bounded by timeout(1), so a command line that starts the gateway by mistake fails the
// test (exit code 124) instead of hanging it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "common/cuHandles.h"
#include "common/cuProcess.h"
#include "tests/common/TestEnvironment.h"
#include "tests/common/TestFolder.h"

namespace gw::app {
namespace {

using gw::common::TStringList;
using gw::common::testing::ReadFileBytes;
using gw::common::testing::TScopedEnv;
using gw::common::testing::TTestFolder;

const std::string kProgram = PORVANE_EXE;
const std::string kUsageStart = "Usage: porvane [--no-window] [INI]\n";

struct TRun {
  int ExitCode = -1;
  std::string Out, Err;
};

// Runs the program with AArgs for at most ASeconds; a run that timeout(1) ends has exit
// code 124.
TRun RunProgram(const TStringList& AArgs, int ASeconds = 10) {
  const TTestFolder folder;
  const std::string outName = folder / "out", errName = folder / "err";
  TRun run;
  {
    const gw::common::TUniqueFd out(::open(outName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const gw::common::TUniqueFd err(::open(errName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    gw::common::TSpawnOptions options;
    options.StdOut.Fd = out.Get();
    options.StdErr.Fd = err.Get();
    TStringList args{std::to_string(ASeconds), kProgram};
    args.insert(args.end(), AArgs.begin(), AArgs.end());
    const int status = gw::common::SpawnProcess("/usr/bin/timeout", args, options).Wait();
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  run.Out = ReadFileBytes(outName);
  run.Err = ReadFileBytes(errName);
  return run;
}

std::string Join(const TStringList& AList) {
  std::string result;
  for (const auto& s : AList) result += "[" + s + "]";
  return result;
}

TEST(PorvaneCommandLine, AnswersHelpAndVersionOnStandardOutputAndRefusesUnknownOptions) {
  // Without a display, as a service runs it: no toolkit takes any option.
  const TScopedEnv display("DISPLAY", nullptr), wayland("WAYLAND_DISPLAY", nullptr),
      platform("QT_QPA_PLATFORM", nullptr);
  const std::string version = std::string("porvane ") + PORVANE_VERSION + "\n";
  const std::string usageError = "porvane: unknown option ";
  const struct {
    TStringList Args;
    int ExitCode;
    std::string OutStart, ErrStart;
  } kCases[] = {
      {{"--help"}, 0, kUsageStart, ""},
      {{"--version"}, 0, version, ""},
      {{"--no-window", "--version"}, 0, version, ""},
      {{"--bogus", "--help"}, 0, kUsageStart, ""},  // help answers before anything is checked
      {{"--no-window", "--bogus"}, 2, "", usageError + "'--bogus'\n" + kUsageStart},
      // no display: the check comes before the "No display found" notice
      {{"-x"}, 2, "", usageError + "'-x'\n" + kUsageStart},
      {{"main.ini", "-v"}, 2, "", usageError + "'-v'\n" + kUsageStart},
      // Qt's options are unknown when Qt does not run
      {{"--no-window", "-platform", "offscreen"},
       2,
       "",
       usageError + "'-platform'\n" + kUsageStart},
  };
  for (const auto& c : kCases) {
    const TRun run = RunProgram(c.Args);
    const std::string label = Join(c.Args);
    EXPECT_EQ(c.ExitCode, run.ExitCode) << label << "\n" << run.Err;
    EXPECT_EQ(0u, run.Out.rfind(c.OutStart, 0)) << label << ": " << run.Out;
    EXPECT_EQ(0u, run.Err.rfind(c.ErrStart, 0)) << label << ": " << run.Err;
    if (c.OutStart.empty()) {
      EXPECT_EQ("", run.Out) << label;
    }
    if (c.ErrStart.empty()) {
      EXPECT_EQ("", run.Err) << label;
    }
  }
}

TEST(PorvaneCommandLine, HelpNamesTheIniFileBesideTheExecutable) {
  const TRun run = RunProgram({"--help"});
  EXPECT_NE(std::string::npos, run.Out.find("\n  " + kProgram + ".ini\n")) << run.Out;
}

// Without a window the console tells where the gateway listens, which file it read and a
// request to try. The INI is named relative to the program's folder, as the program reads
// it; the port is the one the system gave for Port=0.
TEST(PorvaneCommandLine, StartBannerTellsWhereItListensAndWhatToTry) {
  const struct {
    const char* Label;
    std::string Ini;
    std::string Expected;  // a regular expression of the whole output; "P" is the port
  } kCases[] = {
      {"every address", "[Settings]\nPort=0\nLog=0\n[app_echo]\nPath=x\n[app_two]\nPath=y\n",
       "Porvane is listening on all IPv4 addresses, port (P)\\.\n"
       "Configuration: INI\n"
       "Try: curl 'http://127\\.0\\.0\\.1:(P)/echo\\?a=1'\n"
       "Ctrl-C ends\\.\n"},
      {"one address", "[Settings]\nPort=0\nLog=0\nBindAddress=127.0.0.1\n[app_x]\nPath=x\n",
       "Porvane is listening on 127\\.0\\.0\\.1, port (P)\\.\n"
       "Configuration: INI\n"
       "Try: curl 'http://127\\.0\\.0\\.1:(P)/x\\?a=1'\n"
       "Ctrl-C ends\\.\n"},
      {"no application", "[Settings]\nPort=0\nLog=0\n",
       "Porvane is listening on all IPv4 addresses, port (P)\\.\n"
       "Configuration: INI\n"
       "No application is configured: add an \\[app_<name>\\] section with a Path\\.\n"
       "Ctrl-C ends\\.\n"},
  };
  namespace fs = std::filesystem;
  const fs::path programFolder = fs::canonical(kProgram).parent_path();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Label);
    const TTestFolder folder;
    const fs::path ini = fs::canonical(folder.Path()) / "banner.ini";
    gw::common::testing::WriteFileBytes(ini.string(), c.Ini);
    const TRun run = RunProgram({"--no-window", fs::relative(ini, programFolder).string()}, 2);
    EXPECT_EQ(124, run.ExitCode) << run.Err;  // it served until timeout(1) ended it
    EXPECT_EQ("", run.Err);
    std::string pattern = std::regex_replace(c.Expected, std::regex("\\(P\\)"), "([1-9][0-9]*)");
    const std::string escapedIni =
        std::regex_replace(ini.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    pattern = std::regex_replace(pattern, std::regex("INI"), escapedIni);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(run.Out, match, std::regex(pattern))) << run.Out;
    EXPECT_EQ(match[1], match[match.size() - 1]) << "one port throughout";
  }
}

#ifdef PORVANE_WINDOW
TEST(PorvaneCommandLine, WithTheWindowQtTakesItsOwnOptionsBeforeTheRestIsChecked) {
  const TScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
  const TRun run =
      RunProgram({"-style", "fusion", "-reverse", "--bogus", "-platform", "offscreen"});
  EXPECT_EQ(2, run.ExitCode) << run.Err;
  EXPECT_EQ("", run.Out);
  // Qt may warn about its environment first; the program's own lines follow.
  EXPECT_NE(std::string::npos, run.Err.find("porvane: unknown option '--bogus'\n" + kUsageStart))
      << run.Err;
  EXPECT_EQ(std::string::npos, run.Err.find("'-style'")) << run.Err;
}
#endif

}  // namespace
}  // namespace gw::app
