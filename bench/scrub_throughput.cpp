// The answer scrubber's throughput on bodies of different kinds, fed in 16 KiB reads as the
// reverse path reads them, side by side with copying the same reads (what the path does with
// no credential to look for). Prints MB/s for both and their ratio.
// Usage: quorvin_bench_scrub [MIB_PER_KIND] [ROUNDS]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "proxy/routes/scrub.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace proxy = quorvin::proxy;

// Appends whole copies of unit until the string reaches at least size bytes, then trims, so the
// last copy may be cut short: a 10-byte unit and size 25 give 30 bytes cut to 25.
std::string repeat_to(const std::string& unit, std::size_t size) {
  std::string out;
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

// Times one call to f on the steady clock, so changes to the system clock cannot skew the result.
template <typename F>
double seconds(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // MiB to bytes: the default 16 becomes 16 << 20 = 16777216.
  const std::size_t size = mib << 20;
  const std::string secret = "sk-live/0123456789abcdefABCDEF+xyz";
  struct Kind {
    const char* name;
    std::string body;
  };
  const std::vector<Kind> kinds = {
      {"sse text", repeat_to("data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"The quick brown fox jumps "
                             "over the lazy dog, 42 times.\"}}\n\n", size)},
      {"json escapes", repeat_to("{\"path\":\"C:\\\\tmp\\\\a\\/b\",\"q\":\"a%20b%2Fc\",\"u\":\"\\u00e9\\u4e2d\"},", size)},
      {"base64", repeat_to("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3ODkrLw==", size)},
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
  constexpr std::size_t kRead = 16 * 1024;
  std::printf("scrubber throughput, %zu MiB a kind, reads of %zu bytes, best of %d\n", mib, kRead, rounds);
  for (const auto& kind : kinds) {
    // Both start far above any real time, so the first round always replaces them; later rounds
    // keep only the fastest.
    double best_copy = 1e9, best_scrub = 1e9;
    // Collects every output size so that all the work feeds a printed value (its last digit).
    std::size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
      best_copy = std::min(best_copy, seconds([&] {
        // The baseline makes a substring and a string copy for each 16 KiB read; when the body
        // size is not a multiple of kRead, the last read is shorter.
        for (std::size_t at = 0; at < kind.body.size(); at += kRead) sink += std::string(kind.body.substr(at, kRead)).size();
      }));
      best_scrub = std::min(best_scrub, seconds([&] {
        // Built inside the timed lambda, so building the scrubber and its credential forms counts
        // toward each round.
        proxy::AnswerScrubber s(proxy::Scrubber(proxy::credential_forms(secret, "", "PHANTOM")));
        // The response head goes in first, as on the reverse path, before any body bytes.
        sink += s.feed(head).size();
        for (std::size_t at = 0; at < kind.body.size(); at += kRead) sink += s.feed(std::string_view(kind.body).substr(at, kRead)).size();
        // finish hands back whatever the scrubber still holds after the last read.
        sink += s.finish().size();
      }));
    }
    const double mb = static_cast<double>(size) / 1e6;
    // The ratio is scrub time over copy time: 3.0 means scrubbing took three times as long as
    // copying.
    std::printf("  %-13s copy %8.0f MB/s  scrub %8.0f MB/s  ratio %.1f  (%zu)\n", kind.name, mb / best_copy,
                mb / best_scrub, best_scrub / best_copy, sink % 10);
  }
  return 0;
}
