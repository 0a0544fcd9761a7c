// The JSON form of the local API messages; what it reads must write and read
// again to the same message.
#include "proto/json_form.h"

#include <memory>

#include "fuzz/fuzz_support.h"
#include "fuzz/local_messages.h"

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [type, text] = fuzz::pick_message(fuzz::as_text(data, size));
  if (!type) return 0;
  std::unique_ptr<google::protobuf::Message> message(type->New());
  auto read = proto::parse_json_message(text, *message);
  if (!read) {
    (void)read.error().display();
    return 0;
  }
  auto written = proto::to_json_text(*message);
  // Writing refuses what has no JSON form (a Timestamp out of range, ...).
  if (!written) return 0;
  std::unique_ptr<google::protobuf::Message> again(type->New());
  fuzz::require(proto::parse_json_message(*written, *again).has_value(), "a written form reads");
  fuzz::require(fuzz::same_message(*message, *again), "read(write(message)) == message");
  return 0;
}
