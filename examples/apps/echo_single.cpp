// echo_single: a single-shot application program for the gateway.
//
// The gateway starts it once per request with the arguments "db=<account>",
// "lang=<language>", "session=<session>" and then one argument per request parameter
// (or "CommandLineParamsFile=<file>" for long parameter lists), and answers the request
// with everything it writes to standard output and standard error.
//
// It writes its arguments back, one per line. Each line ends with CR LF, the line end of
// the gateway's answers: the gateway replaces every CR LF by the request's result
// separator ("|" unless the request names another), so the client sees the arguments
// separated by it. When the one parameter names the gateway's parameters file, the file's
// lines follow that line. The arguments are written as they came
// (UTF-8), so the gateway's AnsiCodePage should be 65001 for text beyond ASCII.
#include <cstdio>
#include <string>

#include "porvane_app.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::printf("%s\r\n", argv[i]);
  std::string fileName;
  // Only the gateway's own file, and only as the one parameter: a client cannot make the
  // sample print a file of its choosing.
  if (argc == 5 && porvane::IsParamsFileReference(argv[4], &fileName)) {
    for (const std::string& line :
         porvane::ReadParamsFile(fileName, porvane::AnsiCodePageFromEnvironment()))
      std::printf("%s\r\n", line.c_str());
  }
  return 0;
}
