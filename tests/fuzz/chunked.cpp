// The chunked body decoder, fed the body in pieces whose sizes come from the input. The
// same body fed in one piece must decode to the same outcome.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "proxy/http/http.hpp"

namespace {

namespace http = quorvin::proxy::http;

struct Outcome {
  http::ChunkedDecoder::Status status = http::ChunkedDecoder::Status::NeedMore;
  std::size_t used = 0;  // bytes of the body consumed in all
  std::string body;
  std::string error;
};

Outcome decode(std::string_view body, const std::vector<std::size_t>& pieces) {
  http::ChunkedDecoder decoder;
  Outcome out;
  std::size_t at = 0;
  std::size_t i = 0;
  while (at < body.size()) {
    const std::size_t n = pieces.empty() ? body.size() - at : std::min(pieces[i++ % pieces.size()], body.size() - at);
    std::size_t used = 0;
    out.status = decoder.feed(body.substr(at, n), used);
    QUORVIN_FUZZ_CHECK(used <= n);
    QUORVIN_FUZZ_CHECK(decoder.body().size() <= http::kMaxBodyBytes);
    out.used += used;
    if (out.status == http::ChunkedDecoder::Status::Error) {
      out.error = decoder.error().message();
      return out;
    }
    if (out.status == http::ChunkedDecoder::Status::Done) break;
    // While more is needed, every byte offered is taken.
    QUORVIN_FUZZ_CHECK(used == n);
    at += n;
  }
  if (out.status == http::ChunkedDecoder::Status::Done) {
    // A finished decoder takes nothing more.
    std::size_t used = 1;
    QUORVIN_FUZZ_CHECK(decoder.feed("0\r\n\r\n", used) == http::ChunkedDecoder::Status::Done && used == 0);
  } else {
    (void)decoder.end_of_stream_error().message();
  }
  out.body = decoder.take_body();
  QUORVIN_FUZZ_CHECK(out.body.size() <= out.used);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvin::fuzz::Input in(data, size);
  std::vector<std::size_t> pieces;
  const std::size_t count = in.byte() % 8;
  for (std::size_t i = 0; i < count; ++i) pieces.push_back(1 + in.byte() % 32);
  const std::string_view body = in.rest();

  const Outcome split = decode(body, pieces);
  const Outcome whole = decode(body, {});
  QUORVIN_FUZZ_CHECK(split.status == whole.status);
  QUORVIN_FUZZ_CHECK(split.error == whole.error);
  // How far a failed decoder read depends on where the pieces ended; everything else does not.
  if (whole.status != quorvin::proxy::http::ChunkedDecoder::Status::Error) {
    QUORVIN_FUZZ_CHECK(split.used == whole.used);
    QUORVIN_FUZZ_CHECK(split.body == whole.body);
  }
  return 0;
}
