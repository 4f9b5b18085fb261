// Load for the transparent-egress benchmark.
//
//   transparent_client serve
//       Listens on every address; prints "port=N". Each connection sends a request head with
//       a Content-Length and that many bytes; it is answered "200" with an empty body and
//       closed.
//   transparent_client direct|connect ADDRESS PORT COUNT BYTES
//       COUNT sequential exchanges with the server at ADDRESS:PORT, each on a new connection:
//       connect (with "connect", to the proxy HTTPS_PROXY names, then CONNECT with its
//       token), send a request of BYTES body bytes, read the answer to its end. Prints
//       "median_us=... mb_per_s=..." (the rate over all bytes of all exchanges).

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static void die(const char* what) {
  perror(what);
  exit(1);
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) die("write");
    p += w;
    n -= (size_t)w;
  }
}

// Reads up to the end of a head; returns its length (what follows stays in buf).
static size_t read_head(int fd, char* buf, size_t cap, size_t* got) {
  *got = 0;
  while (*got < cap) {
    const ssize_t r = read(fd, buf + *got, cap - *got);
    if (r <= 0) return 0;
    *got += (size_t)r;
    char* end = memmem(buf, *got, "\r\n\r\n", 4);
    if (end) return (size_t)(end - buf) + 4;
  }
  return 0;
}

static void* serve_one(void* arg) {
  const int fd = (int)(intptr_t)arg;
  static __thread char buf[1 << 16];
  size_t got = 0;
  const size_t head = read_head(fd, buf, sizeof buf, &got);
  if (head > 0) {
    const char* cl = strcasestr(buf, "content-length:");
    unsigned long long left = cl ? strtoull(cl + 15, NULL, 10) : 0;
    left -= (got - head) < left ? (got - head) : left;
    while (left > 0) {
      const ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) break;
      left -= (unsigned long long)r < left ? (unsigned long long)r : left;
    }
    static const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    write_all(fd, ok, sizeof ok - 1);
  }
  close(fd);
  return NULL;
}

static _Noreturn void serve(void) {
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET};
  if (bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, 512) != 0) die("listen");
  socklen_t len = sizeof a;
  getsockname(l, (struct sockaddr*)&a, &len);
  printf("port=%u\n", ntohs(a.sin_port));
  fflush(stdout);
  for (;;) {
    const int fd = accept(l, NULL, NULL);
    if (fd < 0) continue;
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&t, &attr, serve_one, (void*)(intptr_t)fd) != 0) close(fd);
  }
}

static int cmp(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "serve") == 0) serve();
  if (argc != 6) {
    fprintf(stderr, "usage: transparent_client serve | direct|connect ADDRESS PORT COUNT BYTES\n");
    return 2;
  }
  const int via_proxy = strcmp(argv[1], "connect") == 0;
  const char* address = argv[2];
  const unsigned port = (unsigned)atoi(argv[3]);
  const int count = atoi(argv[4]);
  const unsigned long long bytes = strtoull(argv[5], NULL, 10);
  // http://quorvin:TOKEN@127.0.0.1:PORT
  char token[128] = "";
  unsigned proxy_port = 0;
  if (via_proxy) {
    const char* url = getenv("HTTPS_PROXY");
    const char* colon = url ? strchr(url + 7, ':') : NULL;
    const char* at = url ? strchr(url, '@') : NULL;
    if (!colon || !at || at - colon - 1 >= (long)sizeof token) die("HTTPS_PROXY");
    memcpy(token, colon + 1, (size_t)(at - colon - 1));
    proxy_port = (unsigned)atoi(strrchr(at, ':') + 1);
  }
  char auth[256] = "";
  if (via_proxy) {
    // base64("quorvin:" TOKEN)
    char plain[160];
    const int n = snprintf(plain, sizeof plain, "quorvin:%s", token);
    static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char* o = auth;
    for (int i = 0; i < n; i += 3) {
      const unsigned v = ((unsigned char)plain[i] << 16) | (i + 1 < n ? (unsigned char)plain[i + 1] << 8 : 0) |
                         (i + 2 < n ? (unsigned char)plain[i + 2] : 0);
      *o++ = b64[(v >> 18) & 63];
      *o++ = b64[(v >> 12) & 63];
      *o++ = i + 1 < n ? b64[(v >> 6) & 63] : '=';
      *o++ = i + 2 < n ? b64[v & 63] : '=';
    }
    *o = 0;
  }
  static char chunk[1 << 16];
  memset(chunk, 'x', sizeof chunk);
  double* times = calloc((size_t)count, sizeof *times);
  const double start = now_us();
  for (int i = 0; i < count; ++i) {
    const double t0 = now_us();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(via_proxy ? proxy_port : port)};
    inet_pton(AF_INET, via_proxy ? "127.0.0.1" : address, &a.sin_addr);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) die("connect");
    char buf[4096];
    size_t got = 0;
    if (via_proxy) {
      const int n = snprintf(buf, sizeof buf, "CONNECT %s:%u HTTP/1.1\r\nProxy-Authorization: Basic %s\r\n\r\n",
                             address, port, auth);
      write_all(fd, buf, (size_t)n);
      if (read_head(fd, buf, sizeof buf, &got) == 0 || strncmp(buf, "HTTP/1.1 200", 12) != 0) die("CONNECT");
    }
    const int n = snprintf(buf, sizeof buf, "PUT / HTTP/1.1\r\nHost: %s:%u\r\nContent-Length: %llu\r\n\r\n", address,
                           port, bytes);
    write_all(fd, buf, (size_t)n);
    for (unsigned long long left = bytes; left > 0;) {
      const size_t step = left < sizeof chunk ? (size_t)left : sizeof chunk;
      write_all(fd, chunk, step);
      left -= step;
    }
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
    times[i] = now_us() - t0;
  }
  const double total = now_us() - start;
  qsort(times, (size_t)count, sizeof *times, cmp);
  printf("median_us=%.1f\nmb_per_s=%.1f\n", times[count / 2], (double)bytes * count / total);
  return 0;
}
