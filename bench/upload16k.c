// Uploads over loopback TCP in fixed-size send() calls, so that a per-call cost shows.
//
//   upload16k PORT BYTES [CHUNK]     (CHUNK defaults to 16384)
//
// Connects to 127.0.0.1:PORT, sends BYTES in send(fd, buf, CHUNK, 0) calls, shuts down its
// sending side and waits for the peer to close (so every byte has been read), then prints
// "mb_per_s=... seconds=... calls=...".

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PORT BYTES [CHUNK]\n", argv[0]);
    return 2;
  }
  const uint16_t port = (uint16_t)atoi(argv[1]);
  const uint64_t total = strtoull(argv[2], NULL, 10);
  const size_t chunk = argc > 3 ? (size_t)atoi(argv[3]) : 16384;
  char* buf = malloc(chunk);
  memset(buf, 'u', chunk);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    perror("socket");
    return 1;
  }
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    perror("connect");
    return 1;
  }
  const double start = now();
  uint64_t sent = 0, calls = 0;
  while (sent < total) {
    const size_t want = total - sent < chunk ? (size_t)(total - sent) : chunk;
    const ssize_t w = send(fd, buf, want, 0);
    ++calls;
    if (w < 0) {
      perror("send");
      return 1;
    }
    sent += (uint64_t)w;
  }
  shutdown(fd, SHUT_WR);
  char sink[256];
  while (read(fd, sink, sizeof sink) > 0) {
  }
  const double seconds = now() - start;
  printf("mb_per_s=%.1f\nseconds=%.4f\ncalls=%llu\n", (double)sent / seconds / 1e6, seconds, (unsigned long long)calls);
  return 0;
}
