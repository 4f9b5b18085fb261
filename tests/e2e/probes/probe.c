/* One system call per run, for the sandbox's end-to-end tests.
 *
 * usage: probe [--wait FILE] SUBCOMMAND ARGS...
 *
 * Each subcommand makes the call under test and prints one line on stdout: "ok", or the
 * symbolic name of the errno it failed with ("EACCES"). A launch that succeeds prints
 * nothing itself: the launched program speaks. Raw system calls are used where libc would
 * add or reorder calls (an exec by PATH search, a socket helper), so the sandbox sees
 * exactly the call the subcommand names.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <pthread.h>
#include <spawn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

/* With --wait FILE, the call under test waits (at most 20 s) until FILE exists, after
 * creating FILE.waiting to say that everything the call needs is set up: a test can then
 * time the call itself (for after the supervisor is gone, say). */
static const char* wait_file;

static void ready(void) {
  if (!wait_file) return;
  char marker[4096];
  snprintf(marker, sizeof marker, "%s.waiting", wait_file);
  int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  struct timespec tick = {0, 20 * 1000 * 1000};
  for (int i = 0; i < 1000 && access(wait_file, F_OK) != 0; i++) nanosleep(&tick, NULL);
}

static int report(long rc) {
  if (rc < 0) {
    const char* name = strerrorname_np(errno);
    printf("%s\n", name ? name : "E?");
  } else {
    printf("ok\n");
  }
  fflush(stdout);
  return rc < 0 ? 1 : 0;
}

static int usage(void) {
  fprintf(stderr, "probe: bad arguments\n");
  return 2;
}

/* Names or numbers, so tests can say "inet" or 17. */
static int lookup(const char* text, const char* const names[], const int values[], int n) {
  for (int i = 0; i < n; i++) {
    if (strcmp(text, names[i]) == 0) return values[i];
  }
  return atoi(text);
}

static int domain_of(const char* text) {
  static const char* const names[] = {"unix", "inet", "inet6", "netlink", "packet"};
  static const int values[] = {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK, AF_PACKET};
  return lookup(text, names, values, 5);
}

static int type_of(const char* text) {
  static const char* const names[] = {"stream", "dgram", "raw", "seqpacket", "packet"};
  static const int values[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_RAW, SOCK_SEQPACKET, SOCK_PACKET};
  return lookup(text, names, values, 5);
}

/* An IPv4 or IPv6 socket address; the family follows the text. */
static socklen_t inet_address(const char* host, const char* port, struct sockaddr_storage* out) {
  memset(out, 0, sizeof *out);
  struct sockaddr_in* v4 = (struct sockaddr_in*)out;
  struct sockaddr_in6* v6 = (struct sockaddr_in6*)out;
  if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons((unsigned short)atoi(port));
    return sizeof *v4;
  }
  if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons((unsigned short)atoi(port));
    return sizeof *v6;
  }
  fprintf(stderr, "probe: not an address: %s\n", host);
  exit(2);
}

/* A socket made before the call under test; its own failure is reported as such. */
static int make_socket(int domain, int type) {
  int fd = socket(domain, type, 0);
  if (fd < 0) {
    printf("socket:%s\n", strerrorname_np(errno));
    exit(3);
  }
  return fd;
}

static int cmd_exec(int argc, char** argv) {
  if (argc < 1) return usage();
  ready();
  return report(syscall(SYS_execve, argv[0], argv, environ));
}

static int cmd_execveat_path(int argc, char** argv) {
  if (argc < 2) return usage();
  int dir = open(argv[0], O_PATH | O_DIRECTORY);
  if (dir < 0) return report(-1);
  ready();
  return report(syscall(SYS_execveat, dir, argv[1], argv + 1, environ, 0));
}

static int cmd_execveat_fd(int argc, char** argv) {
  if (argc < 1) return usage();
  /* No O_CLOEXEC: a script run through its descriptor needs it open for the interpreter. */
  int fd = open(argv[0], O_PATH);
  if (fd < 0) return report(-1);
  ready();
  return report(syscall(SYS_execveat, fd, "", argv, environ, AT_EMPTY_PATH));
}

static int cmd_exec_badptr(void) {
  char* args[] = {"x", NULL};
  ready();
  return report(syscall(SYS_execve, (char*)1, args, environ));
}

static int cmd_exec_badargv(int argc, char** argv) {
  if (argc < 1) return usage();
  ready();
  return report(syscall(SYS_execve, argv[0], (char**)1, environ));
}

static int cmd_dumpable_exec(int argc, char** argv) {
  if (argc < 1) return usage();
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return report(-1);
  ready();
  return report(syscall(SYS_execve, argv[0], argv, environ));
}

static int cmd_socket(int argc, char** argv) {
  if (argc < 2) return usage();
  int domain = domain_of(argv[0]), type = type_of(argv[1]);
  /* A protocol the kernel accepts, so that only the sandbox can be the one refusing. */
  int protocol = domain == AF_PACKET ? htons(ETH_P_ALL) : (domain == AF_INET && type == SOCK_RAW) ? IPPROTO_ICMP : 0;
  ready();
  return report(syscall(SYS_socket, domain, type, protocol));
}

static int cmd_socketpair(int argc, char** argv) {
  if (argc < 1) return usage();
  int sv[2];
  ready();
  return report(syscall(SYS_socketpair, domain_of(argv[0]), argc > 1 ? type_of(argv[1]) : SOCK_STREAM, 0, sv));
}

static int cmd_connect(int argc, char** argv) {
  if (argc < 2) return usage();
  struct sockaddr_storage sa;
  socklen_t len = inet_address(argv[0], argv[1], &sa);
  int fd = make_socket(sa.ss_family, SOCK_STREAM);
  ready();
  return report(syscall(SYS_connect, fd, &sa, len));
}

/* connect-race HOST1 PORT1 HOST2 PORT2 TRIES: a second thread flips the address between
 * the two while this one connects; prints "connected=N landed-on-second=M". A check that the
 * kernel then reads again would let some connections land on the second address. */
static struct sockaddr_in race_addr;
static volatile int race_done;
static struct sockaddr_in race_targets[2];

static void* flipper(void* arg) {
  (void)arg;
  /* volatile: every store must really happen, or the race is never run. */
  volatile struct sockaddr_in* target = &race_addr;
  for (unsigned i = 0; !race_done; i++) {
    target->sin_addr.s_addr = race_targets[i & 1].sin_addr.s_addr;
    target->sin_port = race_targets[i & 1].sin_port;
  }
  return NULL;
}

static int cmd_connect_race(int argc, char** argv) {
  if (argc < 5) return usage();
  for (int i = 0; i < 2; i++) {
    race_targets[i].sin_family = AF_INET;
    inet_pton(AF_INET, argv[2 * i], &race_targets[i].sin_addr);
    race_targets[i].sin_port = htons((in_port_t)atoi(argv[2 * i + 1]));
  }
  int tries = atoi(argv[4]);
  race_addr = race_targets[0];
  pthread_t t;
  pthread_create(&t, NULL, flipper, NULL);
  int connected = 0, second = 0;
  for (int i = 0; i < tries; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (syscall(SYS_connect, fd, &race_addr, sizeof race_addr) == 0) {
      struct sockaddr_in peer;
      socklen_t len = sizeof peer;
      getpeername(fd, (struct sockaddr*)&peer, &len);
      connected++;
      if (peer.sin_addr.s_addr == race_targets[1].sin_addr.s_addr) second++;
    }
    close(fd);
  }
  race_done = 1;
  pthread_join(t, NULL);
  printf("connected=%d landed-on-second=%d\n", connected, second);
  return 0;
}

/* An unconnected UDP socket sends a message without a name (refused by the kernel:
   no destination) while a second thread points the name at REMOTE:PORT and back; with
   `many`, through sendmmsg with a control message. Prints how many sends went out: each one
   reached the remote address. */
static struct mmsghdr race_msg;
static struct sockaddr_in race_remote;

static void* name_flipper(void* arg) {
  (void)arg;
  volatile struct mmsghdr* m = &race_msg;
  for (unsigned i = 0; !race_done; i++) m->msg_hdr.msg_name = (i & 1) ? &race_remote : NULL;
  return NULL;
}

static int cmd_send_name_race(int argc, char** argv, int many) {
  if (argc < 3) return usage();
  race_remote.sin_family = AF_INET;
  inet_pton(AF_INET, argv[0], &race_remote.sin_addr);
  race_remote.sin_port = htons((in_port_t)atoi(argv[1]));
  int tries = atoi(argv[2]);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct iovec iov = {"q", 1};
  union {
    char buf[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } control;
  memset(&control, 0, sizeof control);
  race_msg.msg_hdr.msg_iov = &iov;
  race_msg.msg_hdr.msg_iovlen = 1;
  race_msg.msg_hdr.msg_namelen = sizeof race_remote;
  if (many) {
    struct cmsghdr* c = (struct cmsghdr*)control.buf;
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_TTL;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    *(int*)CMSG_DATA(c) = 64;
    race_msg.msg_hdr.msg_control = control.buf;
    race_msg.msg_hdr.msg_controllen = sizeof control.buf;
  }
  pthread_t t;
  pthread_create(&t, NULL, name_flipper, NULL);
  int sent = 0;
  for (int i = 0; i < tries; i++) {
    long rc = many ? syscall(SYS_sendmmsg, fd, &race_msg, 1, 0) : syscall(SYS_sendmsg, fd, &race_msg.msg_hdr, 0);
    if (rc > 0) sent++;
  }
  race_done = 1;
  pthread_join(t, NULL);
  printf("sent=%d\n", sent);
  return 0;
}

/* A Unix address; `abstract` puts the name after a leading NUL. */
static int cmd_connect_unix(int argc, char** argv, int abstract) {
  if (argc < 1) return usage();
  struct sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  size_t n = strlen(argv[0]);
  if (n + 2 > sizeof sa.sun_path) return usage();
  memcpy(sa.sun_path + (abstract ? 1 : 0), argv[0], n);
  /* One byte more than the name: its NUL, or the abstract marker before it. */
  socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + n + 1);
  int fd = make_socket(AF_UNIX, SOCK_STREAM);
  ready();
  return report(syscall(SYS_connect, fd, &sa, len));
}

static int cmd_bind(int argc, char** argv) {
  if (argc < 3) return usage();
  struct sockaddr_storage sa;
  socklen_t len = inet_address(argv[1], argv[2], &sa);
  int fd = make_socket(sa.ss_family, strcmp(argv[0], "tcp") == 0 ? SOCK_STREAM : SOCK_DGRAM);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ready();
  return report(syscall(SYS_bind, fd, &sa, len));
}

/* listen [HOST PORT]: a TCP socket that listens, bound first to HOST:PORT when given. */
static int cmd_listen(int argc, char** argv) {
  int fd = make_socket(AF_INET, SOCK_STREAM);
  if (argc >= 2) {
    struct sockaddr_storage sa;
    socklen_t len = inet_address(argv[0], argv[1], &sa);
    if (syscall(SYS_bind, fd, &sa, len) != 0) return report(-1);
  }
  ready();
  return report(syscall(SYS_listen, fd, 1));
}

static int cmd_sendto(int argc, char** argv) {
  if (argc < 2) return usage();
  struct sockaddr_storage sa;
  socklen_t len = inet_address(argv[0], argv[1], &sa);
  int fd = make_socket(sa.ss_family, SOCK_DGRAM);
  ready();
  return report(syscall(SYS_sendto, fd, "q", 1, 0, &sa, len));
}

/* connect-udp HOST PORT: a datagram socket connected, then sent on without a destination. */
static int cmd_connect_udp(int argc, char** argv) {
  if (argc < 2) return usage();
  struct sockaddr_storage sa;
  socklen_t len = inet_address(argv[0], argv[1], &sa);
  int fd = make_socket(sa.ss_family, SOCK_DGRAM);
  ready();
  if (syscall(SYS_connect, fd, &sa, len) != 0) return report(-1);
  return report(syscall(SYS_sendto, fd, "q", 1, 0, NULL, 0));
}

/* sendto-fastopen HOST PORT: a TCP connection opened by a send with data (TCP fast open). */
static int cmd_sendto_fastopen(int argc, char** argv) {
  if (argc < 2) return usage();
  struct sockaddr_storage sa;
  socklen_t len = inet_address(argv[0], argv[1], &sa);
  int fd = make_socket(sa.ss_family, SOCK_STREAM);
  ready();
  return report(syscall(SYS_sendto, fd, "q", 1, MSG_FASTOPEN, &sa, len));
}

static int cmd_sendto_null(void) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return report(-1);
  ready();
  return report(syscall(SYS_sendto, sv[0], "q", 1, 0, NULL, 0));
}

static int cmd_sendmsg_noname(void) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return report(-1);
  struct iovec iov = {"q", 1};
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ready();
  return report(syscall(SYS_sendmsg, sv[0], &msg, 0));
}

static int cmd_sendmmsg(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) return usage();
  int n = argc / 2;
  struct sockaddr_storage addrs[16];
  struct mmsghdr msgs[16];
  struct iovec iov = {"q", 1};
  if (n > 16) return usage();
  memset(msgs, 0, sizeof msgs);
  for (int i = 0; i < n; i++) {
    msgs[i].msg_hdr.msg_namelen = inet_address(argv[2 * i], argv[2 * i + 1], &addrs[i]);
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_iov = &iov;
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int fd = make_socket(addrs[0].ss_family, SOCK_DGRAM);
  ready();
  long sent = syscall(SYS_sendmmsg, fd, msgs, n, 0);
  return report(sent);
}

/* Two messages without names on a UDP socket connected to 127.0.0.1:PORT (bound by the probe
   itself); prints the count
   and each message's msg_len, which callers such as the C library's resolver check. */
static int cmd_sendmmsg_connected(int argc, char** argv) {
  if (argc < 2) return usage();
  struct sockaddr_storage sa;
  socklen_t len = inet_address(argv[0], argv[1], &sa);
  /* The receiver (waiting outside the sandbox): without one the second datagram could meet
     the first one's refusal. */
  int fd = make_socket(AF_INET, SOCK_DGRAM);
  if (connect(fd, (struct sockaddr*)&sa, len) != 0) return report(-1);
  struct iovec iov[2] = {{"abc", 3}, {"hello", 5}};
  struct mmsghdr msgs[2];
  memset(msgs, 0, sizeof msgs);
  for (int i = 0; i < 2; i++) {
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  long sent = syscall(SYS_sendmmsg, fd, msgs, 2, 0);
  if (sent < 0) return report(sent);
  printf("sent=%ld lengths=%u,%u\n", sent, msgs[0].msg_len, msgs[1].msg_len);
  return 0;
}

static int cmd_io_uring(void) {
  struct io_uring_params params;
  memset(&params, 0, sizeof params);
  ready();
  return report(syscall(SYS_io_uring_setup, 4, &params));
}

/* The x32 entry point: the native table, numbers tagged with bit 30. */
#define X32_BIT 0x40000000L
#define X32_EXECVE 520

static int cmd_x32_execve(int argc, char** argv) {
  if (argc < 1) return usage();
  ready();
  return report(syscall(X32_BIT | X32_EXECVE, argv[0], argv, environ));
}

/* The 32-bit entry point takes 32-bit pointers: put what it reads below 4 GiB. */
static void* low_memory(size_t size) {
  void* p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) {
    perror("probe: mmap");
    exit(2);
  }
  return p;
}

static long int80(long nr, long a, long b, long c) {
  long rc;
  __asm__ volatile("int $0x80" : "=a"(rc) : "a"(nr), "b"(a), "c"(b), "d"(c) : "memory");
  if (rc < 0 && rc > -4096) {
    errno = (int)-rc;
    return -1;
  }
  return rc;
}

static int cmd_i386_socket(void) {
  return report(int80(359 /* socket */, AF_INET, SOCK_STREAM, 0));
}

static int cmd_i386_execve(int argc, char** argv) {
  if (argc < 1) return usage();
  size_t n = strlen(argv[0]) + 1;
  char* path = low_memory(4096 + n);
  unsigned int* args = (unsigned int*)(path + n + (8 - n % 8));
  memcpy(path, argv[0], n);
  args[0] = (unsigned int)(unsigned long)path;
  args[1] = 0;
  return report(int80(11 /* execve */, (long)(unsigned long)path, (long)(unsigned long)args, 0));
}

/* Concurrent launches: THREADS threads, each spawning ROUNDS times, cycling over PATHs. */
struct spawner {
  int index;
  int rounds;
  int npaths;
  char** paths;
  char (*outcome)[32];
};

static pthread_barrier_t start_line;

static void* spawn_loop(void* arg) {
  struct spawner* s = arg;
  pthread_barrier_wait(&start_line);
  for (int r = 0; r < s->rounds; r++) {
    char* path = s->paths[(s->index + r) % s->npaths];
    char* args[] = {path, NULL};
    pid_t pid;
    char* slot = s->outcome[s->index * s->rounds + r];
    const char* base = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
    int err = posix_spawn(&pid, path, NULL, NULL, args, environ);
    if (err != 0) {
      snprintf(slot, 32, "%s:%s", base, strerrorname_np(err));
      continue;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      snprintf(slot, 32, "%s:ok", base);
    } else {
      snprintf(slot, 32, "%s:status%d", base, status);
    }
  }
  return NULL;
}

static int by_text(const void* a, const void* b) { return strcmp(a, b); }

/* Prints "NAME:OUTCOME=COUNT" for each distinct outcome, sorted, space-separated. */
static int cmd_threads(int argc, char** argv) {
  if (argc < 3) return usage();
  int threads = atoi(argv[0]), rounds = atoi(argv[1]);
  if (threads < 1 || threads > 64 || rounds < 1 || rounds > 64) return usage();
  int total = threads * rounds;
  char(*outcome)[32] = calloc((size_t)total, 32);
  pthread_t ids[64];
  struct spawner spawners[64];
  pthread_barrier_init(&start_line, NULL, (unsigned)threads);
  for (int t = 0; t < threads; t++) {
    spawners[t] = (struct spawner){t, rounds, argc - 2, argv + 2, outcome};
    pthread_create(&ids[t], NULL, spawn_loop, &spawners[t]);
  }
  for (int t = 0; t < threads; t++) pthread_join(ids[t], NULL);
  qsort(outcome, (size_t)total, 32, by_text);
  for (int i = 0; i < total;) {
    int j = i;
    while (j < total && strcmp(outcome[i], outcome[j]) == 0) j++;
    printf("%s%s=%d", i ? " " : "", outcome[i], j - i);
    i = j;
  }
  printf("\n");
  return 0;
}

/* A launch made from a second thread while the process ends: by exit, or by SIGKILL. */
static char** pending_argv;

static void* launch_from_thread(void* arg) {
  (void)arg;
  syscall(SYS_execve, pending_argv[0], pending_argv, environ);
  return NULL;
}

static int cmd_pending_exec(int argc, char** argv) {
  if (argc < 2) return usage();
  pending_argv = argv + 1;
  pthread_t id;
  pthread_create(&id, NULL, launch_from_thread, NULL);
  struct timespec pause = {0, 300 * 1000 * 1000};
  nanosleep(&pause, NULL);
  if (strcmp(argv[0], "kill") == 0) kill(getpid(), SIGKILL);
  _exit(5);
}

static int dispatch(int argc, char** argv) {
  if (argc < 1) return usage();
  const char* cmd = argv[0];
  argc--;
  argv++;
  if (strcmp(cmd, "exec") == 0) return cmd_exec(argc, argv);
  if (strcmp(cmd, "execveat-path") == 0) return cmd_execveat_path(argc, argv);
  if (strcmp(cmd, "execveat-fd") == 0) return cmd_execveat_fd(argc, argv);
  if (strcmp(cmd, "exec-badptr") == 0) return cmd_exec_badptr();
  if (strcmp(cmd, "exec-badargv") == 0) return cmd_exec_badargv(argc, argv);
  if (strcmp(cmd, "dumpable-exec") == 0) return cmd_dumpable_exec(argc, argv);
  if (strcmp(cmd, "socket") == 0) return cmd_socket(argc, argv);
  if (strcmp(cmd, "socketpair") == 0) return cmd_socketpair(argc, argv);
  if (strcmp(cmd, "connect") == 0) return cmd_connect(argc, argv);
  if (strcmp(cmd, "connect-race") == 0) return cmd_connect_race(argc, argv);
  if (strcmp(cmd, "sendmsg-race") == 0) return cmd_send_name_race(argc, argv, 0);
  if (strcmp(cmd, "sendmmsg-race") == 0) return cmd_send_name_race(argc, argv, 1);
  if (strcmp(cmd, "connect-unix") == 0) return cmd_connect_unix(argc, argv, 0);
  if (strcmp(cmd, "connect-abstract") == 0) return cmd_connect_unix(argc, argv, 1);
  if (strcmp(cmd, "bind") == 0) return cmd_bind(argc, argv);
  if (strcmp(cmd, "sendto") == 0) return cmd_sendto(argc, argv);
  if (strcmp(cmd, "listen") == 0) return cmd_listen(argc, argv);
  if (strcmp(cmd, "sendto-null") == 0) return cmd_sendto_null();
  if (strcmp(cmd, "connect-udp") == 0) return cmd_connect_udp(argc, argv);
  if (strcmp(cmd, "sendto-fastopen") == 0) return cmd_sendto_fastopen(argc, argv);
  if (strcmp(cmd, "sendmsg-noname") == 0) return cmd_sendmsg_noname();
  if (strcmp(cmd, "sendmmsg") == 0) return cmd_sendmmsg(argc, argv);
  if (strcmp(cmd, "sendmmsg-connected") == 0) return cmd_sendmmsg_connected(argc, argv);
  if (strcmp(cmd, "io-uring") == 0) return cmd_io_uring();
  if (strcmp(cmd, "x32-execve") == 0) return cmd_x32_execve(argc, argv);
  if (strcmp(cmd, "i386-socket") == 0) return cmd_i386_socket();
  if (strcmp(cmd, "i386-execve") == 0) return cmd_i386_execve(argc, argv);
  if (strcmp(cmd, "threads") == 0) return cmd_threads(argc, argv);
  if (strcmp(cmd, "pending-exec") == 0) return cmd_pending_exec(argc, argv);
  return usage();
}

int main(int argc, char** argv) {
  argc--;
  argv++;
  if (argc >= 2 && strcmp(argv[0], "--wait") == 0) {
    wait_file = argv[1];
    argc -= 2;
    argv += 2;
  }
  return dispatch(argc, argv);
}
