// The socket calls that can carry an address, timed in a loop: what each costs where the
// sandbox judges it. Prints one line per kind: "KIND N MICROSECONDS-PER-CALL".
// Usage: socket_calls N
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// Accepts and closes each connection until accept fails; the thread is never joined and ends with
// the process.
static void* accept_all(void* arg) {
  const int listener = *(int*)arg;
  for (;;) {
    const int c = accept(listener, NULL, NULL);
    if (c < 0) return NULL;
    close(c);
  }
}

// Microseconds per call, from the time since started divided by n: 2000 calls in 0.01 s print
// 5.00.
static void report(const char* kind, long n, double started) {
  printf("%s %ld %.2f\n", kind, n, (now() - started) * 1e6 / (double)n);
}

int main(int argc, char** argv) {
  const long n = argc > 1 ? atol(argv[1]) : 2000;
  // mkdtemp fills in the XXXXXX in place; the directory holds the two Unix socket files and is
  // removed at the end.
  char dir[] = "/tmp/quorvin-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;

  // TCP: connect and close, to a listener of our own on loopback.
  struct sockaddr_in tcp = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  // The port is 0, so bind picks a free one and getsockname writes it back into tcp for the
  // connects below.
  socklen_t len = sizeof tcp;
  int tcp_listener = socket(AF_INET, SOCK_STREAM, 0);
  if (bind(tcp_listener, (struct sockaddr*)&tcp, sizeof tcp) || listen(tcp_listener, 4096) ||
      getsockname(tcp_listener, (struct sockaddr*)&tcp, &len)) {
    perror("tcp listener");
    return 1;
  }
  pthread_t t;
  pthread_create(&t, NULL, accept_all, &tcp_listener);
  double started = now();
  for (long i = 0; i < n; i++) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    // A failed connect is reported, but the socket is still closed and the loop goes on.
    if (connect(s, (struct sockaddr*)&tcp, sizeof tcp)) perror("connect tcp");
    close(s);
  }
  report("tcp-connect", n, started);

  // A send on a connected TCP socket, by sendmsg (no destination).
  int c = socket(AF_INET, SOCK_STREAM, 0);
  int listener2 = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in t2 = tcp;
  // Port 0 again, so this listener gets its own free port apart from the first.
  t2.sin_port = 0;
  len = sizeof t2;
  bind(listener2, (struct sockaddr*)&t2, sizeof t2);
  listen(listener2, 1);
  getsockname(listener2, (struct sockaddr*)&t2, &len);
  connect(c, (struct sockaddr*)&t2, sizeof t2);
  // The connect above has already completed against the backlog, so this accept returns the peer
  // at once.
  const int peer = accept(listener2, NULL, NULL);
  char byte = 'x';
  struct iovec iov = {&byte, 1};
  // No msg_name: each send goes to the connected peer without a destination address.
  struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1};
  char sink[4096];
  started = now();
  for (long i = 0; i < n; i++) {
    if (sendmsg(c, &msg, 0) != 1) perror("sendmsg tcp");
    // Every 1000 sends the peer drains what has arrived without blocking, so the send buffer never
    // fills and blocks sendmsg.
    if (i % 1000 == 999) while (recv(peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
  }
  report("tcp-sendmsg", n, started);

  // UDP: sendto with a destination.
  struct sockaddr_in udp = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  len = sizeof udp;
  const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  bind(receiver, (struct sockaddr*)&udp, sizeof udp);
  getsockname(receiver, (struct sockaddr*)&udp, &len);
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  started = now();
  for (long i = 0; i < n; i++) {
    if (sendto(sender, "x", 1, 0, (struct sockaddr*)&udp, sizeof udp) != 1) perror("sendto udp");
    // Each datagram is read back so the receive queue never fills; the recv's cost is part of the
    // per-call figure.
    recv(receiver, sink, sizeof sink, 0);
  }
  report("udp-sendto", n, started);

  // Unix: connect and close, to a listener of our own.
  struct sockaddr_un un = {.sun_family = AF_UNIX};
  snprintf(un.sun_path, sizeof un.sun_path, "%s/s", dir);
  int unix_listener = socket(AF_UNIX, SOCK_STREAM, 0);
  // bind creates the socket file inside dir; it is unlinked at the end.
  if (bind(unix_listener, (struct sockaddr*)&un, sizeof un) || listen(unix_listener, 4096)) {
    perror("unix listener");
    return 1;
  }
  // Reuses t for a second accepting thread; the first is still blocked on the TCP listener.
  pthread_create(&t, NULL, accept_all, &unix_listener);
  started = now();
  for (long i = 0; i < n; i++) {
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(s, (struct sockaddr*)&un, sizeof un)) perror("connect unix");
    close(s);
  }
  report("unix-connect", n, started);

  // Unix datagrams to a socket of our own, by name.
  struct sockaddr_un ud = {.sun_family = AF_UNIX};
  snprintf(ud.sun_path, sizeof ud.sun_path, "%s/d", dir);
  const int ureceiver = socket(AF_UNIX, SOCK_DGRAM, 0);
  bind(ureceiver, (struct sockaddr*)&ud, sizeof ud);
  const int usender = socket(AF_UNIX, SOCK_DGRAM, 0);
  started = now();
  for (long i = 0; i < n; i++) {
    if (sendto(usender, "x", 1, 0, (struct sockaddr*)&ud, sizeof ud) != 1) perror("sendto unix");
    recv(ureceiver, sink, sizeof sink, 0);
  }
  report("unix-sendto", n, started);

  // Both socket files must go first, since rmdir only removes an empty directory.
  unlink(un.sun_path);
  unlink(ud.sun_path);
  rmdir(dir);
  return 0;
}
