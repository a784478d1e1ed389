/* fcgi_answer: the FastCGI responder of bench/run (libfcgi), the peer of the gateway's
 * standing program (standing_answer.cpp). One process, started by spawn-fcgi, which hands
 * it the listening socket as descriptor 0.
 *
 * Each request gets the same answer as from the standing program:
 *   Hello, World!<CR LF><query string>
 * After each answer it spins for up to 0.2 ms, watching the listening socket without
 * sleeping, before it goes back to its normal wait (the blocking accept of libfcgi); a
 * connection that arrives during the spin is accepted at once. standing_answer does the
 * same with its block, so both programs pay the same for the spin. */
#define _POSIX_C_SOURCE 200809L

#include <fcgiapp.h>
#include <poll.h>
#include <time.h>

static const long kSpinNanoseconds = 200000;

static long ElapsedNanoseconds(const struct timespec* AStart) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - AStart->tv_sec) * 1000000000L + (now.tv_nsec - AStart->tv_nsec);
}

/* Returns when a connection waits on the listening socket or 0.2 ms have passed. */
static void SpinForNextRequest(void) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  struct pollfd listener = {.fd = 0, .events = POLLIN, .revents = 0};
  while (ElapsedNanoseconds(&start) < kSpinNanoseconds) {
    if (poll(&listener, 1, 0) > 0) return;
  }
}

int main(void) {
  if (FCGX_Init() != 0) return 1;
  FCGX_Request request;
  if (FCGX_InitRequest(&request, 0, 0) != 0) return 1;
  while (FCGX_Accept_r(&request) >= 0) {
    const char* query = FCGX_GetParam("QUERY_STRING", request.envp);
    FCGX_FPrintF(request.out,
                 "Content-Type: text/plain; charset=windows-1251\r\n\r\nHello, World!\r\n%s",
                 query != NULL ? query : "");
    FCGX_Finish_r(&request);
    SpinForNextRequest();
  }
  return 0;
}
