// Strict protobuf decoding and the encoding helpers of our messages.
//
// libprotobuf's parsers are lenient where our peers need exact answers: a
// known field sent with another wire type silently becomes an unknown field,
// and failures carry no text. So every incoming message is first walked here,
// driven only by its Descriptor (any message works: the local API, the cloud
// actions, the port-forwarding frames), and refused with a `DecodeError`
// naming the first fault and the (message, field) trail down to it. Only
// bytes that pass are handed to the generated parser, whose merge rules are
// the protobuf ones: last scalar wins, repeated fields append, a singular
// message merges, a oneof member merges into the same member and replaces
// another. Unknown fields are dropped after parsing.
//
// Checks, in the order met while reading:
//   "invalid varint"                  no end within the input, past 10 bytes,
//                                     or a 10th byte above 1
//   "invalid key value: {key}"        key above 4294967295
//   "invalid wire type value: {wt}"   wire type 6 or 7
//   "invalid tag value: 0"
//   "invalid wire type: {got} (expected {want})"   known field, other wire type
//   "buffer underflow"                a length or fixed-width value needs more
//                                     bytes than the input has left
//   "delimited length exceeded"       a nested message's fields end past the
//                                     length its prefix declared
//   "recursion limit reached"         a nested message or skipped group with no
//                                     budget left (100 levels below the top)
//   "unexpected end group tag"
//   "invalid string value: data is not UTF-8 encoded"
//
// A failure in the value of a known field gets the pair (bare message name,
// field name; the oneof's name for oneof members) appended as it travels
// outwards, innermost first. Map entries add no pair of their own: the map
// field does ("Struct", "fields").
//
// The generated code comes with corvanta_proto, by the bare file names:
//   #include "telemetry.pb.h"        // com::corvanta::edge::v1::TelemetryRequest
//   #include "telemetry.grpc.pb.h"   // com::corvanta::edge::v1::Telemetry service base
//                                    (corvanta_proto_grpc)
//   #include "cloud_actions.pb.h"    // com::corvanta::actions::v1::ActionRequest
// (qos, actions, configuration, provisioning, states, telemetry, update, cloud_actions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace corvanta::proto {

struct DecodeError {
  std::string description;
  // (message, field), innermost first.
  std::vector<std::pair<std::string, std::string>> stack;

  // "failed to decode Protobuf message: SubDevice.serial_number:
  // StateJsonData.sub_devices: invalid string value: data is not UTF-8 encoded"
  std::string display() const;
};

// DecodeError { description: "...", stack: [("SubDevice", "serial_number")] }
std::string debug(const DecodeError& e);

// Walks `bytes` as an encoding of `descriptor` and applies every check above.
std::expected<void, DecodeError> check_wire(const google::protobuf::Descriptor* descriptor,
                                            std::string_view bytes);

// Checks `bytes`, then replaces the content of `message` by their decoding,
// without unknown fields. On failure `message` is left cleared.
std::expected<void, DecodeError> decode_into(google::protobuf::Message& message,
                                             std::string_view bytes);

template <class M>
std::expected<M, DecodeError> decode(std::string_view bytes) {
  M message;
  if (auto r = decode_into(message, bytes); !r) return std::unexpected(std::move(r.error()));
  return message;
}

// Encoding: fields in ascending number, defaults omitted, a present proto3
// optional written even when 0, a present empty nested message as key and
// length 0. It cannot fail.
inline std::size_t encoded_len(const google::protobuf::MessageLite& message) {
  return message.ByteSizeLong();
}

// Appends the encoding to `out`.
void encode_append(const google::protobuf::MessageLite& message, std::string& out);

template <class M>
std::string encode(const M& message) {
  std::string out;
  encode_append(message, out);
  return out;
}

// Encoding into a buffer of fixed capacity: refused, with nothing written,
// when it does not fit.
struct EncodeError {
  std::size_t required = 0;
  std::size_t remaining = 0;

  std::string display() const;
};
std::string debug(const EncodeError& e);

// Writes at the start of `out`; gives the number of bytes written.
std::expected<std::size_t, EncodeError> encode_to(const google::protobuf::MessageLite& message,
                                                  std::span<std::uint8_t> out);

}  // namespace corvanta::proto
