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
// separated by it. The arguments are written as they came (UTF-8); text in the ANSI code
// page of the gateway (1251 by default) would be what a real program writes.
#include <cstdio>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::printf("%s\r\n", argv[i]);
  return 0;
}
