// The JSON form of the local API messages, written and read by one pair of
// functions driven by the message descriptors (any generated message works).
//
// It is not protobuf's canonical JSON mapping:
//   - member names are the schema's field names (`target_devices`), never the
//     lowerCamelCase JSON names of the descriptors;
//   - every member is written, defaults included; an absent optional is null;
//   - 64-bit integers are plain numbers, bytes are arrays of 0-255, enumeration
//     fields hold their raw number;
//   - members come in declaration order, then each oneof as one member named
//     after it (`status`) holding an object keyed by the variant's CamelCase
//     name: "status":{"Ongoing":{"progress":40}};
//   - a Timestamp is "2024-05-01T12:00:01.010Z" (0, 3, 6 or 9 fraction digits),
//     a Struct a plain JSON object.
//
// Reading takes an object (unknown names read and dropped, a repeated name
// refused, required members checked in declaration order) or, for a record
// inside a message, the positional array of all its members. Required are the
// members without presence: scalars, texts, bytes and lists; optional are the
// nested records, proto3 optionals and oneofs.
//
// The well-known types that the type-URL registry holds and that have a JSON
// form of their own (Timestamp, Struct, Value, ListValue) are, as a whole
// message, the record with the one member "value".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>

#include "base/json_reader.h"

namespace corvanta::proto {

// The members of a record, in the order the JSON and debug forms list them:
// the fields outside a oneof in declaration order, then each oneof.
struct RecordMember {
  std::string_view name;
  const google::protobuf::FieldDescriptor* field = nullptr;  // a plain member
  const google::protobuf::OneofDescriptor* oneof = nullptr;  // a oneof
  // Neither: the whole message in the JSON form of its own ("value").
};

struct RecordLayout {
  std::string description;  // "struct SubDevice"
  std::vector<RecordMember> members;
  std::vector<base::json::Field> fields;  // the same, for the record reader
};

RecordLayout record_layout(const google::protobuf::Descriptor* descriptor);

// "Ongoing" for the oneof member `ongoing`, "Status" for the oneof `status`.
std::string camel_case(std::string_view snake);

// One value of a field (`index` < 0: the singular value, else that element),
// handed to `visit` as std::int32_t, std::int64_t, std::uint32_t,
// std::uint64_t, bool, double, float, TextValue, BytesValue, EnumValue or
// const google::protobuf::Message&.
struct TextValue {
  std::string_view text;
};
struct BytesValue {
  std::string_view bytes;
};
struct EnumValue {
  const google::protobuf::EnumDescriptor* type;
  int number;
};

template <class F>
auto visit_value(const google::protobuf::Message& m, const google::protobuf::FieldDescriptor* f,
                 int index, F&& visit) {
  using FD = google::protobuf::FieldDescriptor;
  const auto* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      return visit(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case FD::CPPTYPE_INT64:
      return visit(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FD::CPPTYPE_UINT32:
      return visit(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case FD::CPPTYPE_UINT64:
      return visit(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case FD::CPPTYPE_ENUM:
      return visit(EnumValue{f->enum_type(),
                             rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f)});
    case FD::CPPTYPE_BOOL:
      return visit(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
    case FD::CPPTYPE_DOUBLE:
      return visit(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case FD::CPPTYPE_FLOAT:
      return visit(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case FD::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      if (f->type() == FD::TYPE_BYTES) return visit(BytesValue{s});
      return visit(TextValue{s});
    }
    case FD::CPPTYPE_MESSAGE:
      break;
  }
  return visit(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
}

struct JsonWriteError {
  std::string message;

  std::string display() const { return message; }
};

// JsonWriteError { message: ".." }
std::string debug(const JsonWriteError& e);

using JsonWriteResult = std::expected<void, JsonWriteError>;

// Appends the object of `message`. On failure nothing is appended.
JsonWriteResult write_json(const google::protobuf::Message& message, std::string& out);

// Appends the members of `message`'s object, each one preceded by a comma, for
// an enclosing object that has written its first member already.
JsonWriteResult write_json_members(const google::protobuf::Message& message, std::string& out);

std::expected<std::string, JsonWriteError> to_json_text(const google::protobuf::Message& message);

// Replaces the content of `message` by the record read (object or positional
// form). On failure `message` is left cleared.
base::json::Result<void> read_json(base::json::Reader& reader, google::protobuf::Message& message);
base::json::Result<void> read_json(const base::json::Content& content,
                                   google::protobuf::Message& message);

// One whole document holding the record.
base::json::Result<void> parse_json_message(std::string_view text,
                                            google::protobuf::Message& message);

template <class M>
base::json::Result<M> from_json_text(std::string_view text) {
  M message;
  if (auto r = parse_json_message(text, message); !r) return std::unexpected(std::move(r.error()));
  return message;
}

// "1970-01-01T00:01:01.010Z": UTC, years 0 to 9999; outside that range an
// error.
std::expected<std::string, JsonWriteError> timestamp_text(const google::protobuf::Timestamp& t);

// An RFC 3339 date-time with any UTC offset. Fails with an unpositioned
// invalid-value error.
base::json::Result<google::protobuf::Timestamp> parse_timestamp(std::string_view text);

}  // namespace corvanta::proto
