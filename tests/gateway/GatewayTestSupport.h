// GatewayTestSupport: what the end-to-end tests of the gateway share.
//
// TGatewayTest starts a TGateway on a configuration written into a fresh temporary folder
// (port 0: the system picks a free one) and talks to it through real sockets on 127.0.0.1;
// the gateway, the major log and the folder go when the test ends. The standard
// configuration names the sample programs: "echo" (single-shot), "secho" and "pyecho"
// (standing). One thread, except the requests a test sends from threads of its own.
#ifndef GW_TESTS_GATEWAY_GATEWAYTESTSUPPORT_H_
#define GW_TESTS_GATEWAY_GATEWAYTESTSUPPORT_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cuCodePage.h"
#include "common/cuHandles.h"
#include "common/cuLog.h"
#include "common/cuUtils.h"
#include "common/desktop/cuLocalization.h"
#include "gateway/unMain.h"

namespace gw::gateway {

namespace fs = std::filesystem;
using gw::common::TStringList;

// A path given to the gateway relative to its program folder (the test program's folder).
inline std::string RelativeToAppFolder(const fs::path& AAbsolute) {
  std::string folder = gw::common::GetAppFolder();
  std::string up;
  for (const char c : folder.substr(1))
    if (c == '/') up += "../";
  return up + AAbsolute.string().substr(1);
}

struct THttpAnswer {
  std::string StatusLine;
  std::string Headers;  // the header lines, each ended by CR LF
  std::string Body;     // the bytes as sent (windows-1251)
  std::string Text;     // the body decoded from windows-1251
  std::string Raw;
};

inline THttpAnswer SendRaw(std::uint16_t APort, const std::string& ARequest) {
  gw::common::TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(APort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect failed");
  for (std::size_t sent = 0; sent < ARequest.size();) {
    const ssize_t n =
        ::send(fd.Get(), ARequest.data() + sent, ARequest.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
  THttpAnswer answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd.Get(), buffer, sizeof buffer, 0)) > 0;)
    answer.Raw.append(buffer, static_cast<std::size_t>(n));
  const std::size_t lineEnd = answer.Raw.find("\r\n");
  const std::size_t headEnd = answer.Raw.find("\r\n\r\n");
  if (lineEnd == std::string::npos || headEnd == std::string::npos) return answer;
  answer.StatusLine = answer.Raw.substr(0, lineEnd);
  answer.Headers = answer.Raw.substr(lineEnd + 2, headEnd + 2 - (lineEnd + 2));
  answer.Body = answer.Raw.substr(headEnd + 4);
  answer.Text = gw::common::CodePageToUtf8(answer.Body, 1251);
  return answer;
}

class TGatewayTest : public testing::Test {
 protected:
  void SetUp() override {
    FFolder =
        fs::temp_directory_path() / ("porvane_gw_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FFolder);
    fs::create_directories(FFolder);
    gw::common::Localization().SetActiveLanguage(1033);
  }
  void TearDown() override {
    FGateway.reset();
    gw::common::TLog::DestroyMajor();
    fs::remove_all(FFolder);
  }

  // The entries of the major log after the date and time: "I;text" per line.
  static std::vector<std::string> LogEntries() {
    std::ifstream file(gw::common::TLog::MajorLog()->FileName(), std::ios::binary);
    std::vector<std::string> entries;
    for (std::string line; std::getline(file, line);) {
      if (line.ends_with('\r')) line.pop_back();
      // yyyy.mm.dd;hh:nn:ss.zzz;L;text
      if (line.size() > 24) entries.push_back(line.substr(24));
    }
    return entries;
  }

  // The standard configuration: the sample programs, port 0 (the system picks one).
  std::string Ini(const std::string& ASettings = "Log=0\nAnsiCodePage=65001\n") {
    return "[Settings]\nPort=0\n" + ASettings +
           "\n[app_echo]\nPath=" + RelativeToAppFolder(PORVANE_ECHO_SINGLE) +
           "\n[app_secho]\nPath=" + RelativeToAppFolder(PORVANE_ECHO_STANDING) +
           "\nStanding=1\n[app_pyecho]\nPath=" + RelativeToAppFolder(PORVANE_ECHO_STANDING_PY) +
           "\nStanding=1\n";
  }
  fs::path WriteIni(const std::string& AContent) {
    const fs::path path = FFolder / "porvane.ini";
    std::ofstream(path, std::ios::binary) << AContent;
    return path;
  }
  void Start(const std::string& AIni) {
    const fs::path ini = WriteIni(AIni);
    FGateway = std::make_unique<TGateway>();
    FGateway->Start({RelativeToAppFolder(ini)});
    FPort = FGateway->ListeningPort();
  }
  THttpAnswer Get(const std::string& ATarget) {
    return SendRaw(FPort, "GET " + ATarget + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  }
  THttpAnswer Post(const std::string& ATarget, const std::string& ABody) {
    return SendRaw(FPort, "POST " + ATarget +
                              " HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                              "application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(ABody.size()) + "\r\n\r\n" + ABody);
  }

  fs::path FFolder;
  std::unique_ptr<TGateway> FGateway;
  std::uint16_t FPort = 0;
};

}  // namespace gw::gateway

#endif  // GW_TESTS_GATEWAY_GATEWAYTESTSUPPORT_H_
