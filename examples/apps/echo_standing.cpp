// echo_standing: a standing application program that answers with its parameters.
//
// The answer lists the request's parameters, one per line (lines joined by CR LF). A few
// parameters are commands for trying out the gateway:
//   launch=1     first lines: the four launch arguments (memorymappedfile=, db=, lang=, session=)
//   pid=1        first line: pid=<process id>, to see which process served
//   sleep=<ms>   wait that long before answering
//   bytes=<n>    answer n letters "x" instead of the list
//   fatal=1      answer with wesFatalError (the gateway retires the process)
//   terminate=1  answer with wesNeedTerminate (the gateway retires the process)
//   exit=1       end at once without answering (as if the program crashed)
// Started by the gateway as: echo_standing memorymappedfile=<block> db=<a> lang=<l> session=<s>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "porvane_app.h"

namespace {

using porvane::TAnswer;
using porvane::TExecutorState;
using porvane::TRequest;

TAnswer Echo(const TRequest& ARequest) {
  std::string lines;
  const auto addLine = [&lines](const std::string& ALine) {
    if (!lines.empty()) lines += "\r\n";
    lines += ALine;
  };
  TAnswer answer;
  long bytes = -1;
  for (const std::string& param : ARequest.Params) {
    if (param == "launch=1") {
      addLine("memorymappedfile=" + ARequest.Launch.MemoryMappedFile);
      addLine("db=" + ARequest.Launch.Account);
      addLine("lang=" + ARequest.Launch.Lang);
      addLine("session=" + ARequest.Launch.Session);
    } else if (param == "pid=1") {
      addLine("pid=" + std::to_string(::getpid()));
    } else if (param.rfind("sleep=", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(param.c_str() + 6)));
    } else if (param.rfind("bytes=", 0) == 0) {
      bytes = std::atol(param.c_str() + 6);
    } else if (param == "fatal=1") {
      answer.State = TExecutorState::wesFatalError;
    } else if (param == "terminate=1") {
      answer.State = TExecutorState::wesNeedTerminate;
    } else if (param == "exit=1") {
      std::_Exit(3);
    }
  }
  for (const std::string& param : ARequest.Params) addLine(param);
  answer.Text = bytes >= 0 ? std::string(static_cast<std::size_t>(bytes), 'x') : lines;
  return answer;
}

}  // namespace

int main(int argc, char** argv) { return porvane::RunStanding(argc, argv, Echo); }
