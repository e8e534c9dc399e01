// SPDX-License-Identifier: Apache-2.0
// timed COMMAND [ARG...]: runs COMMAND and prints its wall-clock time in seconds on
// standard error, for the flash benchmark's guest, whose shell has no clock finer than
// 10 ms. Exits with the command's status.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fputs("usage: timed COMMAND [ARG...]\n", stderr);
    return 2;
  }
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    return 2;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::fprintf(stderr, "%.6f\n", took.count());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
