// Forks and execs a program N times, one after another; prints microseconds per launch and,
// when asked, the CPU time its parent (the supervisor under test) has used so far.
// usage: launcher N PROGRAM [--parent-cpu]
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double parent_cpu_seconds(void) {
  char path[64], buf[4096];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)getppid());
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  char* p = strrchr(buf, ')');  // the command name may hold blanks
  if (!p) return -1;
  unsigned long utime = 0, stime = 0;
  // fields after ")": state(3) ... utime(14) stime(15)
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return -1;
  return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s N PROGRAM [--parent-cpu]\n", argv[0]);
    return 2;
  }
  const int n = atoi(argv[1]);
  const int want_cpu = argc > 3 && strcmp(argv[3], "--parent-cpu") == 0;
  const double cpu_before = want_cpu ? parent_cpu_seconds() : 0;
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (int i = 0; i < n; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      execl(argv[2], argv[2], (char*)NULL);
      _exit(127);
    }
    int status;
    if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "launch %d failed\n", i);
      return 1;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &b);
  const double us = ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / 1e3 / n;
  printf("us_per_launch=%.1f\n", us);
  if (want_cpu) printf("supervisor_cpu_us_per_launch=%.1f\n", (parent_cpu_seconds() - cpu_before) * 1e6 / n);
  return 0;
}
