// http_engine_server: the HTTP engine answering every request with a fixed short text, for
// the benchmark script bench/http_engine.
//
// Usage: http_engine_server PORT [LISTEN_QUEUE]
// Listens on 127.0.0.1:PORT until SIGINT or SIGTERM. The environment variable
// HTTP_ENGINE_MAX_BODY_SIZE sets the largest body in bytes (0: no limit), for measuring the
// memory a large form costs. Each answer is the gateway's own
// (gateway/unAnswer): status 200 "Processed", "no-cache", the CORS line, and a body in
// windows-1251.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "gateway/unAnswer.h"
#include "http/IdHTTPServer.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "Usage: %s PORT [LISTEN_QUEUE]\n", argv[0]);
    return 2;
  }
  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    gw::http::TIdHTTPServer server;
    server.OnCommandGet = [](gw::http::TIdContext&, gw::http::TIdHTTPRequestInfo&,
                             gw::http::TIdHTTPResponseInfo& AResponse) {
      gw::gateway::FillAnswer(AResponse, "Hello, World!");
      AResponse.WriteContent();
    };
    if (argc > 2) server.SetListenQueue(std::atoi(argv[2]));
    // For experiments: HTTP_ENGINE_NODELAY=1 switches Nagle's algorithm off.
    if (const char* noDelay = std::getenv("HTTP_ENGINE_NODELAY"); noDelay && *noDelay == '1')
      server.SetUseNagle(false);
    if (const char* maxBody = std::getenv("HTTP_ENGINE_MAX_BODY_SIZE"); maxBody && *maxBody)
      server.SetMaxBodySize(std::atoll(maxBody));
    server.Bindings().Add().SetBinding("127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[1])));
    server.SetActive(true);
    std::printf("listening on 127.0.0.1:%u\n", server.Bindings()[0].Port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http_engine_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
