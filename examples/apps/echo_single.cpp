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
// lines follow that line. It writes in the code page in which the gateway reads it: the
// gateway's AnsiCodePage, which every program it starts finds in PORVANE_ANSI_CODE_PAGE.
// Started by hand, without that variable, it writes its arguments as they came (UTF-8).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "porvane_app.h"

int main(int argc, char** argv) {
  try {
    std::string text;
    for (int i = 1; i < argc; ++i) (text += argv[i]) += "\r\n";
    const int codePage = porvane::AnsiCodePageFromEnvironment();
    std::string fileName;
    // Only the gateway's own file, and only as the one parameter: a client cannot make the
    // sample print a file of its choosing.
    if (argc == 5 && porvane::IsParamsFileReference(argv[4], &fileName)) {
      for (const std::string& line : porvane::ReadParamsFile(fileName, codePage))
        (text += line) += "\r\n";
    }
    if (std::getenv(porvane::kAnsiCodePageVariable) != nullptr)
      text = porvane::Utf8ToCodePage(text, codePage);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "echo_single: %s\n", e.what());
    return 2;
  }
}
