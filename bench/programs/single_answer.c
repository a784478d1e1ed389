/* single_answer: the single-shot program of bench/run, one binary for every server.
 *
 * It answers a fixed short text and echoes one request parameter:
 *   Hello, World!<CR LF><parameter>
 * Started by the gateway ("db=" "lang=" "session=" and then the parameters), the parameter
 * is argv[4] and the answer is all it prints. Started as a CGI script (lighttpd mod_cgi,
 * nginx with fcgiwrap), which it knows by GATEWAY_INTERFACE in its environment, the
 * parameter is the query string and a Content-Type header goes first. Either way it does
 * the same work: one getenv, one formatted write to standard output, exit. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  const char* param = "";
  if (getenv("GATEWAY_INTERFACE") != NULL) {
    const char* query = getenv("QUERY_STRING");
    if (query != NULL) param = query;
    fputs("Content-Type: text/plain; charset=windows-1251\r\n\r\n", stdout);
  } else if (argc > 4) {
    param = argv[4];
  }
  printf("Hello, World!\r\n%s", param);
  return fflush(stdout) == 0 ? 0 : 1;
}
