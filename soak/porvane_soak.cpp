// porvane_soak: the gateway under load and faults.
//
//   porvane_soak quick|full
//
// Starts the gateway in this process on a configuration of its own (127.0.0.1, a free
// port, the log in a temporary folder), drives it through sockets with the sample
// programs and the misbehaving ones of soak/apps, then checks the log writer's rotation
// on its own. Prints each check's figures and PASS or FAIL; exits 1 when any check
// failed. Everything it starts ends with it; its folder is removed after a pass and kept
// (and named) after a failure.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>

#include "common/cuLog.h"
#include "common/cuUtils.h"
#include "common/desktop/cuLocalization.h"
#include "soak/soakSupport.h"

namespace gw::soak {
namespace {

// A path the gateway reads relative to its program folder (this program's folder).
std::string RelativeToAppFolder(const fs::path& AAbsolute) {
  const std::string folder = gw::common::GetAppFolder();
  std::string up;
  for (const char c : folder.substr(1))
    if (c == '/') up += "../";
  return up + AAbsolute.string().substr(1);
}

// A port that was free a moment ago; the gateway binds it again at every activation.
std::uint16_t FreePort() {
  const gw::common::TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free port");
  return ntohs(address.sin_port);
}

// 500 idle connections on each side of the loopback, and the rest, need more than 1024.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string Configuration(const TSoakContext& AContext) {
  return "[Settings]\nPort=" + std::to_string(AContext.Port) +
         "\nBindAddress=127.0.0.1\nLog=1\nLogPath=" + RelativeToAppFolder(AContext.LogFolder) +
         "\nAnsiCodePage=65001\nReadTimeout=600\n"
         "\n[app_echo]\nPath=" +
         RelativeToAppFolder(SOAK_ECHO_SINGLE) +
         "\n[app_secho]\nPath=" + RelativeToAppFolder(SOAK_ECHO_STANDING) +
         "\nStanding=1\n"
         "\n[app_fault]\nPath=" +
         RelativeToAppFolder(SOAK_FAULT) +
         "\nTimeout=2\n"
         "\n[app_sfault]\nPath=" +
         RelativeToAppFolder(SOAK_STANDING) +
         "\nStanding=1\nTimeout=2\n"
         "\n[app_skill]\nPath=" +
         RelativeToAppFolder(SOAK_STANDING) + "\nStanding=1\n";
}

TSoakSize SizeOf(const std::string& AMode) {
  TSoakSize size;
  if (AMode == "full") {
    size.Full = true;
    return size;
  }
  size.Clients = 32;
  size.Requests = 2000;
  size.IdleConnections = 200;
  size.LatencySamples = 200;
  size.IdleSeconds = 3;
  size.FaultRounds = 1;
  size.Toggles = 20;
  size.Rotations = 200;
  return size;
}

void StartGateway(TSoakContext& AContext) {
  const fs::path ini = AContext.Folder / "soak.ini";
  std::ofstream(ini, std::ios::binary) << Configuration(AContext);
  AContext.Gateway = std::make_unique<gw::gateway::TGateway>();
  AContext.Gateway->Start({RelativeToAppFolder(ini)});
  AContext.Port = AContext.Gateway->ListeningPort();
}

// Runs one check; an error that escapes it fails it.
bool Run(const std::string& AName, const std::function<void(TCheck&)>& ACheck) {
  TCheck check(AName);
  try {
    ACheck(check);
  } catch (const std::exception& e) {
    check.Fail(std::string("error: ") + e.what());
  }
  check.Print();
  return check.Passed();
}

int RunAll(TSoakContext& AContext) {
  bool passed = true;
  StartGateway(AContext);
  passed &= Run("1 load: mixed requests, nothing left over",
                [&](TCheck& ACheck) { CheckLoad(AContext, ACheck); });
  passed &= Run("2 idle and trickling connections beside served clients",
                [&](TCheck& ACheck) { CheckIdleConnections(AContext, ACheck); });
  passed &= Run("3 faulty programs", [&](TCheck& ACheck) { CheckFaults(AContext, ACheck); });
  passed &= Run("4 listener switched off and on under load",
                [&](TCheck& ACheck) { CheckListenerToggle(AContext, ACheck); });
  AContext.Gateway.reset();
  gw::common::TLog::DestroyMajor();
  passed &= Run("5 log rotation under writing threads",
                [&](TCheck& ACheck) { CheckLogRotation(AContext, ACheck); });
  return passed ? 0 : 1;
}

}  // namespace
}  // namespace gw::soak

int main(int argc, char** argv) {
  using namespace gw::soak;
  const std::string mode = argc > 1 ? argv[1] : "quick";
  if (mode != "quick" && mode != "full") {
    std::fprintf(stderr, "usage: porvane_soak quick|full\n");
    return 2;
  }
  TSoakContext context;
  context.Size = SizeOf(mode);
  // The tag names the run's blocks and folder; scripts/soak sets it to clean up after a
  // run that had to be killed.
  const char* tag = std::getenv("PORVANE_SOAK_TAG");
  const std::string run =
      tag != nullptr && *tag != '\0' ? tag : "soak" + std::to_string(::getpid());
  context.Account = run;
  context.Folder = fs::temp_directory_path() / ("porvane_" + run);
  context.TempFolder = context.Folder / "tmp";
  context.LogFolder = context.Folder / "logs";
  fs::remove_all(context.Folder);
  fs::create_directories(context.TempFolder);
  // Parameters files go here, where the run can count them.
  ::setenv("TMPDIR", context.TempFolder.c_str(), 1);
  RaiseDescriptorLimit();
  gw::common::Localization().SetActiveLanguage(1033);
  std::printf("porvane_soak %s: folder %s\n", mode.c_str(), context.Folder.c_str());
  int result = 1;
  try {
    context.Port = FreePort();
    result = RunAll(context);
  } catch (const std::exception& e) {
    std::printf("FAIL: %s\n", e.what());
  }
  context.Gateway.reset();
  gw::common::TLog::DestroyMajor();
  if (result == 0) {
    fs::remove_all(context.Folder);
    std::printf("ALL PASSED\n");
  } else {
    std::printf("FAILED: the logs are kept in %s\n", context.Folder.c_str());
  }
  return result;
}
