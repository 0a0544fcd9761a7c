/*
 * Checks protobuf bytes against a message descriptor before libprotobuf parses them, and encodes
 * messages into strings or fixed buffers. A Walker passes over the input once, storing no values,
 * only its position and, on failure, the error trail. decode_into runs that walk first and the
 * generated parser second; if the parser refuses bytes the walk accepted, a Canonicalizer rewrites
 * them for one more attempt. The Canonicalizer has no bounds checks of its own, so it may only be
 * given input that passed the walk with the same descriptor.
 */
#include "proto/strict_decoder.h"

#include <climits>

#include <fmt/format.h>

#include <google/protobuf/descriptor.pb.h>

#include "base/debug.h"
#include "base/utf8.h"

namespace corvanta::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

using Result = std::expected<void, DecodeError>;

// The low three bits of a key. The values also index the table in wire_type_name, so both must
// keep the same order.
enum WireType : int {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// Nested messages and skipped groups allowed below the top-level message.
constexpr int kRecursionBudget = 100;

const char* wire_type_name(int wire_type) {
  static constexpr const char* kNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                           "StartGroup", "EndGroup",     "ThirtyTwoBit"};
  // No range check: key() has refused 6 and 7 before a wire type gets here, and native_wire_type
  // returns enumerators only.
  return kNames[wire_type];
}

// The wire type of one element. For a repeated scalar that is the unpacked form; value() accepts
// the packed form separately.
int native_wire_type(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kSixtyFourBit;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kThirtyTwoBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:  // the integer types, bool and enumerations
      return kVarint;
  }
}

// The field name of a context pair: a oneof member is known by its oneof (a
// proto3 optional field's synthetic oneof does not count).
const std::string& pair_field_name(const FieldDescriptor* field) {
  if (const auto* oneof = field->real_containing_oneof()) return oneof->name();
  return field->name();
}

// The result converts to a std::expected of any value type, so every reader here can return it.
// The trail starts empty and dispatch() fills it on the way out.
std::unexpected<DecodeError> fail(std::string description) {
  return std::unexpected(DecodeError{std::move(description), {}});
}

// One pass over the input. Every value is bounded by the end of the whole
// input, not by the enclosing message: a nested message whose last field runs
// past its declared length is caught when that message ends.
class Walker {
 public:
  explicit Walker(std::string_view bytes) : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  Result top(const Descriptor* descriptor) { return message(descriptor, end_, kRecursionBudget); }

 private:
  struct Key {
    std::uint32_t number;
    int wire_type;
  };

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

  // Seven bits per byte, lowest group first: AC 02 gives 0x2C | (2 << 7) = 300. Padded forms such
  // as 80 00 for zero are accepted.
  std::expected<std::uint64_t, DecodeError> varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ == end_) return fail("invalid varint");
      const auto byte = static_cast<std::uint8_t>(*pos_++);
      // Nine bytes have filled 63 bits, so the tenth may add only bit 63. The test also refuses a
      // tenth byte with the continuation bit set, since that is at least 0x80.
      if (i == 9 && byte > 1) return fail("invalid varint");
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) return value;
    }
    return fail("invalid varint");  // not reached: the 10th byte ends or fails
  }

  // Splits a key into field number and wire type: 0x12 is number 2, wire type 2. The 32-bit limit
  // is tested on the full value, before the cast below could cut it, and keeps numbers at
  // 536870911 or less, which fits the int that FindFieldByNumber takes.
  std::expected<Key, DecodeError> key() {
    auto raw = varint();
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (*raw > 0xFFFFFFFFu) return fail(fmt::format("invalid key value: {}", *raw));
    const int wire_type = static_cast<int>(*raw & 7);
    if (wire_type > kThirtyTwoBit)
      return fail(fmt::format("invalid wire type value: {}", wire_type));
    const auto number = static_cast<std::uint32_t>(*raw) >> 3;
    if (number == 0) return fail("invalid tag value: 0");
    return Key{number, wire_type};
  }

  Result advance(std::uint64_t n) {
    // Compared with the bytes left rather than by computing pos_ + n, which could point past the
    // buffer for a huge n.
    if (n > remaining()) return fail("buffer underflow");
    pos_ += n;
    return {};
  }

  // A length prefix and the bytes it covers.
  std::expected<std::string_view, DecodeError> delimited() {
    auto len = varint();
    if (!len) return std::unexpected(std::move(len.error()));
    if (*len > remaining()) return fail("buffer underflow");
    // The view points into the input; nothing is copied.
    std::string_view bytes(pos_, *len);
    pos_ += *len;
    return bytes;
  }

  // The fields of one message, up to `limit`.
  Result message(const Descriptor* descriptor, const char* limit, int budget) {
    while (pos_ < limit) {
      auto k = key();
      if (!k) return std::unexpected(std::move(k.error()));
      if (auto r = dispatch(descriptor, *k, budget); !r) return r;
    }
    // The loop stops at or beyond the limit. With a declared length of 3 and a fixed32 field
    // inside (1 key byte and 4 value bytes), pos_ ends 2 bytes too far and the message is refused.
    if (pos_ != limit) return fail("delimited length exceeded");
    return {};
  }

  // The fields of a group-encoded message, up to its end-group key.
  Result group(const Descriptor* descriptor, std::uint32_t number, int budget) {
    // A group has no length, so only its end-group key or an error ends the loop. Input that runs
    // out first surfaces as "invalid varint" from key().
    for (;;) {
      auto k = key();
      if (!k) return std::unexpected(std::move(k.error()));
      if (k->wire_type == kEndGroup) {
        if (k->number != number) return fail("unexpected end group tag");
        return {};
      }
      if (auto r = dispatch(descriptor, *k, budget); !r) return r;
    }
  }

  Result dispatch(const Descriptor* descriptor, Key k, int budget) {
    const FieldDescriptor* field = descriptor->FindFieldByNumber(static_cast<int>(k.number));
    // Unknown fields are still checked for well-formed framing, but their failures get no pair at
    // this level.
    if (field == nullptr) return skip(k, budget);
    Result r = value(field, k.wire_type, budget);
    // A map entry is part of its map field, which names the failure.
    if (!r && !descriptor->options().map_entry()) {
      // Each enclosing dispatch() appends its own pair as the error returns, which gives the
      // innermost-first order.
      r.error().stack.emplace_back(descriptor->name(), pair_field_name(field));
    }
    return r;
  }

  Result value(const FieldDescriptor* field, int wire_type, int budget) {
    const int expected = native_wire_type(field);
    if (wire_type != expected) {
      // A repeated scalar is accepted packed or unpacked, whichever way the schema declares it, so
      // only non-packable fields fail here on a length-delimited key.
      if (wire_type == kLengthDelimited && field->is_packable()) return packed(expected);
      return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(wire_type),
                              wire_type_name(expected)));
    }
    switch (field->type()) {
      case FieldDescriptor::TYPE_STRING: {
        auto bytes = delimited();
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        if (!base::is_valid_utf8(*bytes)) {
          return fail("invalid string value: data is not UTF-8 encoded");
        }
        return {};
      }
      case FieldDescriptor::TYPE_BYTES: {
        auto bytes = delimited();
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return {};
      }
      case FieldDescriptor::TYPE_MESSAGE: {
        // The top level starts with 100, so the 100th nested level runs with 0 left and the 101st
        // is refused. Messages and groups draw on the same budget.
        if (budget == 0) return fail("recursion limit reached");
        auto len = varint();
        if (!len) return std::unexpected(std::move(len.error()));
        // Must come before pos_ + *len is formed, so that the limit handed down lies within the
        // input.
        if (*len > remaining()) return fail("buffer underflow");
        return message(field->message_type(), pos_ + *len, budget - 1);
      }
      case FieldDescriptor::TYPE_GROUP:
        if (budget == 0) return fail("recursion limit reached");
        return group(field->message_type(), static_cast<std::uint32_t>(field->number()),
                     budget - 1);
      default:
        return scalar(wire_type);
    }
  }

  // Moves past one value without looking at its range: a varint for a 32-bit or bool field may
  // carry 64 bits.
  Result scalar(int wire_type) {
    switch (wire_type) {
      case kVarint: {
        auto v = varint();
        if (!v) return std::unexpected(std::move(v.error()));
        return {};
      }
      case kSixtyFourBit:
        return advance(8);
      default:
        return advance(4);
    }
  }

  // A packed repeated scalar: one length prefix around its elements.
  Result packed(int element_wire_type) {
    auto len = varint();
    if (!len) return std::unexpected(std::move(len.error()));
    if (*len > remaining()) return fail("buffer underflow");
    const char* limit = pos_ + *len;
    while (pos_ < limit) {
      if (auto r = scalar(element_wire_type); !r) return r;
    }
    // A last element that crosses the declared end is refused, like a nested message's last field.
    // A length of 0 is a valid empty list.
    if (pos_ != limit) return fail("delimited length exceeded");
    return {};
  }

  // Passes over a field the descriptor doesn't know, with the same framing checks as a known one.
  // String content is not checked, since its type is unknown.
  Result skip(Key k, int budget) {
    switch (k.wire_type) {
      case kVarint:
      case kSixtyFourBit:
      case kThirtyTwoBit:
        return scalar(k.wire_type);
      case kLengthDelimited: {
        auto bytes = delimited();
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return {};
      }
      case kStartGroup:
        if (budget == 0) return fail("recursion limit reached");
        for (;;) {
          auto inner = key();
          if (!inner) return std::unexpected(std::move(inner.error()));
          if (inner->wire_type == kEndGroup) {
            if (inner->number != k.number) return fail("unexpected end group tag");
            return {};
          }
          // Only nested groups use up the budget; the other wire types ignore it.
          if (auto r = skip(*inner, budget - 1); !r) return r;
        }
      default:  // an end-group key outside its group
        return fail("unexpected end group tag");
    }
  }

  const char* pos_;
  const char* const end_;
};

// Re-encodes input that passed the walk with minimal keys and lengths and
// without unknown fields. libprotobuf refuses keys and lengths written with
// more than five varint bytes, which are valid protobuf all the same.
class Canonicalizer {
 public:
  explicit Canonicalizer(std::string_view bytes)
      : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::string top(const Descriptor* descriptor) {
    std::string out;
    fields(descriptor, end_, false, out);
    return out;
  }

 private:
  // Relies on the walk for the end of input and the ten-byte limit; unchecked bytes could run it
  // past the buffer.
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int i = 0;; ++i) {
      const auto byte = static_cast<std::uint8_t>(*pos_++);
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) return value;
    }
  }

  // Writes the shortest form: 300 becomes AC 02, and 0 becomes a single zero byte.
  static void put_varint(std::uint64_t value, std::string& out) {
    while (value >= 0x80) {
      out.push_back(static_cast<char>((value & 0x7F) | 0x80));
      value >>= 7;
    }
    out.push_back(static_cast<char>(value));
  }

  static void put_key(std::uint32_t number, int wire_type, std::string& out) {
    put_varint((static_cast<std::uint64_t>(number) << 3) | static_cast<unsigned>(wire_type), out);
  }

  // Up to `limit`, or up to the end-group key when `in_group`.
  void fields(const Descriptor* descriptor, const char* limit, bool in_group, std::string& out) {
    while (in_group || pos_ < limit) {
      const std::uint64_t key = varint();
      const int wire_type = static_cast<int>(key & 7);
      const auto number = static_cast<std::uint32_t>(key) >> 3;
      if (wire_type == kEndGroup) return;  // the walk checked that it closes this group
      const FieldDescriptor* field = descriptor->FindFieldByNumber(static_cast<int>(number));
      if (field == nullptr) {
        skip(wire_type);
        continue;
      }
      put_key(number, wire_type, out);
      switch (wire_type) {
        case kVarint: {
          // The value bytes are copied as they stand, padding included; only keys and lengths are
          // rewritten.
          const char* start = pos_;
          varint();
          out.append(start, pos_);
          break;
        }
        case kSixtyFourBit:
        case kThirtyTwoBit: {
          const std::size_t n = wire_type == kSixtyFourBit ? 8 : 4;
          out.append(pos_, n);
          pos_ += n;
          break;
        }
        case kLengthDelimited: {
          const std::uint64_t len = varint();
          if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
            // Built apart because the length prefix comes first and the rewritten content may be
            // shorter than the original: padded keys shrink and unknown fields vanish.
            std::string inner;
            fields(field->message_type(), pos_ + len, false, inner);
            put_varint(inner.size(), out);
            out += inner;
          } else {
            // Strings, bytes and packed scalars keep their content, so the length stays the same
            // and only its encoding may shrink.
            put_varint(len, out);
            out.append(pos_, len);
            pos_ += len;
          }
          break;
        }
        default:  // a group-encoded field
          // No limit applies inside a group. The call returns after reading the end-group key
          // without writing it, so it is written here.
          fields(field->message_type(), nullptr, true, out);
          put_key(number, kEndGroup, out);
          break;
      }
    }
  }

  void skip(int wire_type) {
    switch (wire_type) {
      case kVarint:
        varint();
        break;
      case kSixtyFourBit:
        pos_ += 8;
        break;
      case kThirtyTwoBit:
        pos_ += 4;
        break;
      case kLengthDelimited:
        // The right side is evaluated first (C++17 rule), so the length is added to pos_ after
        // varint() has moved it past the prefix.
        pos_ += varint();
        break;
      default:  // a group: up to its end-group key
        for (;;) {
          const int inner = static_cast<int>(varint() & 7);
          // The number needs no comparison, as the walk has matched each end-group key to its
          // group.
          if (inner == kEndGroup) break;
          skip(inner);
        }
        break;
    }
  }

  const char* pos_;
  const char* const end_;
};

}  // namespace

// With an empty trail, as for a bad key at the top level, the description follows the prefix
// directly.
std::string DecodeError::display() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : stack) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description;
  return out;
}

std::string debug(const DecodeError& e) {
  std::vector<std::string> pairs;
  pairs.reserve(e.stack.size());
  for (const auto& [message, field] : e.stack) {
    pairs.push_back("(" + base::debug_quote(message) + ", " + base::debug_quote(field) + ")");
  }
  return base::DebugStruct("DecodeError")
      .field("description", base::debug_quote(e.description))
      .field("stack", base::debug_list(pairs))
      .finish();
}

std::expected<void, DecodeError> check_wire(const google::protobuf::Descriptor* descriptor,
                                            std::string_view bytes) {
  return Walker(bytes).top(descriptor);
}

std::expected<void, DecodeError> decode_into(google::protobuf::Message& message,
                                             std::string_view bytes) {
  // Cleared before the walk, so the early returns below leave no old content behind.
  message.Clear();
  if (auto r = check_wire(message.GetDescriptor(), bytes); !r) return r;
  // libprotobuf takes an int size; the transports bound messages far below it.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return fail("buffer underflow");
  // The partial variant does not fail on missing proto2 required fields, which the walk doesn't
  // check either.
  if (!message.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    // Padded keys or lengths; anything else that passed the walk parses.
    const std::string canonical = Canonicalizer(bytes).top(message.GetDescriptor());
    if (!message.ParsePartialFromString(canonical)) {
      // A failed parse can leave some fields set.
      message.Clear();
      return fail("invalid varint");
    }
  }
  message.DiscardUnknownFields();
  return {};
}

void encode_append(const google::protobuf::MessageLite& message, std::string& out) {
  message.AppendPartialToString(&out);
}

std::string EncodeError::display() const {
  return fmt::format(
      "failed to encode Protobuf message; insufficient buffer capacity (required: {}, remaining: "
      "{})",
      required, remaining);
}

std::string debug(const EncodeError& e) {
  return base::DebugStruct("EncodeError")
      .field("required", base::debug(static_cast<std::uint64_t>(e.required)))
      .field("remaining", base::debug(static_cast<std::uint64_t>(e.remaining)))
      .finish();
}

std::expected<std::size_t, EncodeError> encode_to(const google::protobuf::MessageLite& message,
                                                  std::span<std::uint8_t> out) {
  // ByteSizeLong also caches the sizes of nested messages, which the serializer below reads back.
  // The message must not change between the two calls.
  const std::size_t required = message.ByteSizeLong();
  // Tested before anything is written, so a refused buffer keeps its content.
  if (required > out.size() || required > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(EncodeError{required, out.size()});
  }
  message.SerializeWithCachedSizesToArray(out.data());
  return required;
}

}  // namespace corvanta::proto
