// The bounded readers of a target's memory (strings, pointer arrays, socket addresses,
// message headers and message vectors) over a memory image taken from the input. The
// reader returns short reads, fails, or claims more than it copied, as the input says.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "common/text.hpp"
#include "fuzz_input.hpp"
#include "sandbox/captured_call.hpp"
#include "sandbox/proc_read.hpp"

namespace {

namespace sandbox = quorvin::sandbox;

// Where the image is mapped; small so that pointers into it are easy to find.
constexpr std::uint64_t kBase = 0x1000;

class ImageReader final : public sandbox::MemoryReader {
 public:
  ImageReader(std::string_view image, std::uint8_t mode) : image_(image), mode_(mode) {}

  std::expected<std::size_t, int> read(std::uint64_t address, std::span<std::byte> into) const override {
    ++calls_;
    QUORVIN_FUZZ_CHECK(calls_ < 100'000);
    if (address < kBase || address - kBase > image_.size()) return std::unexpected(EFAULT);
    const std::size_t offset = static_cast<std::size_t>(address - kBase);
    std::size_t n = std::min(into.size(), image_.size() - offset);
    // Short reads: at most `mode & 0x1f` bytes at a time, when that is not 0.
    if ((mode_ & 0x1f) != 0) n = std::min<std::size_t>(n, mode_ & 0x1f);
    std::memcpy(into.data(), image_.data() + offset, n);
    // A misbehaving reader that claims to have read more than it was given.
    if ((mode_ & 0x20) != 0) return into.size() + 7;
    return n;
  }

 private:
  std::string_view image_;
  std::uint8_t mode_;
  mutable std::size_t calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvin::fuzz::Input in(data, size);
  const std::uint8_t op = in.byte();
  const std::uint8_t mode = in.byte();
  const auto address = kBase + in.number<std::uint16_t>();
  const auto arg = in.number<std::uint16_t>();
  const ImageReader reader(in.rest(), mode);

  switch (op % 8) {
    case 0: {
      const auto s = sandbox::read_string(reader, address, sandbox::kPathMax, ENAMETOOLONG);
      if (s) {
        QUORVIN_FUZZ_CHECK(s->size() < sandbox::kPathMax);
        QUORVIN_FUZZ_CHECK(s->find('\0') == std::string::npos);
      }
      break;
    }
    case 1: {
      const auto strings = sandbox::read_string_array(reader, address);
      if (strings) {
        std::size_t total = 0;
        for (const auto& s : *strings) {
          QUORVIN_FUZZ_CHECK(s.size() < sandbox::kMaxArgStrlen && s.find('\0') == std::string::npos);
          total += s.size() + 1 + 8;
        }
        QUORVIN_FUZZ_CHECK(total <= sandbox::kMaxArgBytes);
      }
      break;
    }
    case 2: (void)sandbox::read_sockaddr(reader, address, arg); break;
    case 3: (void)sandbox::read_msghdr_name(reader, address); break;
    case 4: {
      // Counts past the limit are refused before anything is read.
      const std::uint64_t count = (mode & 0x40) != 0 ? std::uint64_t{arg} << 20 : arg % 64;
      const auto names = sandbox::read_mmsg_names(reader, address, count);
      if (names) QUORVIN_FUZZ_CHECK(names->size() == count);
      if (count > sandbox::kMaxMmsgEntries) QUORVIN_FUZZ_CHECK(!names);
      break;
    }
    // The copies the supervisor sends from: bounded, and the address judged is the one kept.
    case 5: {
      const auto captured = sandbox::capture_address(reader, address, arg);
      if (captured) QUORVIN_FUZZ_CHECK(captured->bytes.size() <= sandbox::kMaxCapturedAddress);
      break;
    }
    case 6: {
      const auto message = sandbox::capture_msghdr(reader, address);
      if (message) {
        QUORVIN_FUZZ_CHECK(message->data.size() <= sandbox::kMaxCapturedData);
        QUORVIN_FUZZ_CHECK(message->data.size() <= message->data_len);
        QUORVIN_FUZZ_CHECK(message->control.size() <= sandbox::kMaxCapturedControl);
        if (message->name) QUORVIN_FUZZ_CHECK(message->name->bytes.size() <= sandbox::kMaxCapturedAddress);
      }
      break;
    }
    case 7: {
      const auto copied = sandbox::capture_data(reader, address, std::uint64_t{arg} << (mode & 0x0f));
      if (copied) QUORVIN_FUZZ_CHECK(copied->size() <= sandbox::kMaxCapturedData);
      break;
    }
  }
  // The address space ends somewhere: a read that would wrap fails.
  QUORVIN_FUZZ_CHECK(!sandbox::read_msghdr_name(reader, ~std::uint64_t{0} - 8));
  return 0;
}
