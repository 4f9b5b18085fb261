// The JSON reader: bounded in depth and size, positions within the text.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "fuzz_input.hpp"

namespace {

namespace json = quorvin::common::json;

// Walks the document without recursion, checking offsets, strings and keys.
void walk(const json::Value& root, std::string_view text) {
  // Pops from the back, so values are visited depth first. The pointers stay valid because the
  // document is not changed while the walk runs.
  std::vector<const json::Value*> todo{&root};
  while (!todo.empty()) {
    const json::Value* v = todo.back();
    todo.pop_back();
    // Checked first, so the text[v->offset] reads below stay in bounds.
    QUORVIN_FUZZ_CHECK(v->offset < text.size());
    (void)json::describe(*v);
    if (const auto* s = v->get<std::string>()) {
      QUORVIN_FUZZ_CHECK(text[v->offset] == '"');
      (void)s;
    } else if (const auto* a = v->get<json::Array>()) {
      QUORVIN_FUZZ_CHECK(text[v->offset] == '[');
      for (const auto& item : *a) todo.push_back(&item);
    } else if (const auto* o = v->get<json::Object>()) {
      QUORVIN_FUZZ_CHECK(text[v->offset] == '{');
      for (std::size_t i = 0; i < o->size(); ++i) {
        const auto& m = (*o)[i];
        QUORVIN_FUZZ_CHECK(m.key_offset < text.size() && text[m.key_offset] == '"');
        // Compares each key with every earlier key in the same object, so a parsed object never
        // holds a key twice. The cost grows with the square of the member count.
        for (std::size_t j = 0; j < i; ++j) QUORVIN_FUZZ_CHECK((*o)[j].key != m.key);
        todo.push_back(&m.value);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvin::fuzz::Input in(data, size);
  json::Limits limits;
  // The low bit of the first byte turns on tight limits. For example, bytes 0x01, 0x0A, 0x41 give
  // max_depth 1 + 10 % 8 = 3 and max_values 1 + 65 % 64 = 2. Input that runs out gives 1 and 1,
  // because byte() returns 0.
  if ((in.byte() & 1) != 0) {
    limits.max_depth = 1 + in.byte() % 8;
    limits.max_values = 1 + in.byte() % 64;
  }
  const std::string_view text = in.rest();
  const auto doc = json::parse(text, limits);
  if (!doc) {
    // The error offset may equal the text size, which is an error at the end of input.
    QUORVIN_FUZZ_CHECK(doc.error().offset <= text.size());
    const auto at = json::position_of(text, doc.error().offset);
    // The line and column reported must match those recomputed from the offset alone.
    QUORVIN_FUZZ_CHECK(at.line == doc.error().line && at.column == doc.error().column);
    QUORVIN_FUZZ_CHECK(!doc.error().message().empty());
    return 0;
  }
  walk(*doc, text);
  return 0;
}
