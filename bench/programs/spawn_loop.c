// spawn_loop: the machine's limit for single-shot programs. Runs PROGRAM N times the way a
// CGI server does at its leanest: posix_spawn with its output on a pipe, read the pipe to its
// end, wait for the process. Prints the runs per second of this one loop.
//
// Usage: spawn_loop N PROGRAM [ARGS...]
#define _GNU_SOURCE
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: spawn_loop N PROGRAM [ARGS...]\n");
    return 2;
  }
  const long runs = atol(argv[1]);
  const double start = Now();
  for (long i = 0; i < runs; ++i) {
    int fds[2];
    if (pipe2(fds, 02000000 /* O_CLOEXEC */) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid;
    if (posix_spawn(&pid, argv[2], &actions, NULL, argv + 2, environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char buffer[4096];
    while (read(fds[0], buffer, sizeof buffer) > 0) {
    }
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
  }
  printf("%.0f\n", (double)runs / (Now() - start));
  return 0;
}
