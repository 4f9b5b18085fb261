/*
 * Tests the readers that pull strings, pointer arrays, socket addresses and message headers out of
 * another process's memory through the MemoryReader interface. Most tests build target memory from
 * byte helpers (text, filled, raw, pointers and the address encoders) and hand it to FakeMemory,
 * which serves disjoint regions and records the address and size of every read. That record lets
 * each test check how much was asked for and where, as well as the result. RecentReads is checked
 * against direct reads of the same memory. The OwnMemory fixture points the real ProcessMemory at
 * this test process, with a guard page, so that real faults are seen as EFAULT.
 */
#include "sandbox/proc_read.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorvin::sandbox {
namespace {

// An arbitrary address where most fake regions start; other regions sit at fixed offsets from it.
constexpr std::uint64_t kBase = 0x7f00'0000'0000;
// The last byte of the address space, used to build reads that would wrap past it to address 0.
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
// The error text the sockaddr and msghdr readers give when a read fails with EFAULT.
constexpr std::string_view kBadAddress = "Bad address (os error 14)";

using Bytes = std::vector<std::byte>;

// Copies every byte the view covers, embedded NULs included; a view made from a plain literal
// would stop at its first NUL, which is why cases pass explicit lengths.
Bytes text(std::string_view s) {
  Bytes out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}

Bytes filled(std::size_t n, char ch) { return text(std::string(n, ch)); }

// Takes the left side by value so that chains such as a + b + c build one buffer left to right.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Copies the object's bytes in native order; network-order fields such as ports are already
// converted by the callers.
template <typename T>
Bytes raw(const T& value) {
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// Lays out each value as one 8-byte word, which is how the tests build argv-style pointer arrays
// ending in 0.
Bytes pointers(std::initializer_list<std::uint64_t> ps) {
  Bytes out;
  for (auto p : ps) out = out + raw(p);
  return out;
}

// A 16-byte sockaddr_in with the port converted by htons, as a process would pass it to connect or
// sendto.
Bytes inet(const char* ip, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sin.sin_addr);
  return raw(sin);
}

// A 28-byte sockaddr_in6, the largest address the tests use.
Bytes inet6(const char* ip, std::uint16_t port) {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &sin6.sin6_addr);
  return raw(sin6);
}

// A 2-byte family, the path and a NUL, with no padding out to sizeof(sockaddr_un), so the mapped
// region ends right after the NUL.
Bytes unix_path(std::string_view path) {
  const std::uint16_t family = AF_UNIX;
  return raw(family) + text(path) + filled(1, '\0');
}

// The x86-64 message header: name pointer, name length, then fields the decoder must ignore
// (filled with noise, including the padding after the length).
Bytes msghdr_bytes(std::uint64_t name, std::uint32_t namelen) {
  // 8 bytes of pointer and 4 of length make 12; everything after them is 0xa5 noise so that a
  // decoder reading any other field gets garbage.
  return raw(name) + raw(namelen) + filled(kMsghdrSize - 12, '\xa5');
}

// The decoded form expected for an IPv4 address; the three flags are given positionally in the
// order loopback, unspecified, DNS exception.
DecodedSockaddr v4_addr(std::uint16_t port, bool loopback, bool unspecified, bool dns) {
  return {.family = AF_INET, .port = port, .is_loopback = loopback, .is_unspecified = unspecified,
          .is_dns_exception = dns};
}

// The decoder reports every unix-socket address as loopback, whatever its kind.
DecodedSockaddr unix_addr(UnixAddrKind kind) { return {.family = AF_UNIX, .unix_kind = kind, .is_loopback = true}; }

// One mapped range of the fake target: its start address and its contents.
struct Region {
  std::uint64_t at;
  Bytes bytes;
};

// Target memory as disjoint mapped regions. A read that starts in a gap fails like
// process_vm_readv does (EFAULT); one that runs past a region's end is short.
class FakeMemory final : public MemoryReader {
 public:
  // One logged call: where it started and how many bytes it asked for, whatever it returned.
  struct Read {
    std::uint64_t address;
    std::size_t size;
  };

  FakeMemory() = default;
  // Maps each region by its start; a later region with the same start replaces an earlier one.
  explicit FakeMemory(const std::vector<Region>& regions) {
    for (const auto& r : regions) map(r.at, r.bytes);
  }

  // Replaces any region that starts at the same address.
  void map(std::uint64_t at, Bytes bytes) { regions_[at] = std::move(bytes); }
  // Reads starting here report 0 bytes, as at the end of a mapping the kernel will not extend.
  void end_at(std::uint64_t at) { ends_.insert(at); }

  // Logs the call before answering, so failed reads are counted too. For regions at kBase (3
  // bytes) and kBase+3, a read of 8 at kBase+1 finds the kBase region at offset 1 and returns 2
  // bytes.
  std::expected<std::size_t, int> read(std::uint64_t address, std::span<std::byte> into) const override {
    reads.push_back({address, into.size()});
    // Checked before the regions, so a marked address reports 0 even when it lies inside a mapped
    // region.
    if (ends_.contains(address)) return 0;
    // upper_bound gives the first region starting after the address; stepping back gives the one
    // starting at or before it.
    auto it = regions_.upper_bound(address);
    // No region starts at or below the address, so it lies in the gap before the first region.
    if (it == regions_.begin()) return std::unexpected(EFAULT);
    --it;
    const auto& [start, bytes] = *it;
    const std::uint64_t offset = address - start;
    // The address lies past the end of the region that precedes it, in a gap.
    if (offset >= bytes.size()) return std::unexpected(EFAULT);
    // A read never crosses into the next region, even an adjacent one, so readers must issue
    // another read to continue.
    const std::size_t n = std::min<std::size_t>(into.size(), bytes.size() - offset);
    std::memcpy(into.data(), bytes.data() + offset, n);
    return n;
  }

  // The biggest size requested by any single read, used to check that readers fetch in bounded
  // pieces.
  [[nodiscard]] std::size_t largest_read() const {
    std::size_t most = 0;
    for (const auto& r : reads) most = std::max(most, r.size);
    return most;
  }

  // Mutable because read is const; tests inspect and count it after each call.
  mutable std::vector<Read> reads;

 private:
  // Keyed by start address so that read can find the containing region with one upper_bound.
  std::map<std::uint64_t, Bytes> regions_;
  std::set<std::uint64_t> ends_;
};

// Shorthand for an expected holding an error message, for readers that fail with text.
template <typename T>
std::expected<T, std::string> fails(std::string_view message) {
  return std::unexpected(std::string(message));
}

// Shorthand for an expected holding an errno value, for readers that fail with an error number.
template <typename T>
std::expected<T, int> fails_with(int err) {
  return std::unexpected(err);
}

// Strings are read as the kernel takes them: the bytes up to the NUL, unchanged; a string
// with no NUL within the limit is the caller's error, unreadable memory is EFAULT.
TEST(ReadString, ReadsTheBytesUpToTheNulOrFailsAsTheKernelWould) {
  // reads is the exact number of read calls expected; ends lists addresses where the fake memory
  // reports 0 bytes.
  struct Case {
    const char* name;
    std::vector<Region> regions;
    std::expected<std::string, int> want;
    std::size_t reads;
    std::uint64_t address = kBase;
    std::vector<std::uint64_t> ends = {};
  };
  // The expected result when the first chunk holds no NUL and the second starts with one.
  const std::string full_chunk(kStringChunk, 'a');
  // In the short-read case the first read returns "abc" and the second continues at kBase+3; with
  // 3 chunks of 'x' and a limit of 2 chunks, two reads find no NUL; the unaligned case needs two
  // reads although its 5 bytes are contiguous, because the first read stops at the page end.
  const Case cases[] = {
      {"plain", {{kBase, text(std::string_view("/bin/sh\0junk", 12))}}, "/bin/sh", 1},
      {"empty", {{kBase, text(std::string_view("\0", 1))}}, "", 1},
      {"NUL first in the second chunk",
       {{kBase, filled(kStringChunk, 'a') + text(std::string_view("\0b", 2))}}, full_chunk, 2},
      {"short read at a region end continues after it",
       {{kBase, text("abc")}, {kBase + 3, text(std::string_view("def\0", 4))}}, "abcdef", 2},
      {"the end of readable memory before a NUL is a fault", {{kBase, text("abc")}}, fails_with<std::string>(EFAULT), 2,
       kBase, {kBase + 3}},
      {"bytes that are not UTF-8 stay as they are", {{kBase, text(std::string_view("a\xff" "b\0", 4))}}, "a\xff" "b", 1},
      {"runs into an unmapped page", {{kBase, filled(kStringChunk, 'a')}}, fails_with<std::string>(EFAULT), 2},
      {"starts unmapped", {}, fails_with<std::string>(EFAULT), 1},
      {"no NUL within the limit", {{kBase, filled(3 * kStringChunk, 'x')}}, fails_with<std::string>(ENAMETOOLONG), 2},
      // Reaching the top of the address space must not continue at address 0.
      {"would wrap the address space",
       {{kTop - 7, text("abcdefgh")}, {0, text(std::string_view("ijk\0", 4))}},
       fails_with<std::string>(EFAULT), 1, kTop - 7},
      {"an unaligned start reads to its page end first",
       {{kBase + kPageSize - 2, text("ab") + text(std::string_view("cd\0", 3))}}, "abcd", 2, kBase + kPageSize - 2},
  };
  for (const auto& c : cases) {
    FakeMemory mem(c.regions);
    for (auto end : c.ends) mem.end_at(end);
    // The limit is two chunks, and the errno for a string with no NUL within it is passed in by
    // the caller.
    EXPECT_EQ(read_string(mem, c.address, 2 * kStringChunk, ENAMETOOLONG), c.want) << c.name;
    EXPECT_EQ(mem.reads.size(), c.reads) << c.name;
    // Every read, however the memory is laid out, asks for at most one chunk.
    EXPECT_LE(mem.largest_read(), kStringChunk) << c.name;
  }
}

TEST(ReadStringArray, TakesEveryArgumentTheKernelWouldAndRefusesWhatItWouldNot) {
  // The strings live well above the pointer array at kBase, so the two never overlap.
  constexpr std::uint64_t kStrings = kBase + 0x100000;
  // "ls" at kStrings, "-l" at kStrings+3, "x" at +0x100, and at +0x1000 kMaxArgStrlen 'y' bytes
  // followed by a NUL.
  const std::vector<Region> strings = {
      {kStrings, text(std::string_view("ls\0-l\0", 6))},
      {kStrings + 0x100, text(std::string_view("x\0", 2))},
      {kStrings + 0x1000, filled(kMaxArgStrlen, 'y') + text(std::string_view("\0", 1))},
  };
  struct Case {
    const char* name;
    Bytes array;
    std::expected<std::vector<std::string>, int> want;
  };
  // 5,000 arguments: the pointer array spans ten pages, the word that matters comes last.
  Bytes many;
  // 4,999 pointers to "x", then one to "-l" and the terminating 0: 5,001 words, 40,008 bytes.
  for (int i = 0; i < 4999; ++i) many = many + raw(kStrings + 0x100);
  many = many + raw(kStrings + 3) + raw(std::uint64_t{0});
  std::vector<std::string> many_want(4999, "x");
  many_want.push_back("-l");
  // In the last two cases the third word is cut short by the end of memory, and 0x1000 lies in no
  // region, so each fails with EFAULT.
  const Case cases[] = {
      {"null-terminated, later entries ignored", pointers({kStrings, kStrings + 3, 0, 0xdead}),
       std::vector<std::string>{"ls", "-l"}},
      {"empty", pointers({0}), std::vector<std::string>{}},
      {"5,000 arguments, all of them", many, many_want},
      {"a string of MAX_ARG_STRLEN bytes is too long", pointers({kStrings + 0x1000, 0}),
       fails_with<std::vector<std::string>>(E2BIG)},
      {"no null pointer before the end of memory", pointers({kStrings, kStrings + 3}) + filled(4, '\x01'),
       fails_with<std::vector<std::string>>(EFAULT)},
      {"one string unreadable fails all", pointers({kStrings, 0x1000, 0}),
       fails_with<std::vector<std::string>>(EFAULT)},
  };
  // Each case maps its pointer array at kBase next to the same strings.
  for (const auto& c : cases) {
    FakeMemory mem(strings);
    mem.map(kBase, c.array);
    EXPECT_EQ(read_string_array(mem, kBase), c.want) << c.name;
  }
  // No array is mapped at kBase, so the first pointer read already faults.
  FakeMemory unmapped(strings);
  EXPECT_EQ(read_string_array(unmapped, kBase), fails_with<std::vector<std::string>>(EFAULT));

  // More pointers than the kernel's total allows: refused once the bound is passed, without
  // reading any string.
  constexpr std::uint64_t kFar = kBase + 0x1000'0000;
  // Every pointer in the array points to this one string, so reading any of them would be seen as
  // a read at kFar.
  FakeMemory endless({{kFar, text(std::string_view("x\0", 2))}});
  Bytes page;
  // One page holding kPageSize / 8 copies of the pointer and no 0 word.
  for (std::size_t i = 0; i < kPageSize / 8; ++i) page = page + raw(kFar);
  // Maps that page repeatedly past kMaxArgBytes, so no terminator exists within the kernel's total
  // bound.
  for (std::uint64_t at = kBase; at < kBase + kMaxArgBytes + kPageSize; at += kPageSize) endless.map(at, page);
  EXPECT_EQ(read_string_array(endless, kBase), fails_with<std::vector<std::string>>(E2BIG));
  // E2BIG is decided from the pointer count alone: no string is read before it.
  EXPECT_TRUE(std::ranges::none_of(endless.reads, [&](const auto& r) { return r.address == kFar; }));
}

TEST(RecentReads, ALaunchReadsItsStringsOnceWithTheSameResult) {
  // The path is argv[0] itself and the arguments follow it, as a C program's own argv lies:
  // one copy for the strings. A string running past what was copied continues with a read.
  constexpr std::uint64_t kStrings = kBase + 0x10000;
  // 11 bytes of "/bin/ls" and "-l", then 'a' bytes to fill exactly one chunk, then "b" and its NUL
  // just past it.
  const Bytes strings = text(std::string_view("/bin/ls\0-l\0", 11)) + filled(kStringChunk - 11, 'a') +
                        text(std::string_view("b\0", 2));
  // The pointers point at "/bin/ls", "-l" and the run of 'a's at kStrings+11.
  FakeMemory mem({{kStrings, strings}, {kBase, pointers({kStrings, kStrings + 8, kStrings + 11, 0})}});
  // Reads through RecentReads reach mem only when the recently read bytes do not cover them.
  const RecentReads recent(mem);
  EXPECT_EQ(read_string(recent, kStrings, kPathMax, ENAMETOOLONG), "/bin/ls");
  const auto argv = read_string_array(recent, kBase);
  ASSERT_TRUE(argv.has_value());
  EXPECT_EQ(*argv, (std::vector<std::string>{"/bin/ls", "-l", std::string(kStringChunk - 11, 'a') + "b"}));
  // The first chunk serves all three strings up to kStrings+kStringChunk; only the tail "b" of the
  // third needs a new read.
  EXPECT_EQ(mem.reads.size(), 3U);  // the path's chunk, the pointers, the rest of the long string

  // Whatever the memory looks like, the answers are those of reading it directly.
  FakeMemory direct({{kBase, text("abc")}, {kBase + 3, text(std::string_view("def\0", 4))}});
  // A full chunk of 'x' with nothing mapped after it, so reading it runs into a gap.
  direct.map(kBase + 0x100, filled(kStringChunk, 'x'));
  const RecentReads through(direct);
  // kBase appears twice so a repeated start is also answered as a direct read would; kBase+0x5000
  // is unmapped.
  for (const std::uint64_t at : {kBase, kBase + 1, kBase + 3, kBase, kBase + 0x100, kBase + 0x200, kBase + 0x5000}) {
    EXPECT_EQ(read_string(through, at, kPathMax, ENAMETOOLONG), read_string(direct, at, kPathMax, ENAMETOOLONG)) << at;
  }
}

// Checks both the decoded result and that exactly one read of the expected size, or none at all,
// was made.
TEST(ReadSockaddr, ReadsAtMostTheLargestAddress) {
  struct Case {
    const char* name;
    Bytes memory;
    std::uint64_t declared;
    std::expected<DecodedSockaddr, std::string> want;
    std::size_t read_size;  // 0: no read at all
    std::uint64_t address = kBase;
  };
  // Family, port and address end at byte 8 of this sockaddr_in, the rest is zero padding.
  const Bytes loopback = inet("127.0.0.1", 8080);
  // Lengths 0 and 1 cannot hold the 2-byte family and fail without reading; 8 covers family, port
  // and the 4-byte address; the wrapping range is refused before any read.
  const Case cases[] = {
      {"declared 0", loopback, 0, fails<DecodedSockaddr>("sockaddr too small to contain sa_family"), 0},
      {"declared 1", loopback, 1, fails<DecodedSockaddr>("sockaddr too small to contain sa_family"), 0},
      {"declared 8 suffices for inet", loopback, 8, v4_addr(8080, true, false, false), 8},
      {"declared 7 is too small for inet", loopback, 7, fails<DecodedSockaddr>("sockaddr_in too small for port + addr"),
       7},
      {"a huge declared length reads 28", inet6("::1", 443), kTop,
       DecodedSockaddr{.family = AF_INET6, .port = 443, .is_loopback = true}, kMaxSockaddrRead},
      {"long unix path reads 28", unix_path(std::string(100, 'p')), 110, unix_addr(UnixAddrKind::Pathname),
       kMaxSockaddrRead},
      {"unix declared 2 is unnamed", unix_path("/s"), 2, unix_addr(UnixAddrKind::Unnamed), 2},
      {"only one byte mapped", filled(1, '\x02'), 16, fails<DecodedSockaddr>("short read for sa_family"), 16},
      {"unmapped", {}, 16, fails<DecodedSockaddr>(kBadAddress), 16, kBase + 0x100000},
      {"range would wrap", loopback, 16, fails<DecodedSockaddr>(kBadAddress), 0, kTop - 10},
  };
  // A fresh memory per case keeps each case's read log separate.
  for (const auto& c : cases) {
    FakeMemory mem({{kBase, c.memory}});
    EXPECT_EQ(read_sockaddr(mem, c.address, c.declared), c.want) << c.name;
    if (c.read_size == 0) {
      EXPECT_TRUE(mem.reads.empty()) << c.name;
    } else {
      ASSERT_EQ(mem.reads.size(), 1U) << c.name;
      EXPECT_EQ(mem.reads[0].size, c.read_size) << c.name;
    }
  }
}

TEST(ReadMsghdrName, FindsTheDestinationOfAMessage) {
  // The name sits one page past the header, in its own region.
  constexpr std::uint64_t kName = kBase + 0x1000;
  struct Case {
    const char* name;
    Bytes header;
    std::expected<std::optional<DecodedSockaddr>, std::string> want;
  };
  using Result = std::optional<DecodedSockaddr>;
  // A well-formed header naming a 16-byte address, cut to 40 bytes in the last case.
  const Bytes named = msghdr_bytes(kName, 16);
  // A null name pointer means no destination even when the length is 1; port 53 marks the DNS
  // exception, and a length of 0xffffffff still reads at most kMaxSockaddrRead.
  const Case cases[] = {
      {"null name", msghdr_bytes(0, 16), Result{}},
      {"name pointer with length 0", msghdr_bytes(kName, 0), Result{}},
      {"null name with length 1", msghdr_bytes(0, 1), Result{}},
      {"length 1", msghdr_bytes(kName, 1), fails<Result>("sockaddr too small to contain sa_family")},
      {"resolver", msghdr_bytes(kName, sizeof(sockaddr_in)), Result{v4_addr(53, false, false, true)}},
      {"huge length still reads 28", msghdr_bytes(kName, 0xffffffff), Result{v4_addr(53, false, false, true)}},
      {"name unmapped", msghdr_bytes(kName + 0x100000, 16), fails<Result>(kBadAddress)},
      {"header cut short", Bytes(named.begin(), named.begin() + 40), fails<Result>("short read for msghdr")},
  };
  for (const auto& c : cases) {
    // The name region holds the resolver address followed by zeros, so reads of up to 80 bytes
    // stay mapped.
    FakeMemory mem({{kBase, c.header}, {kName, inet("1.1.1.1", 53) + filled(64, '\0')}});
    EXPECT_EQ(read_msghdr_name(mem, kBase), c.want) << c.name;
    // The first read is the header, at most kMsghdrSize bytes.
    EXPECT_LE(mem.largest_read(), kMsghdrSize) << c.name;
    // Every later read is the name, capped at the largest address size whatever length the header
    // declares.
    for (std::size_t i = 1; i < mem.reads.size(); ++i) EXPECT_LE(mem.reads[i].size, kMaxSockaddrRead) << c.name;
  }
  // Nothing mapped at all: the header read itself fails.
  FakeMemory unmapped;
  EXPECT_EQ(read_msghdr_name(unmapped, kBase), fails<Result>(kBadAddress));
}

// A sendmmsg vector: each 64-byte entry is a message header followed by its length word.
Bytes mmsg_vector(const std::vector<Bytes>& headers) {
  Bytes out;
  // Each header is padded with 0x5a bytes up to kMmsgStride, standing for the length word and
  // padding the decoder must skip.
  for (const auto& h : headers) out = out + h + filled(kMmsgStride - kMsghdrSize, '\x5a');
  return out;
}

TEST(ReadMmsgNames, ReadsEveryEntryOrNone) {
  constexpr std::uint64_t kNames = kBase + 0x100000;
  // The resolver address and a unix path, both followed by zeros so that capped reads stay mapped.
  const std::vector<Region> names = {
      {kNames, inet("1.1.1.1", 53) + filled(16, '\0')},
      {kNames + 0x100, unix_path("/run/s") + filled(32, '\0')},
  };
  using Names = std::vector<std::optional<DecodedSockaddr>>;
  struct Case {
    const char* name;
    std::vector<Bytes> headers;
    std::uint64_t count;
    std::expected<Names, std::string> want;
    std::size_t header_reads;
  };
  // Reading stops at the first bad entry, so the third header in that case is never read; a count
  // above the vector reads one header past it and faults; a count over kMaxMmsgEntries is refused
  // before any read.
  const Case cases[] = {
      {"empty", {}, 0, Names{}, 0},
      {"mixed",
       {msghdr_bytes(kNames, 16), msghdr_bytes(0, 0), msghdr_bytes(kNames + 0x100, 110)},
       3,
       Names{v4_addr(53, false, false, true), std::nullopt, unix_addr(UnixAddrKind::Pathname)},
       3},
      {"count below the vector length", {msghdr_bytes(0, 0), msghdr_bytes(kNames, 1)}, 1, Names{std::nullopt}, 1},
      {"one bad entry fails all", {msghdr_bytes(0, 0), msghdr_bytes(kNames, 1), msghdr_bytes(0, 0)}, 3,
       fails<Names>("sockaddr too small to contain sa_family"), 2},
      {"vector shorter than its count", {msghdr_bytes(0, 0)}, 2, fails<Names>(kBadAddress), 2},
      {"1025 entries fail before any read", {}, kMaxMmsgEntries + 1, fails<Names>("sendmmsg vector too large"), 0},
      {"a huge count too", {}, kTop, fails<Names>("sendmmsg vector too large"), 0},
  };
  for (const auto& c : cases) {
    FakeMemory mem(names);
    mem.map(kBase, mmsg_vector(c.headers));
    EXPECT_EQ(read_mmsg_names(mem, kBase, c.count), c.want) << c.name;
    // Headers lie at kBase and the names at kNames or above, so reads below kNames are header
    // reads.
    const auto header_reads = std::ranges::count_if(mem.reads, [](const auto& r) { return r.address < kNames; });
    EXPECT_EQ(static_cast<std::size_t>(header_reads), c.header_reads) << c.name;
  }
}

TEST(ReadMmsgNames, ReadsAllOfTheLargestVector) {
  // The largest allowed vector, all entries with a null name, so only headers are read.
  FakeMemory mem({{kBase, mmsg_vector(std::vector<Bytes>(kMaxMmsgEntries, msghdr_bytes(0, 0)))}});
  auto got = read_mmsg_names(mem, kBase, kMaxMmsgEntries);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), kMaxMmsgEntries);
  EXPECT_TRUE(std::ranges::all_of(*got, [](const auto& n) { return !n.has_value(); }));
  ASSERT_EQ(mem.reads.size(), kMaxMmsgEntries);
  // Entries are read in order, one read each, kMmsgStride bytes apart.
  for (std::size_t i = 0; i < mem.reads.size(); ++i) EXPECT_EQ(mem.reads[i].address, kBase + kMmsgStride * i);
}

TEST(ReadMmsgNames, AnEntryAddressThatWrapsFails) {
  // This entry fills exactly the last kMmsgStride bytes of the address space, ending at kTop.
  const std::uint64_t last_entry = kTop - kMmsgStride + 1;
  // A second vector at address 0 means a wrapped second read would succeed, so only the read log
  // shows whether it was attempted.
  FakeMemory mem({{last_entry, mmsg_vector({msghdr_bytes(0, 0)})}, {0, mmsg_vector({msghdr_bytes(0, 0)})}});
  using Names = std::vector<std::optional<DecodedSockaddr>>;
  // One entry ends exactly at the top and is read normally.
  EXPECT_EQ(read_mmsg_names(mem, last_entry, 1), Names{std::nullopt});
  // A second entry would start at address 0, so the count is refused as an overflow.
  EXPECT_EQ(read_mmsg_names(mem, last_entry, 2), fails<Names>("sendmmsg pointer overflow"));
  EXPECT_TRUE(std::ranges::none_of(mem.reads, [](const auto& r) { return r.address < kBase; }));
}

// The real reader, pointed at this test process itself.
class OwnMemory : public ::testing::Test {
 protected:
  // Two pages are mapped together so that the guard is sure to follow the first page directly.
  void SetUp() override {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* p = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    pages_ = static_cast<char*>(p);
    // The second page is a guard: reading it fails.
    ASSERT_EQ(::mprotect(pages_ + page_, page_, PROT_NONE), 0);
  }
  void TearDown() override {
    if (pages_ != nullptr) ::munmap(pages_, 2 * page_);
  }
  // Converts a pointer in this process into the address the reader takes.
  static std::uint64_t addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

  // The real reader, pointed at this process's own pid.
  ProcessMemory mem_{::getpid()};
  std::size_t page_ = 0;
  char* pages_ = nullptr;
};

TEST_F(OwnMemory, ReadsStringsArraysAndAddresses) {
  // The array and the strings it points to live in this process's memory, so the real reader can
  // follow them.
  const char* argv[] = {"/usr/bin/env", "FOO=1", "sh", nullptr};
  EXPECT_EQ(read_string(mem_, addr(argv[0]), kPathMax, ENAMETOOLONG), "/usr/bin/env");
  EXPECT_EQ(read_string_array(mem_, addr(argv)), (std::vector<std::string>{"/usr/bin/env", "FOO=1", "sh"}));

  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(40123);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A sockaddr on the stack, decoded the same way as the fake ones.
  EXPECT_EQ(read_sockaddr(mem_, addr(&sin), sizeof sin), v4_addr(40123, true, false, false));

  // A string ending exactly at the guard page is complete.
  std::memset(pages_, 'a', page_ - 1);
  // page_-1 bytes of 'a' and the NUL fill the first page exactly, with nothing of the string in
  // the guard page.
  pages_[page_ - 1] = '\0';
  // The reader must stop at the NUL without a read that fails in the guard page.
  EXPECT_EQ(read_string(mem_, addr(pages_), kPathMax + 1, ENAMETOOLONG), std::string(page_ - 1, 'a'));
}

TEST_F(OwnMemory, UnreadableMemoryFailsWithTheSystemError) {
  // No NUL in the first page, so reading the string runs into the guard page.
  std::memset(pages_, 'a', page_);
  EXPECT_EQ(read_string(mem_, addr(pages_), kPathMax + 1, ENAMETOOLONG), fails_with<std::string>(EFAULT));

  std::byte buf[16];
  // A direct read that starts in the guard page fails with EFAULT.
  EXPECT_EQ(mem_.read(addr(pages_ + page_), buf), std::unexpected(EFAULT));
  // After unmapping, reading the former first page fails as well.
  ASSERT_EQ(::munmap(pages_, 2 * page_), 0);
  EXPECT_EQ(mem_.read(addr(pages_), buf), std::unexpected(EFAULT));
  // Both pages are already unmapped, so TearDown must not unmap them again.
  pages_ = nullptr;
}

}  // namespace
}  // namespace quorvin::sandbox
