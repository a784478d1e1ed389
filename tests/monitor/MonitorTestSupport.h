// MonitorTestSupport: what the window's tests share.
//
// An HTTP client for one request per connection, a listening socket that holds a port
// (to make a bind fail), the path of a file relative to the test program's folder (the
// gateway reads its INI argument and paths that way), and the entries of a log file.
#ifndef GW_TESTS_MONITOR_MONITORTESTSUPPORT_H_
#define GW_TESTS_MONITOR_MONITORTESTSUPPORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cuHandles.h"
#include "common/cuUtils.h"

namespace gw::monitor::testing {

// AAbsolute as the gateway takes it: relative to the program folder.
inline std::string RelativeToAppFolder(const std::filesystem::path& AAbsolute) {
  const std::string folder = gw::common::GetAppFolder();
  std::string up;
  for (const char c : folder.substr(1))
    if (c == '/') up += "../";
  return up + AAbsolute.string().substr(1);
}

inline sockaddr_in LoopbackAddress(std::uint16_t APort) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(APort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

struct THttpAnswer {
  bool Connected = false;  // false: the connection was refused
  std::string StatusLine;
  std::string Body;
};

// One GET of ATarget on 127.0.0.1:APort, read to the end of the connection.
inline THttpAnswer HttpGet(std::uint16_t APort, const std::string& ATarget) {
  THttpAnswer answer;
  gw::common::TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = LoopbackAddress(APort);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return answer;
  answer.Connected = true;
  const std::string request = "GET " + ATarget + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  if (::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return answer;
  std::string raw;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd.Get(), buffer, sizeof buffer, 0)) > 0;)
    raw.append(buffer, static_cast<std::size_t>(n));
  const std::size_t lineEnd = raw.find("\r\n");
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (lineEnd == std::string::npos || headEnd == std::string::npos) return answer;
  answer.StatusLine = raw.substr(0, lineEnd);
  answer.Body = raw.substr(headEnd + 4);
  return answer;
}

// A socket listening on 0.0.0.0:APort (0: a free port) for its lifetime.
class TPortHolder {
 public:
  explicit TPortHolder(std::uint16_t APort = 0)
      : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    ::setsockopt(FFd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(APort);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(FFd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(FFd.Get(), 1) != 0)
      throw std::runtime_error("cannot hold the port");
    socklen_t length = sizeof address;
    ::getsockname(FFd.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
  }
  [[nodiscard]] std::uint16_t Port() const { return FPort; }

 private:
  gw::common::TUniqueFd FFd;
  std::uint16_t FPort = 0;
};

// The texts of the entries of the log files in AFolder, oldest first.
inline std::vector<std::string> LogTexts(const std::filesystem::path& AFolder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(AFolder))
    if (entry.path().extension() == ".txt") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> texts;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::string line;
    while (std::getline(content, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // "yyyy.mm.dd;hh:nn:ss.zzz;<level>;<text>"
      std::size_t field = 0;
      for (int i = 0; i < 3 && field != std::string::npos; ++i) field = line.find(';', field + 1);
      if (field != std::string::npos) texts.push_back(line.substr(field + 1));
    }
  }
  return texts;
}

}  // namespace gw::monitor::testing

#endif  // GW_TESTS_MONITOR_MONITORTESTSUPPORT_H_
