// Messages handled without knowing their type, and the process-wide registries
// that find a message type by its type URL, for google.protobuf.Any.
//
// `TypedMessage` is a thin adapter over one generated message: its name,
// package and type URL ("type.googleapis.com/com.corvanta.edge.v1.TelemetryRequest"),
// the protobuf encoding (strict decoder on the way in), the JSON form of
// proto/json_form.h and the debug form. `Typed<M>` owns the record; cast back
// with `typed_cast<M>`.
//
// The two registries are lock-free singly linked lists, filled by one static
// constructor before main: the twelve local messages (decoders in schema
// order, JSON readers in reverse), then the well-known types Any, Struct,
// Value, ListValue, FieldMask, Duration, Timestamp and Empty. Lookups compare
// the type URL byte for byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include "base/json_reader.h"
#include "base/one_of.h"
#include "proto/json_form.h"
#include "proto/strict_decoder.h"

namespace corvanta::proto {

inline constexpr std::string_view kTypeUrlPrefix = "type.googleapis.com/";

// "type.googleapis.com/" + the full name.
std::string type_url_of(const google::protobuf::Descriptor* descriptor);

// The identity of a concrete message type: its descriptor.
using TypeId = const void*;

class TypeIdentity {
 public:
  virtual ~TypeIdentity() = default;
  virtual TypeId type_id() const = 0;
};

// A JSON writer reached through an interface: takes the text in pieces.
class JsonTextSink {
 public:
  virtual ~JsonTextSink() = default;
  virtual void write(std::string_view text) = 0;
};

class JsonWritable {
 public:
  virtual ~JsonWritable() = default;
  // The message's object, without "@type".
  virtual JsonWriteResult serialize_json(std::string& out) const = 0;
  // The same text into a sink; nothing reaches it when writing fails.
  JsonWriteResult serialize_json_untyped(JsonTextSink& sink) const {
    std::string out;
    auto r = serialize_json(out);
    if (r) sink.write(out);
    return r;
  }
  // What the JSON form of Any writes under "@type".
  virtual std::string json_type_name() const = 0;
};

class TypedMessage : public TypeIdentity, public JsonWritable {
 public:
  virtual const google::protobuf::Message& message() const = 0;
  virtual google::protobuf::Message& message() = 0;

  // TelemetryRequest { payload: [], sub_topic: "", qos: Some(ExactlyOnce) }
  void format_debug(std::string& sink) const;
  std::string format_debug() const;
  std::size_t encoded_len() const;
  void clear();
  JsonWriteResult serialize_json(std::string& out) const override;
  std::string_view message_name() const;
  std::string_view package_name() const;
  std::string type_url() const;
  // A new message of the same type; this one is left unchanged.
  std::expected<std::unique_ptr<TypedMessage>, DecodeError> new_instance(
      std::vector<std::uint8_t> bytes) const;
  // Exactly `encoded_len` bytes.
  std::vector<std::uint8_t> try_encoded() const;
  std::string json_type_name() const override;

 protected:
  virtual std::unique_ptr<TypedMessage> make_empty() const = 0;
};

template <class M>
class Typed final : public TypedMessage {
 public:
  Typed() = default;
  explicit Typed(M value) : value_(std::move(value)) {}

  static TypeId id() { return M::descriptor(); }
  TypeId type_id() const override { return id(); }
  const google::protobuf::Message& message() const override { return value_; }
  google::protobuf::Message& message() override { return value_; }
  const M& value() const { return value_; }
  M& value() { return value_; }

 protected:
  std::unique_ptr<TypedMessage> make_empty() const override { return std::make_unique<Typed>(); }

 private:
  M value_;
};

template <class M>
M* typed_cast(TypedMessage& t) {
  return t.type_id() == Typed<M>::id() ? &static_cast<Typed<M>&>(t).value() : nullptr;
}

template <class M>
const M* typed_cast(const TypedMessage& t) {
  return t.type_id() == Typed<M>::id() ? &static_cast<const Typed<M>&>(t).value() : nullptr;
}

// The debug form of any message: fields in declaration order, each oneof
// last; absent optionals None, present ones Some(..); enumeration values by
// their short name when declared.
std::string debug_message(const google::protobuf::Message& message);

// ---- Registries ------------------------------------------------------------

using DecodeFn = std::expected<std::unique_ptr<TypedMessage>, DecodeError> (*)(std::string_view);
// Reads the members of one object ("@type" excepted), given as an object.
using JsonReadFn =
    base::json::Result<std::unique_ptr<TypedMessage>> (*)(const base::json::Content& members);

struct DecoderEntry {
  std::string type_url;
  DecodeFn decode = nullptr;
  const DecoderEntry* next = nullptr;
};

struct JsonEntry {
  std::string type_url;
  JsonReadFn read = nullptr;
  const JsonEntry* next = nullptr;
};

template <class Entry>
class TypeUrlRegistry {
 public:
  // Pushes onto the front; entries live for the whole process.
  void push(Entry& entry) {
    const Entry* head = head_.load(std::memory_order_acquire);
    do {
      entry.next = head;
    } while (!head_.compare_exchange_weak(head, &entry, std::memory_order_acq_rel,
                                          std::memory_order_acquire));
  }
  const Entry* head() const { return head_.load(std::memory_order_acquire); }
  // The first entry of exactly this type URL.
  const Entry* find(std::string_view type_url) const {
    for (const Entry* e = head(); e != nullptr; e = e->next)
      if (e->type_url == type_url) return e;
    return nullptr;
  }

 private:
  std::atomic<const Entry*> head_{nullptr};
};

using MessageDecoderRegistry = TypeUrlRegistry<DecoderEntry>;
using MessageJsonRegistry = TypeUrlRegistry<JsonEntry>;

const MessageDecoderRegistry& message_decoder_registry();
const MessageJsonRegistry& message_json_registry();
// The JSON registry as a table sorted by type URL, built at the first call.
const JsonEntry* find_json_reader(std::string_view type_url);

template <class M>
std::expected<std::unique_ptr<TypedMessage>, DecodeError> registry_decode_message(
    std::string_view bytes) {
  auto typed = std::make_unique<Typed<M>>();
  if (auto r = decode_into(typed->value(), bytes); !r) return std::unexpected(std::move(r.error()));
  return typed;
}

template <class M>
base::json::Result<std::unique_ptr<TypedMessage>> registry_deserialize_message_json(
    const base::json::Content& members) {
  auto typed = std::make_unique<Typed<M>>();
  if (auto r = read_json(members, typed->value()); !r) return std::unexpected(std::move(r.error()));
  return typed;
}

// ---- Any -----------------------------------------------------------------------

struct UnknownTypeUrl {
  std::string type_url;

  std::string display() const;
};
std::string debug(const UnknownTypeUrl& e);

// No message type has the Any's type URL, or its bytes do not decode as it.
using UnpackError = base::OneOf<UnknownTypeUrl, DecodeError>;

std::expected<std::unique_ptr<TypedMessage>, UnpackError> unpack_any(
    const google::protobuf::Any& any);

google::protobuf::Any pack_any(const TypedMessage& message);

// {"@type":"type.googleapis.com/..",..members..}; when the Any cannot be
// unpacked, {"@type":"..","value":[..bytes..]}.
JsonWriteResult write_any_json(const google::protobuf::Any& any, std::string& out);

// One object: "@type" anywhere in it picks the reader, the other members go
// to it in their order.
base::json::Result<google::protobuf::Any> read_any_json(base::json::Reader& reader);
base::json::Result<google::protobuf::Any> parse_any_json(std::string_view text);

}  // namespace corvanta::proto
