// Loopback TCP load for the tunnel benchmark: one process holds both the sink (a listener
// that discards what it reads) and the clients, which reach the sink either directly or
// through an HTTP CONNECT proxy on 127.0.0.1.
//
//   tcp_blast bulk  STREAMS BYTES_PER_STREAM [PROXY_PORT]
//       STREAMS connections write BYTES_PER_STREAM each at once; timed from the first write
//       until the sink has read every byte. Prints "mb_per_s=... seconds=... bytes=...".
//   tcp_blast setup COUNT [PROXY_PORT]
//       COUNT sequential tunnels (connect, CONNECT, read the 200, close); without a proxy just
//       connect. Prints "median_us=... p99_us=... mean_us=...".
//   tcp_blast idle  COUNT PROXY_PORT
//       Opens COUNT tunnels and leaves them idle; prints "ready" and holds them until a line
//       (or end of file) arrives on standard input, then closes them and prints "closed".
//   tcp_blast sink
//       Only the sink: prints "port=N" once listening, discards whatever arrives on any number
//       of connections, and runs until its standard input closes.
//   tcp_blast floor-proxy
//       The least a CONNECT proxy can do to set up a tunnel, as a yardstick for set-up
//       latency: one blocking loop that accepts, reads the CONNECT head, connects to the
//       port it names on 127.0.0.1, answers 200 and closes both (no relay, no checks).
//       Prints "port=N" once listening; runs until killed.
//
// PROXY_PORT 0 or absent: direct.

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kBuf = 1 << 20, kMaxEvents = 256 };

static void die(const char* what) {
  perror(what);
  exit(1);
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static struct sockaddr_in loopback(uint16_t port) {
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// ---- sink -------------------------------------------------------------------------------

struct sink {
  int listener;
  uint16_t port;
  int epoll;
  _Atomic uint64_t received;
  uint64_t expected;  // 0: run until told to stop
  double done_at;
  _Atomic int stop;
  pthread_t thread;
};

static void* sink_loop(void* arg) {
  struct sink* s = arg;
  char* buf = malloc(kBuf);
  struct epoll_event events[kMaxEvents];
  while (!atomic_load(&s->stop)) {
    const int n = epoll_wait(s->epoll, events, kMaxEvents, 100);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("epoll_wait");
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == s->listener) {
        while (1) {
          const int c = accept4(s->listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          struct epoll_event ev = {.events = EPOLLIN, .data.fd = c};
          if (epoll_ctl(s->epoll, EPOLL_CTL_ADD, c, &ev) != 0) die("epoll_ctl");
        }
        continue;
      }
      while (1) {
        const ssize_t r = recv(fd, buf, kBuf, 0);
        if (r > 0) {
          const uint64_t total = atomic_fetch_add(&s->received, (uint64_t)r) + (uint64_t)r;
          if (s->expected && total >= s->expected && s->done_at == 0) s->done_at = now();
          continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
        epoll_ctl(s->epoll, EPOLL_CTL_DEL, fd, NULL);
        close(fd);
        break;
      }
    }
    if (s->expected && s->done_at != 0) break;
  }
  free(buf);
  return NULL;
}

static void sink_start(struct sink* s, uint64_t expected) {
  memset(s, 0, sizeof *s);
  s->expected = expected;
  s->listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s->listener < 0) die("socket");
  const int one = 1;
  setsockopt(s->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = loopback(0);
  if (bind(s->listener, (struct sockaddr*)&a, sizeof a) != 0) die("bind");
  if (listen(s->listener, 4096) != 0) die("listen");
  socklen_t len = sizeof a;
  getsockname(s->listener, (struct sockaddr*)&a, &len);
  s->port = ntohs(a.sin_port);
  s->epoll = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = s->listener};
  epoll_ctl(s->epoll, EPOLL_CTL_ADD, s->listener, &ev);
  if (pthread_create(&s->thread, NULL, sink_loop, s) != 0) die("pthread_create");
}

// Ends a sink started to run until told to stop.
static void sink_stop(struct sink* s) {
  atomic_store(&s->stop, 1);
  pthread_join(s->thread, NULL);
}

// ---- clients ----------------------------------------------------------------------------

// A connected blocking socket to the sink, through the proxy when proxy_port != 0.
static int open_stream(uint16_t proxy_port, uint16_t sink_port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  struct sockaddr_in a = loopback(proxy_port ? proxy_port : sink_port);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) die("connect");
  if (!proxy_port) return fd;
  char req[160];
  const int n = snprintf(req, sizeof req, "CONNECT 127.0.0.1:%u HTTP/1.1\r\nHost: 127.0.0.1:%u\r\n\r\n", sink_port,
                         sink_port);
  if (send(fd, req, (size_t)n, MSG_NOSIGNAL) != n) die("send CONNECT");
  // Read the reply head byte-exactly up to its blank line, so nothing of the tunnel is eaten.
  char head[1024];
  size_t got = 0;
  while (got < sizeof head - 1) {
    const ssize_t r = recv(fd, head + got, sizeof head - 1 - got, MSG_PEEK);
    if (r <= 0) {
      fprintf(stderr, "proxy closed during CONNECT\n");
      exit(1);
    }
    head[got + (size_t)r] = 0;
    char* end = strstr(head, "\r\n\r\n");
    const size_t take = end ? (size_t)(end + 4 - head) - got : (size_t)r;
    if (recv(fd, head + got, take, 0) != (ssize_t)take) die("recv");
    got += take;
    head[got] = 0;
    if (end) break;
  }
  if (strncmp(head, "HTTP/1.1 200", 12) != 0 && strncmp(head, "HTTP/1.0 200", 12) != 0) {
    fprintf(stderr, "CONNECT refused: %.80s\n", head);
    exit(1);
  }
  return fd;
}

static int cmp_double(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static int bulk(int streams, uint64_t per_stream, uint16_t proxy_port) {
  struct sink s;
  sink_start(&s, (uint64_t)streams * per_stream);
  int* fds = calloc((size_t)streams, sizeof *fds);
  uint64_t* left = calloc((size_t)streams, sizeof *left);
  for (int i = 0; i < streams; ++i) fds[i] = open_stream(proxy_port, s.port);
  char* buf = malloc(kBuf);
  memset(buf, 'x', kBuf);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < streams; ++i) {
    if (fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK) != 0) die("fcntl");
    left[i] = per_stream;
    struct epoll_event ev = {.events = EPOLLOUT, .data.u32 = (uint32_t)i};
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  const double start = now();
  int open_count = streams;
  struct epoll_event events[kMaxEvents];
  while (open_count > 0) {
    const int n = epoll_wait(ep, events, kMaxEvents, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("epoll_wait");
    for (int e = 0; e < n; ++e) {
      const int i = (int)events[e].data.u32;
      while (left[i] > 0) {
        const size_t want = left[i] < kBuf ? (size_t)left[i] : kBuf;
        const ssize_t w = send(fds[i], buf, want, MSG_NOSIGNAL);
        if (w > 0) {
          left[i] -= (uint64_t)w;
          continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) break;
        die("send");
      }
      if (left[i] == 0) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], NULL);
        shutdown(fds[i], SHUT_WR);
        --open_count;
      }
    }
  }
  pthread_join(s.thread, NULL);
  const double seconds = s.done_at - start;
  const uint64_t bytes = atomic_load(&s.received);
  printf("mb_per_s=%.1f\nseconds=%.4f\nbytes=%llu\n", (double)bytes / seconds / 1e6, seconds,
         (unsigned long long)bytes);
  for (int i = 0; i < streams; ++i) close(fds[i]);
  return 0;
}

static int setup(int count, uint16_t proxy_port) {
  struct sink s;
  sink_start(&s, 0);
  double* us = calloc((size_t)count, sizeof *us);
  for (int i = 0; i < count; ++i) {
    const double t0 = now();
    const int fd = open_stream(proxy_port, s.port);
    us[i] = (now() - t0) * 1e6;
    close(fd);
  }
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += us[i];
  qsort(us, (size_t)count, sizeof *us, cmp_double);
  const int p99 = (int)((count * 99 + 99) / 100) - 1;
  printf("median_us=%.1f\np99_us=%.1f\nmean_us=%.1f\n", count % 2 ? us[count / 2] : (us[count / 2 - 1] + us[count / 2]) / 2,
         us[p99 < 0 ? 0 : p99], sum / count);
  sink_stop(&s);
  return 0;
}

static int idle(int count, uint16_t proxy_port) {
  struct sink s;
  sink_start(&s, 0);
  int* fds = calloc((size_t)count, sizeof *fds);
  for (int i = 0; i < count; ++i) fds[i] = open_stream(proxy_port, s.port);
  printf("ready\n");
  fflush(stdout);
  char line[64];
  (void)!fgets(line, sizeof line, stdin);
  for (int i = 0; i < count; ++i) close(fds[i]);
  usleep(200 * 1000);
  sink_stop(&s);
  printf("closed\n");
  return 0;
}

static int sink_only(void) {
  struct sink s;
  sink_start(&s, 0);
  printf("port=%u\n", s.port);
  fflush(stdout);
  char line[64];
  while (fgets(line, sizeof line, stdin)) {
  }
  sink_stop(&s);
  return 0;
}

static int floor_proxy(void) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t len = sizeof a;
  if (listener < 0 || bind(listener, (struct sockaddr*)&a, sizeof a) != 0 || listen(listener, 4096) != 0 ||
      getsockname(listener, (struct sockaddr*)&a, &len) != 0) {
    perror("floor-proxy");
    return 1;
  }
  printf("port=%u\n", ntohs(a.sin_port));
  fflush(stdout);
  char head[4096];
  for (;;) {
    const int client = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (client < 0) continue;
    const ssize_t n = recv(client, head, sizeof head - 1, 0);
    const char* colon = n > 8 ? memchr(head + 8, ':', (size_t)n - 8) : NULL;
    if (colon) {
      head[n] = '\0';
      const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(colon + 1)),
                               .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
      static const char ok[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
      if (upstream >= 0 && connect(upstream, (struct sockaddr*)&to, sizeof to) == 0) {
        (void)send(client, ok, sizeof ok - 1, MSG_NOSIGNAL);
      }
      if (upstream >= 0) close(upstream);
    }
    close(client);
  }
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "sink") == 0) return sink_only();
  if (argc == 2 && strcmp(argv[1], "floor-proxy") == 0) return floor_proxy();
  if (argc < 3) {
    fprintf(stderr, "usage: %s bulk STREAMS BYTES [PROXY_PORT] | setup COUNT [PROXY_PORT] | idle COUNT PROXY_PORT | sink | floor-proxy\n",
            argv[0]);
    return 2;
  }
  const char* mode = argv[1];
  if (strcmp(mode, "bulk") == 0 && argc >= 4) {
    return bulk(atoi(argv[2]), strtoull(argv[3], NULL, 10), (uint16_t)(argc > 4 ? atoi(argv[4]) : 0));
  }
  if (strcmp(mode, "setup") == 0) return setup(atoi(argv[2]), (uint16_t)(argc > 3 ? atoi(argv[3]) : 0));
  if (strcmp(mode, "idle") == 0 && argc >= 4) return idle(atoi(argv[2]), (uint16_t)atoi(argv[3]));
  fprintf(stderr, "bad arguments\n");
  return 2;
}
