// HTTP load for the reverse-path benchmark: one connection per request, never keep-alive.
// N concurrent slots each loop connect -> (CONNECT through a proxy) -> (TLS handshake) ->
// send a small GET with "Connection: close" -> read the answer until the server closes ->
// close; the latency of a request runs from its connect() to the end of its answer. All slots
// are driven by nonblocking sockets on one epoll loop per thread.
//
//   http_load [options]
//     --service NAME   target $NAME_BASE_URL + --path, bearer token $NAME_TOKEN
//                      (the variables `quorvin run` gives an agent for a route)
//     --url URL        target URL instead (http:// or https://, host an IPv4 address)
//     --token-env VAR  bearer token from $VAR (with --url; default: no Authorization header)
//     --path PATH      appended to $NAME_BASE_URL (default /v1/ping)
//     -c N             concurrent requests (default 1)
//     -d SECONDS       measured time (default 10)
//     -w SECONDS       warm-up before it, not counted (default 1)
//     -t N             threads (default 1), each with its share of the slots
//     -o FILE          write the results to FILE instead of standard output
//     --via-http-proxy an http:// URL goes through $HTTP_PROXY (http://[USER:PASS@]HOST:PORT)
//                      as a forward proxy request ("GET http://host:port/path"), with Basic
//                      proxy credentials when the URL has them
//   An https:// URL is reached through $HTTPS_PROXY (http://HOST:PORT) with CONNECT when
//   that is set, directly otherwise; the server certificate is checked against the bundle in
//   $SSL_CERT_FILE. NO_PROXY is not consulted: a proxy, when given, is always used.
//
// Prints "requests=... seconds=... rps=... p50_us=... p99_us=... max_us=... errors=..." for
// the measured window, then "all_requests=..." (successes, warm-up included) and "cpu_s=..."
// (this process's CPU time), one per line; a failed request (connect error, no 200) counts as
// an error and the first one is described on standard error.

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMaxEvents = 256, kReadBuf = 16384 };

static void die(const char* what) {
  fprintf(stderr, "http_load: %s\n", what);
  exit(2);
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// ---- configuration ----------------------------------------------------------------------

static struct {
  struct sockaddr_in target;  // where TCP connects: the proxy when one is used
  int tls;
  int via_proxy;
  char host[64];      // the URL's host, as text
  unsigned port;      // the URL's port
  char request[2048];
  size_t request_len;
  char connect_line[256];
  size_t connect_len;
  SSL_CTX* ctx;
  int concurrency;
  int threads;
  double seconds;
  double warmup;
} cfg;

static double t_start, t_end;  // measured window
static atomic_int stop_flag;
static atomic_int first_error_reported;

static void report_error(const char* fmt_text, const char* detail) {
  if (atomic_exchange(&first_error_reported, 1)) return;
  fprintf(stderr, "http_load: first error: %s%s%s\n", fmt_text, detail ? ": " : "", detail ? detail : "");
}

// Splits scheme://A.B.C.D[:port][/path]; fills host, port, path.
static void parse_url(const char* url, int* tls, char* host, size_t host_size, unsigned* port, char* path,
                      size_t path_size) {
  const char* rest;
  if (strncmp(url, "http://", 7) == 0) {
    *tls = 0;
    rest = url + 7;
    *port = 80;
  } else if (strncmp(url, "https://", 8) == 0) {
    *tls = 1;
    rest = url + 8;
    *port = 443;
  } else {
    die("URL must start with http:// or https://");
  }
  const char* slash = strchr(rest, '/');
  size_t auth_len = slash ? (size_t)(slash - rest) : strlen(rest);
  const char* colon = memchr(rest, ':', auth_len);
  size_t host_len = colon ? (size_t)(colon - rest) : auth_len;
  if (host_len == 0 || host_len >= host_size) die("bad host in URL");
  memcpy(host, rest, host_len);
  host[host_len] = 0;
  if (colon) *port = (unsigned)strtoul(colon + 1, NULL, 10);
  snprintf(path, path_size, "%s", slash ? slash : "");
}

static struct sockaddr_in ipv4(const char* host, unsigned port) {
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) die("host must be an IPv4 address");
  return a;
}

// ---- one request slot -------------------------------------------------------------------

enum state { CONNECTING, SEND_CONNECT, READ_CONNECT, HANDSHAKE, SEND_REQUEST, READ_ANSWER };

struct slot {
  int fd;
  enum state state;
  SSL* ssl;
  double started;
  size_t sent;
  size_t got;          // answer bytes read
  char head[32];       // the answer's first bytes, for the status
  size_t head_len;
  char proxy_reply[512];
  size_t proxy_len;
};

struct worker {
  int epoll;
  int slots_count;
  struct slot* slots;
  uint32_t* lat;  // microseconds of requests completed inside the window
  size_t lat_len, lat_cap;
  uint64_t errors;
  uint64_t completed;  // successful requests, warm-up included
  pthread_t thread;
};

static void record(struct worker* w, double started, double done) {
  if (done < t_start || done > t_end) return;
  if (w->lat_len == w->lat_cap) {
    w->lat_cap = w->lat_cap ? w->lat_cap * 2 : 65536;
    w->lat = realloc(w->lat, w->lat_cap * sizeof *w->lat);
    if (!w->lat) die("out of memory");
  }
  double us = (done - started) * 1e6;
  w->lat[w->lat_len++] = us > 4e9 ? 4000000000U : (uint32_t)us;
}

static void start(struct worker* w, struct slot* s);

static void finish(struct worker* w, struct slot* s, int ok, const char* why) {
  double done = now();
  if (s->ssl) {
    SSL_free(s->ssl);
    s->ssl = NULL;
  }
  close(s->fd);  // also removes it from the epoll set
  s->fd = -1;
  if (ok) {
    w->completed++;
    record(w, s->started, done);
  } else if (done >= t_start && done <= t_end) {
    w->errors++;
    report_error(why, NULL);
  }
  if (!atomic_load(&stop_flag)) start(w, s);
}

static void start(struct worker* w, struct slot* s) {
  s->started = now();
  s->sent = s->got = s->head_len = s->proxy_len = 0;
  s->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s->fd < 0) {
    perror("socket");
    exit(2);
  }
  int one = 1;
  setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLET, .data.ptr = s};
  if (epoll_ctl(w->epoll, EPOLL_CTL_ADD, s->fd, &ev) != 0) {
    perror("epoll_ctl");
    exit(2);
  }
  s->state = CONNECTING;
  if (connect(s->fd, (struct sockaddr*)&cfg.target, sizeof cfg.target) != 0 && errno != EINPROGRESS) {
    // EADDRNOTAVAIL and the like: counted, and the slot tries again a moment later.
    const char* why = strerror(errno);
    close(s->fd);
    double t = now();
    if (t >= t_start && t <= t_end) {
      w->errors++;
      report_error(why, NULL);
    }
    struct timespec pause = {.tv_sec = 0, .tv_nsec = 1000000};
    nanosleep(&pause, NULL);
    if (!atomic_load(&stop_flag)) start(w, s);
  }
}

// Plain send of cfg.request or the CONNECT line; 1 done, 0 would block, -1 failed.
static int send_plain(struct slot* s, const char* data, size_t len) {
  while (s->sent < len) {
    ssize_t n = send(s->fd, data + s->sent, len - s->sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return 0;
    if (n <= 0) return -1;
    s->sent += (size_t)n;
  }
  return 1;
}

static void note_head(struct slot* s, const char* data, size_t n) {
  size_t room = sizeof s->head - 1 - s->head_len;
  if (n > room) n = room;
  memcpy(s->head + s->head_len, data, n);
  s->head_len += n;
  s->head[s->head_len] = 0;
}

static int answer_ok(const struct slot* s) {
  return s->head_len >= 12 && strncmp(s->head, "HTTP/1.", 7) == 0 && strncmp(s->head + 9, "200", 3) == 0;
}

static const char* ssl_error_text(void) {
  static __thread char buf[256];
  unsigned long e = ERR_get_error();
  if (!e) return "TLS failure";
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Moves a slot on as far as it goes without blocking.
static void step(struct worker* w, struct slot* s) {
  char buf[kReadBuf];
  for (;;) {
    switch (s->state) {
      case CONNECTING: {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == EINPROGRESS || err == EALREADY) return;
        if (err != 0) return finish(w, s, 0, strerror(err));
        // Still in progress is reported as no error with the socket not writable: probe it.
        struct sockaddr_in peer;
        socklen_t plen = sizeof peer;
        if (getpeername(s->fd, (struct sockaddr*)&peer, &plen) != 0) return;
        s->sent = 0;
        s->state = cfg.via_proxy ? SEND_CONNECT : cfg.tls ? HANDSHAKE : SEND_REQUEST;
        if (s->state == HANDSHAKE) goto make_ssl;
        continue;
      }
      case SEND_CONNECT: {
        int r = send_plain(s, cfg.connect_line, cfg.connect_len);
        if (r < 0) return finish(w, s, 0, "send CONNECT failed");
        if (r == 0) return;
        s->state = READ_CONNECT;
        continue;
      }
      case READ_CONNECT: {
        // Peek, then take exactly the answer up to its blank line: none of the TLS stream
        // behind it may be swallowed.
        ssize_t n = recv(s->fd, s->proxy_reply, sizeof s->proxy_reply - 1, MSG_PEEK);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) return finish(w, s, 0, "proxy closed before its CONNECT answer");
        s->proxy_reply[n] = 0;
        char* end = strstr(s->proxy_reply, "\r\n\r\n");
        if (!end) {
          if ((size_t)n == sizeof s->proxy_reply - 1) return finish(w, s, 0, "CONNECT answer too long");
          return;  // the rest of the answer has not arrived yet
        }
        s->proxy_len = (size_t)(end + 4 - s->proxy_reply);
        if (recv(s->fd, buf, s->proxy_len, 0) != (ssize_t)s->proxy_len) {
          return finish(w, s, 0, "CONNECT answer read failed");
        }
        if (s->proxy_len < 12 || strncmp(s->proxy_reply + 9, "200", 3) != 0) {
          return finish(w, s, 0, "CONNECT not answered with 200");
        }
      make_ssl:
        s->ssl = SSL_new(cfg.ctx);
        if (!s->ssl) return finish(w, s, 0, ssl_error_text());
        SSL_set_fd(s->ssl, s->fd);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), cfg.host);
        SSL_set_connect_state(s->ssl);
        s->state = HANDSHAKE;
        continue;
      }
      case HANDSHAKE: {
        int r = SSL_do_handshake(s->ssl);
        if (r != 1) {
          int e = SSL_get_error(s->ssl, r);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
          return finish(w, s, 0, ssl_error_text());
        }
        s->sent = 0;
        s->state = SEND_REQUEST;
        continue;
      }
      case SEND_REQUEST: {
        if (s->ssl) {
          int r = SSL_write(s->ssl, cfg.request, (int)cfg.request_len);
          if (r <= 0) {
            int e = SSL_get_error(s->ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
            return finish(w, s, 0, ssl_error_text());
          }
        } else {
          int r = send_plain(s, cfg.request, cfg.request_len);
          if (r < 0) return finish(w, s, 0, "send request failed");
          if (r == 0) return;
        }
        s->state = READ_ANSWER;
        continue;
      }
      case READ_ANSWER: {
        if (s->ssl) {
          int r = SSL_read(s->ssl, buf, sizeof buf);
          if (r > 0) {
            note_head(s, buf, (size_t)r);
            s->got += (size_t)r;
            continue;
          }
          int e = SSL_get_error(s->ssl, r);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
          if (e == SSL_ERROR_ZERO_RETURN) {
            // The server's close notification: answer it, then close.
            SSL_shutdown(s->ssl);
            return finish(w, s, answer_ok(s), answer_ok(s) ? NULL : s->head);
          }
          // A close without notification after a complete answer still counts.
          ERR_clear_error();
          return finish(w, s, answer_ok(s), answer_ok(s) ? NULL : "TLS stream ended without an answer");
        }
        ssize_t n = recv(s->fd, buf, sizeof buf, 0);
        if (n > 0) {
          note_head(s, buf, (size_t)n);
          s->got += (size_t)n;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n == 0) return finish(w, s, answer_ok(s), answer_ok(s) ? NULL : s->head_len ? s->head : "empty answer");
        return finish(w, s, 0, strerror(errno));
      }
    }
  }
}

static void* run_worker(void* arg) {
  struct worker* w = arg;
  struct epoll_event events[kMaxEvents];
  for (int i = 0; i < w->slots_count; i++) start(w, &w->slots[i]);
  while (!atomic_load(&stop_flag)) {
    int n = epoll_wait(w->epoll, events, kMaxEvents, 50);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      perror("epoll_wait");
      exit(2);
    }
    for (int i = 0; i < n; i++) step(w, events[i].data.ptr);
  }
  return NULL;
}

static int cmp_u32(const void* a, const void* b) {
  uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  const char* service = NULL;
  const char* url = NULL;
  const char* token_env = NULL;
  const char* path = "/v1/ping";
  const char* out_path = NULL;
  cfg.concurrency = 1;
  cfg.threads = 1;
  cfg.seconds = 10;
  cfg.warmup = 1;
  int via_http_proxy = 0;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (strcmp(a, "--via-http-proxy") == 0) {
      via_http_proxy = 1;
      continue;
    }
    const char* v = i + 1 < argc ? argv[i + 1] : NULL;
    if (!v) die("every option but --via-http-proxy takes a value");
    if (strcmp(a, "--service") == 0) service = v;
    else if (strcmp(a, "--url") == 0) url = v;
    else if (strcmp(a, "--token-env") == 0) token_env = v;
    else if (strcmp(a, "--path") == 0) path = v;
    else if (strcmp(a, "-c") == 0) cfg.concurrency = atoi(v);
    else if (strcmp(a, "-d") == 0) cfg.seconds = atof(v);
    else if (strcmp(a, "-w") == 0) cfg.warmup = atof(v);
    else if (strcmp(a, "-t") == 0) cfg.threads = atoi(v);
    else if (strcmp(a, "-o") == 0) out_path = v;
    else die("unknown option");
    i++;
  }
  if (cfg.concurrency < 1 || cfg.threads < 1 || cfg.seconds <= 0) die("bad -c, -t or -d");
  if (cfg.threads > cfg.concurrency) cfg.threads = cfg.concurrency;

  char full_url[1024];
  if (service) {
    char name[128];
    snprintf(name, sizeof name, "%s_BASE_URL", service);
    const char* base = getenv(name);
    if (!base) die("the service's _BASE_URL variable is not set");
    snprintf(full_url, sizeof full_url, "%s%s", base, path);
    static char token_name[128];
    snprintf(token_name, sizeof token_name, "%s_TOKEN", service);
    token_env = token_name;
  } else if (url) {
    snprintf(full_url, sizeof full_url, "%s", url);
  } else {
    die("--service or --url is required");
  }

  char url_path[1024];
  parse_url(full_url, &cfg.tls, cfg.host, sizeof cfg.host, &cfg.port, url_path, sizeof url_path);
  if (!url_path[0]) snprintf(url_path, sizeof url_path, "/");
  const char* token = token_env ? getenv(token_env) : NULL;
  if (token_env && !token) die("the token variable is not set");
  char auth[600] = "";
  if (token) snprintf(auth, sizeof auth, "Authorization: Bearer %s\r\n", token);
  // Through a forward proxy: the target in absolute form, the proxy's credentials from its URL.
  char target[1200];
  snprintf(target, sizeof target, "%s", url_path);
  struct sockaddr_in forward_proxy = {0};
  if (via_http_proxy && !cfg.tls) {
    const char* proxy = getenv("HTTP_PROXY");
    if (!proxy || !*proxy) proxy = getenv("http_proxy");
    if (!proxy || strncmp(proxy, "http://", 7) != 0) die("--via-http-proxy needs HTTP_PROXY=http://...");
    const char* rest = proxy + 7;
    const char* at = strchr(rest, '@');
    if (at) {
      unsigned char encoded[400];
      if ((size_t)(at - rest) > 290) die("proxy credentials too long");
      int n = EVP_EncodeBlock(encoded, (const unsigned char*)rest, (int)(at - rest));
      snprintf(auth + strlen(auth), sizeof auth - strlen(auth), "Proxy-Authorization: Basic %.*s\r\n", n, encoded);
      rest = at + 1;
    }
    char proxy_url[300];
    snprintf(proxy_url, sizeof proxy_url, "http://%s", rest);
    int proxy_tls;
    char proxy_host[64], proxy_path[256];
    unsigned proxy_port;
    parse_url(proxy_url, &proxy_tls, proxy_host, sizeof proxy_host, &proxy_port, proxy_path, sizeof proxy_path);
    forward_proxy = ipv4(proxy_host, proxy_port);
    snprintf(target, sizeof target, "http://%s:%u%s", cfg.host, cfg.port, url_path);
  }
  int len = snprintf(cfg.request, sizeof cfg.request,
                     "GET %s HTTP/1.1\r\nHost: %s:%u\r\nUser-Agent: http_load\r\nAccept: */*\r\n%s"
                     "Connection: close\r\n\r\n",
                     target, cfg.host, cfg.port, auth);
  if (len <= 0 || (size_t)len >= sizeof cfg.request) die("request too long");
  cfg.request_len = (size_t)len;

  cfg.target = forward_proxy.sin_family ? forward_proxy : ipv4(cfg.host, cfg.port);
  if (cfg.tls) {
    const char* proxy = getenv("HTTPS_PROXY");
    if (!proxy || !*proxy) proxy = getenv("https_proxy");
    if (proxy && *proxy) {
      int proxy_tls;
      char proxy_host[64], proxy_path[256];
      unsigned proxy_port;
      parse_url(proxy, &proxy_tls, proxy_host, sizeof proxy_host, &proxy_port, proxy_path, sizeof proxy_path);
      if (proxy_tls) die("only an http:// proxy is supported");
      cfg.target = ipv4(proxy_host, proxy_port);
      cfg.via_proxy = 1;
      cfg.connect_len = (size_t)snprintf(cfg.connect_line, sizeof cfg.connect_line,
                                         "CONNECT %s:%u HTTP/1.1\r\nHost: %s:%u\r\n\r\n", cfg.host, cfg.port,
                                         cfg.host, cfg.port);
    }
    const char* bundle = getenv("SSL_CERT_FILE");
    if (!bundle) die("SSL_CERT_FILE is not set");
    cfg.ctx = SSL_CTX_new(TLS_client_method());
    if (!cfg.ctx || SSL_CTX_load_verify_locations(cfg.ctx, bundle, NULL) != 1) die("cannot load SSL_CERT_FILE");
    SSL_CTX_set_verify(cfg.ctx, SSL_VERIFY_PEER, NULL);
    // Every request is a new client with a full handshake, as separate tool runs would be.
    SSL_CTX_set_session_cache_mode(cfg.ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(cfg.ctx, SSL_OP_NO_TICKET);
  }
  signal(SIGPIPE, SIG_IGN);

  struct worker* workers = calloc((size_t)cfg.threads, sizeof *workers);
  double begin = now();
  t_start = begin + cfg.warmup;
  t_end = t_start + cfg.seconds;
  for (int t = 0; t < cfg.threads; t++) {
    struct worker* w = &workers[t];
    w->slots_count = cfg.concurrency / cfg.threads + (t < cfg.concurrency % cfg.threads);
    w->slots = calloc((size_t)w->slots_count, sizeof *w->slots);
    w->epoll = epoll_create1(EPOLL_CLOEXEC);
    if (w->epoll < 0) die("epoll_create1 failed");
    if (pthread_create(&w->thread, NULL, run_worker, w) != 0) die("pthread_create failed");
  }
  struct timespec pause = {.tv_sec = 0, .tv_nsec = 0};
  double left = t_end - now();
  pause.tv_sec = (time_t)left;
  pause.tv_nsec = (long)((left - (double)pause.tv_sec) * 1e9);
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
  atomic_store(&stop_flag, 1);

  size_t total = 0;
  uint64_t errors = 0, completed = 0;
  for (int t = 0; t < cfg.threads; t++) {
    pthread_join(workers[t].thread, NULL);
    total += workers[t].lat_len;
    errors += workers[t].errors;
    completed += workers[t].completed;
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  double cpu = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
               (double)ru.ru_stime.tv_usec / 1e6;
  uint32_t* all = malloc((total ? total : 1) * sizeof *all);
  size_t at = 0;
  for (int t = 0; t < cfg.threads; t++) {
    memcpy(all + at, workers[t].lat, workers[t].lat_len * sizeof *all);
    at += workers[t].lat_len;
  }
  qsort(all, total, sizeof *all, cmp_u32);
  uint32_t p50 = total ? all[total / 2] : 0;
  uint32_t p99 = total ? all[(size_t)((double)(total - 1) * 0.99)] : 0;
  uint32_t max = total ? all[total - 1] : 0;
  FILE* out = out_path ? fopen(out_path, "w") : stdout;
  if (!out) die("cannot open the -o file");
  fprintf(out,
          "requests=%zu\nseconds=%.3f\nrps=%.1f\np50_us=%u\np99_us=%u\nmax_us=%u\nerrors=%llu\n"
          "all_requests=%llu\ncpu_s=%.3f\n",
          total, cfg.seconds, (double)total / cfg.seconds, p50, p99, max, (unsigned long long)errors,
          (unsigned long long)completed, cpu);
  return fclose(out) == 0 ? 0 : 2;
}
