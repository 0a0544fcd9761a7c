// The positioned JSON reader on any document, as a JSON value and kept as
// read content.
#include "base/json_reader.h"

#include "fuzz/fuzz_support.h"

using namespace corvanta;
namespace json = base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto value = json::parse_json(text);
  if (!value) (void)value.error().display();

  auto content = json::parse(text, [](json::Reader& r) { return r.read_content(); });
  fuzz::require(content.has_value() == value.has_value(),
                "a value and its kept content read alike");
  if (content) {
    (void)json::describe(*content);
    fuzz::require(json::to_json(*content) == *value, "kept content is the same value");
  }
  return 0;
}
