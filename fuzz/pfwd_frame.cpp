// One port-forwarding frame as the MQTT link hands it over. The input is
// split at its first NUL byte: before it the user properties, one "name=value"
// per line (a repeated name keeps its last value), after it the payload.
#include "pfwd/frame.h"

#include "fuzz/fuzz_support.h"

using namespace corvanta;

namespace {

pfwd::FrameHeaders read_headers(std::string_view text) {
  pfwd::FrameHeaders headers;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos)
      headers[std::string(line)] = "";
    else
      headers[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return headers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::as_text(data, size);
  const auto nul = input.find('\0');
  const auto headers = read_headers(input.substr(0, nul));
  const auto payload = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);
  auto message = pfwd::decode_pfwd_message(headers, payload);
  if (!message) {
    (void)message.error().display();
    return 0;
  }
  (void)pfwd::debug(message->data);
  auto frame = pfwd::encode_pfwd_message(*message);
  pfwd::FrameHeaders again_headers(frame.user_properties.begin(), frame.user_properties.end());
  auto again = pfwd::decode_pfwd_message(again_headers, frame.payload);
  fuzz::require(again.has_value(), "an encoded frame decodes");
  fuzz::require(*again == *message, "decode(encode(frame)) == frame");
  return 0;
}
