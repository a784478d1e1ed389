// The gateway end to end: start-up, configuration, the listener's port, teardown.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "gateway/unMain.h"
#include "tests/gateway/GatewayTestSupport.h"

namespace gw::gateway {
namespace {

TEST_F(TGatewayTest, HexPortAndLogPath) {
  const fs::path logs = FFolder / "logs";
  const std::string ini = "[Settings]\nPort=0x0\nLogPath=" + RelativeToAppFolder(logs) + "\n";
  Start(ini);
  EXPECT_TRUE(FGateway->HTTPServer().Active());
  ASSERT_TRUE(fs::is_directory(logs));
  ASSERT_NE(nullptr, gw::common::TLog::MajorLog());
  const std::string logName = gw::common::TLog::MajorLog()->FileName();
  EXPECT_EQ(logs.string() + "/", logName.substr(0, logs.string().size() + 1));
  EXPECT_TRUE(
      std::regex_match(logName.substr(logs.string().size() + 1), std::regex("\\d{8}_\\d{9}\\.txt")))
      << logName;
  std::ifstream file(logName, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(file), {}};
  EXPECT_NE(std::string::npos, content.find(";I;MainForm.FormCreate.Begin\r\n"));
  EXPECT_NE(std::string::npos, content.find(";I;Port 0\r\n"));
  EXPECT_NE(std::string::npos, content.find(";I;AnsiCodePage 1251\r\n"));
  EXPECT_NE(std::string::npos, content.find(";I;MainForm.FormCreate.End\r\n"));
  EXPECT_EQ("Porvane порт 0", FGateway->Caption());
}

TEST_F(TGatewayTest, ServerLimitsComeFromTheSettingsWithTheirDefaults) {
  using std::chrono::seconds;
  Start("[Settings]\nLog=0\nPort=0\n");
  const gw::http::TIdHTTPServer& server = FGateway->HTTPServer();
  EXPECT_EQ(seconds(60), server.ReadTimeout());
  EXPECT_EQ(seconds(60), server.SendTimeout());
  EXPECT_EQ(1000, server.MaxConnections());
  EXPECT_EQ(511, server.ListenQueue());
  EXPECT_EQ(64 * 1024 * 1024, server.MaxBodySize());
  EXPECT_EQ(64 * 1024, server.MaxHeaderSize());
  EXPECT_EQ(seconds(1), server.DeferAccept());
  FGateway.reset();

  Start(
      "[Settings]\nLog=0\nPort=0\nReadTimeout=5\nSendTimeout=7\nMaxConnections=3\n"
      "ListenQueue=32\nMaxBodySize=100\nMaxHeaderSize=0x400\nDeferAccept=0\n");
  const gw::http::TIdHTTPServer& limited = FGateway->HTTPServer();
  EXPECT_EQ(seconds(5), limited.ReadTimeout());
  EXPECT_EQ(seconds(7), limited.SendTimeout());
  EXPECT_EQ(3, limited.MaxConnections());
  EXPECT_EQ(32, limited.ListenQueue());
  EXPECT_EQ(100, limited.MaxBodySize());
  EXPECT_EQ(1024, limited.MaxHeaderSize());
  EXPECT_EQ(seconds(0), limited.DeferAccept());
  // The body limit reaches the requests: 101 bytes are refused before the gateway sees them.
  EXPECT_EQ("HTTP/1.1 413 Request Entity Too Long",
            Post("/echo", "a=" + std::string(99, 'x')).StatusLine);
  EXPECT_EQ("HTTP/1.1 200 Processed", Post("/echo", "a=" + std::string(98, 'x')).StatusLine);
}

TEST_F(TGatewayTest, BindAddressAndTheConfiguredApplications) {
  Start(Ini() + "[app_empty]\nPath=\n[Settings]\nBindAddress=0.0.0.0\n");
  EXPECT_EQ("0.0.0.0", FGateway->BindAddress());  // the default; the second [Settings] is ignored
  EXPECT_EQ((TStringList{"echo", "secho", "pyecho"}), FGateway->ApplicationNames());
  FGateway.reset();

  Start("[Settings]\nLog=0\nPort=0\nBindAddress=127.0.0.1\n");
  EXPECT_EQ("127.0.0.1", FGateway->BindAddress());
  EXPECT_EQ("127.0.0.1", FGateway->HTTPServer().Bindings()[0].IP());
  EXPECT_EQ("Empty app", Get("/").Body);
  EXPECT_TRUE(FGateway->ApplicationNames().empty());
}

TEST_F(TGatewayTest, PortsAboveTheRangeBindTheirLow16Bits) {
  // A free port, then the same port plus 65536.
  const fs::path ini = WriteIni("[Settings]\nLog=0\nPort=0\n");
  std::uint16_t freePort;
  {
    TGateway probe;
    probe.Start({RelativeToAppFolder(ini)});
    freePort = probe.ListeningPort();
  }
  Start("[Settings]\nLog=0\nPort=" + std::to_string(freePort + 65536) + "\n");
  EXPECT_EQ(freePort, FPort);
  EXPECT_EQ("Porvane порт " + std::to_string(freePort + 65536), FGateway->Caption());
  EXPECT_EQ("Empty app", Get("/").Body);
}

TEST_F(TGatewayTest, PortTakenLeavesTheListenerOffAndTheListsMade) {
  Start(Ini());
  const std::uint16_t taken = FPort;
  TGateway second;
  try {
    WriteIni("[Settings]\nLog=0\nPort=" + std::to_string(taken) + "\n");
    second.Start({RelativeToAppFolder(FFolder / "porvane.ini")});
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ("Could not bind socket. Address and port are already in use.", e.what());
  }
  EXPECT_FALSE(second.HTTPServer().Active());
  EXPECT_TRUE(second.ListsExist());
  EXPECT_EQ("Porvane", second.Caption());
}

// One test for every case that reads the program folder's own ".ini", so that no other
// test sees that file half-made.
TEST_F(TGatewayTest, ConfigurationFileChoice) {
  const std::string own = gw::common::GetAppIniFileName();
  fs::remove(own);  // left by an earlier run that crashed
  const auto create = [](const TStringList& AArgs) {
    auto gateway = std::make_unique<TGateway>();
    try {
      gateway->Start(AArgs);
    } catch (const std::exception&) {
      // Port 51500 may be taken on this machine; the choice of the file is what counts.
    }
    return gateway;
  };
  {
    // No file at all: every default, the log in the program folder.
    auto gateway = create({"no/such/file.ini"});
    EXPECT_EQ(own, gateway->IniFileName());
    EXPECT_EQ(51500, gateway->ConfiguredPort());
    ASSERT_NE(nullptr, gw::common::TLog::MajorLog());
    const std::string log = gw::common::TLog::MajorLog()->FileName();
    EXPECT_EQ(gw::common::GetAppFolder(), log.substr(0, log.find_last_of('/') + 1));
    gateway.reset();
    gw::common::TLog::DestroyMajor();
    std::ifstream file(log, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(file), {}};
    // The operator learns that the named file is missing and which one is read instead.
    EXPECT_NE(std::string::npos,
              content.find(";W;Configuration file " + gw::common::GetAppFolder() +
                           "no/such/file.ini not found; using " + own + "\r\n"));
    fs::remove(log);
  }
  // The executable's own file is read when the argument is missing, names no file, or is
  // absolute (it is appended to the program folder like any other text).
  std::ofstream(own) << "[Settings]\nLog=0\nPort=0\n";
  const fs::path other = WriteIni("[Settings]\nLog=0\nPort=0x0\n");
  for (const TStringList& args :
       {TStringList{}, TStringList{"no/such.ini"}, TStringList{other.string()}}) {
    auto gateway = create(args);
    EXPECT_EQ(own, gateway->IniFileName()) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(0, gateway->ConfiguredPort());
    EXPECT_TRUE(gateway->HTTPServer().Active());
    EXPECT_EQ(nullptr, gw::common::TLog::MajorLog());  // Log=0: no log
  }
  fs::remove(own);
}

TEST_F(TGatewayTest, TeardownLeavesNoProcessBehind) {
  Start(Ini());
  Get("/secho?db=main&a=1");
  Get("/pyecho?db=main&a=1");
  auto objects = FGateway->ProcessList()->Objects();
  ASSERT_EQ(2u, objects.size());
  std::vector<std::string> blocks;
  for (const auto& o : objects) blocks.push_back("/dev/shm/" + o->BlockName());
  FGateway->ProcessList()->TerminateAllWaiting();
  EXPECT_EQ(0u, FGateway->ProcessList()->Objects().size());
  for (const auto& o : objects) EXPECT_TRUE(o->Terminating());
  objects.clear();  // the last holders: the blocks' names go with them
  for (const auto& block : blocks) EXPECT_FALSE(fs::exists(block)) << block;
  FGateway->Stop();
  EXPECT_FALSE(FGateway->HTTPServer().Active());
  EXPECT_FALSE(FGateway->ListsExist());
}

}  // namespace
}  // namespace gw::gateway
