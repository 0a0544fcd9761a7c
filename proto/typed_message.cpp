/*
 * Gives generated messages a form usable without knowing their type at compile time: debug text,
 * type URLs, and conversion to and from Any in binary and JSON. At program start a static object
 * fills two process-wide lists, one of binary decoders and one of JSON readers, with an entry for
 * each listed message type. unpack_any searches the first by type URL; read_any_json searches a
 * sorted table built from the second, then packs the message it gets. Registration and packing
 * both take their URLs from type_url_of, which keeps the keys equal.
 */
#include "proto/typed_message.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include "actions.pb.h"
#include "base/debug.h"
#include "base/json_writer.h"
#include "configuration.pb.h"
#include "proto/enums.h"
#include "provisioning.pb.h"
#include "states.pb.h"
#include "telemetry.pb.h"
#include "update.pb.h"

namespace corvanta::proto {

namespace {

namespace pb = google::protobuf;
namespace json = base::json;
namespace v1 = com::corvanta::edge::v1;
using pb::FieldDescriptor;

constexpr std::string_view kTypeMember = "@type";
constexpr std::string_view kValueMember = "value";
constexpr std::string_view kAnyExpected = "struct Any";

// ---- Debug form ------------------------------------------------------------------

std::string enum_debug(const pb::EnumDescriptor* e, int raw) {
  std::optional<std::string_view> short_name;
  if (e == v1::Qos_descriptor()) {
    short_name = qos_short_name(raw);
  } else if (e == v1::FirmwareUpdateResponse::ErrorStatus::Code_descriptor()) {
    short_name = code_short_name(raw);
  } else if (const auto* value = e->FindValueByNumber(raw)) {
    std::string lower = value->name();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return camel_case(lower);
  }
  if (short_name) return std::string(*short_name);
  return std::to_string(raw);
}

// `index` < 0 for a singular field.
std::string debug_value(const pb::Message& m, const FieldDescriptor* f, int index) {
  return visit_value(m, f, index, [](const auto& v) -> std::string {
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<V, pb::Message>) {
      return debug_message(v);
    } else if constexpr (std::is_same_v<V, TextValue>) {
      return base::debug_quote(v.text);
    } else if constexpr (std::is_same_v<V, BytesValue>) {
      return base::debug_bytes(v.bytes);
    } else if constexpr (std::is_same_v<V, EnumValue>) {
      return enum_debug(v.type, v.number);
    } else if constexpr (std::is_same_v<V, bool>) {
      // bool is an unsigned type to the type traits, so without this branch it would be printed by
      // the integer one at the end.
      return base::debug(v);
    } else if constexpr (std::is_floating_point_v<V>) {
      // std::is_signed_v holds for floating-point types too, so this test must stand before the
      // signed one or fractions would be cut off.
      return base::debug(static_cast<double>(v));
    } else if constexpr (std::is_signed_v<V>) {
      return base::debug(static_cast<std::int64_t>(v));
    } else {
      return base::debug(static_cast<std::uint64_t>(v));
    }
  });
}

std::string debug_field(const pb::Message& m, const FieldDescriptor* f) {
  const auto* r = m.GetReflection();
  // Maps come first because a map field also counts as repeated and would otherwise be listed as
  // entry messages. Entries appear in the order reflection gives them, without sorting.
  if (f->is_map()) {
    std::string out = "{";
    for (int i = 0; i < r->FieldSize(m, f); ++i) {
      const pb::Message& entry = r->GetRepeatedMessage(m, f, i);
      if (i > 0) out += ", ";
      out += debug_value(entry, f->message_type()->map_key(), -1);
      out += ": ";
      out += debug_value(entry, f->message_type()->map_value(), -1);
    }
    return out + "}";
  }
  if (f->is_repeated()) {
    std::vector<std::string> items;
    for (int i = 0; i < r->FieldSize(m, f); ++i) items.push_back(debug_value(m, f, i));
    return base::debug_list(items);
  }
  // Fields with presence tell unset from default: an optional integer set to 0 shows as Some(0),
  // an unset one as None. Fields without presence show their bare value.
  if (f->has_presence())
    return r->HasField(m, f) ? "Some(" + debug_value(m, f, -1) + ")" : std::string("None");
  return debug_value(m, f, -1);
}

// A oneof prints as one member holding its active variant, as in Some(Ongoing(..)).
std::string debug_oneof(const pb::Message& m, const pb::OneofDescriptor* o) {
  const FieldDescriptor* set = m.GetReflection()->GetOneofFieldDescriptor(m, o);
  if (set == nullptr) return "None";
  return fmt::format("Some({}({}))", camel_case(set->name()), debug_value(m, set, -1));
}

// ---- Registration -------------------------------------------------------------------

MessageDecoderRegistry g_decoders;
// Both lists must stay above kRegistration. Objects at namespace scope are constructed in the
// order they are defined within a file, and the Registration constructor pushes into these.
MessageJsonRegistry g_json;

// An empty tag that carries a list of types, so that the functions below can deduce the pack from
// an argument.
template <class... M>
struct Types {};

// The local messages in schema order.
using LocalMessages = Types<v1::ActionRequest, v1::ActionResponse, v1::ConfigData, v1::UpdateData,
                            v1::ProvisionRequest, v1::ProvisionResponse, v1::RegisterShelfRequest,
                            v1::RegisterShelfResponse, v1::StateJsonData, v1::TelemetryRequest,
                            v1::FirmwareUpdateRequest, v1::FirmwareUpdateResponse>;
using WellKnownTypes = Types<pb::Any, pb::Struct, pb::Value, pb::ListValue, pb::FieldMask,
                             pb::Duration, pb::Timestamp, pb::Empty>;

template <class M>
void register_message_decoder() {
  g_decoders.push(
      *new DecoderEntry{type_url_of(M::descriptor()), &registry_decode_message<M>, nullptr});
}

template <class M>
void register_message_json() {
  // The entry is never deleted, so the pointers kept in find_json_reader's table remain valid
  // until the program ends.
  g_json.push(
      *new JsonEntry{type_url_of(M::descriptor()), &registry_deserialize_message_json<M>, nullptr});
}

template <class... M>
void register_decoders(Types<M...>) {
  (register_message_decoder<M>(), ...);
}

template <class... M>
void register_json_forward(Types<M...>) {
  (register_message_json<M>(), ...);
}

template <class First, class... Rest>
void register_json_reverse(Types<First, Rest...>) {
  // The rest goes first, so the first type is pushed last and ends up in front. For A, B, C the
  // pushes are C, B, A and a walk meets A, B, C.
  if constexpr (sizeof...(Rest) > 0) register_json_reverse(Types<Rest...>{});
  register_message_json<First>();
}

// Entries are pushed to the front: a walk meets the well-known types first,
// then the decoders from FirmwareUpdateResponse back and the JSON readers from
// ActionRequest on.
struct Registration {
  Registration() {
    register_decoders(LocalMessages{});
    register_json_reverse(LocalMessages{});
    // Pushed after the local messages to stand before them. Forward pushing reverses the
    // well-known types themselves: a walk meets Empty first and Any last.
    register_decoders(WellKnownTypes{});
    register_json_forward(WellKnownTypes{});
  }
};

// Constructing this object performs the registration, during static initialization. Static
// initializers in other source files have no fixed order against it and must not depend on the
// lists being filled.
const Registration kRegistration;

}  // namespace

// This text is the lookup key of both registries and the type_url of a packed Any, so a change to
// it affects messages already stored or sent by peers.
std::string type_url_of(const pb::Descriptor* descriptor) {
  return std::string(kTypeUrlPrefix) + descriptor->full_name();
}

// Follows the member order of record_layout and calls itself, through debug_value, for nested
// messages.
std::string debug_message(const pb::Message& message) {
  const RecordLayout layout = record_layout(message.GetDescriptor());
  base::DebugStruct out(message.GetDescriptor()->name());
  for (const RecordMember& member : layout.members) {
    if (member.oneof) {
      out.field(member.name, debug_oneof(message, member.oneof));
    } else if (member.field) {
      out.field(member.name, debug_field(message, member.field));
    } else {
      // The well-known types of their own JSON form show their fields.
      const auto* d = message.GetDescriptor();
      // Same order as an ordinary record: plain fields, then oneofs. Timestamp shows seconds and
      // nanos, while Value has only its oneof to show.
      for (int i = 0; i < d->field_count(); ++i)
        if (d->field(i)->real_containing_oneof() == nullptr)
          out.field(d->field(i)->name(), debug_field(message, d->field(i)));
      // Indexing by the real count works because descriptors list real oneofs before the synthetic
      // ones of proto3 optionals.
      for (int i = 0; i < d->real_oneof_decl_count(); ++i)
        out.field(d->oneof_decl(i)->name(), debug_oneof(message, d->oneof_decl(i)));
    }
  }
  return out.finish();
}

// ---- TypedMessage --------------------------------------------------------------------

void TypedMessage::format_debug(std::string& sink) const {
  sink += debug_message(message());
}

std::string TypedMessage::format_debug() const {
  return debug_message(message());
}

std::size_t TypedMessage::encoded_len() const {
  return proto::encoded_len(message());
}

void TypedMessage::clear() {
  message().Clear();
}

JsonWriteResult TypedMessage::serialize_json(std::string& out) const {
  return write_json(message(), out);
}

// The view points into the descriptor, not into the message object.
std::string_view TypedMessage::message_name() const {
  return message().GetDescriptor()->name();
}

std::string_view TypedMessage::package_name() const {
  return message().GetDescriptor()->file()->package();
}

std::string TypedMessage::type_url() const {
  return type_url_of(message().GetDescriptor());
}

// Decodes into a fresh object from make_empty, so this one is left as it was. On failure the fresh
// object is dropped and only the error is returned.
std::expected<std::unique_ptr<TypedMessage>, DecodeError> TypedMessage::new_instance(
    std::vector<std::uint8_t> bytes) const {
  auto fresh = make_empty();
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto r = decode_into(fresh->message(), view); !r)
    return std::unexpected(std::move(r.error()));
  return fresh;
}

std::vector<std::uint8_t> TypedMessage::try_encoded() const {
  std::vector<std::uint8_t> out(encoded_len());
  // Sized by encoded_len, so it always fits.
  (void)encode_to(message(), out);
  return out;
}

std::string TypedMessage::json_type_name() const {
  return type_url();
}

// ---- Registries -----------------------------------------------------------------------

const MessageDecoderRegistry& message_decoder_registry() {
  return g_decoders;
}

const MessageJsonRegistry& message_json_registry() {
  return g_json;
}

const JsonEntry* find_json_reader(std::string_view type_url) {
  // Built on the first call, once even with concurrent callers. A reader registered after that
  // would not be found here.
  static const std::vector<const JsonEntry*> table = [] {
    std::vector<const JsonEntry*> entries;
    for (const JsonEntry* e = g_json.head(); e != nullptr; e = e->next) entries.push_back(e);
    // Stable, so entries with equal URLs keep their walk order and the one nearest the front of
    // the list is found.
    std::stable_sort(entries.begin(), entries.end(), [](const JsonEntry* a, const JsonEntry* b) {
      return a->type_url < b->type_url;
    });
    return entries;
  }();
  auto it =
      std::lower_bound(table.begin(), table.end(), type_url,
                       [](const JsonEntry* e, std::string_view url) { return e->type_url < url; });
  // lower_bound gives the first URL not less than the one sought, which may be a different one or
  // the end.
  if (it == table.end() || (*it)->type_url != type_url) return nullptr;
  return *it;
}

// ---- Any -------------------------------------------------------------------------------

std::string UnknownTypeUrl::display() const {
  return fmt::format("unknown type URL `{}`", type_url);
}

std::string debug(const UnknownTypeUrl& e) {
  return base::DebugStruct("UnknownTypeUrl")
      .field("type_url", base::debug_quote(e.type_url))
      .finish();
}

// The two failures stay distinct: UnknownTypeUrl when no decoder has this URL, the decoder's own
// error when it refuses the bytes.
std::expected<std::unique_ptr<TypedMessage>, UnpackError> unpack_any(const pb::Any& any) {
  const DecoderEntry* entry = g_decoders.find(any.type_url());
  if (entry == nullptr) return std::unexpected(UnknownTypeUrl{any.type_url()});
  auto message = entry->decode(any.value());
  if (!message) return std::unexpected(std::move(message.error()));
  return std::move(*message);
}

pb::Any pack_any(const TypedMessage& message) {
  pb::Any any;
  any.set_type_url(message.type_url());
  const auto bytes = message.try_encoded();
  any.set_value(std::string(bytes.begin(), bytes.end()));
  return any;
}

// A message that unpacks is written as its members beside "@type". Otherwise, for an unknown URL
// or bytes that don't decode, the original URL and raw bytes are kept: the bytes 08 01 become
// "value":[8,1], and no bytes become [].
JsonWriteResult write_any_json(const pb::Any& any, std::string& out) {
  // The length to return to on failure, so that the caller's text loses the part written here and
  // nothing else.
  const std::size_t mark = out.size();
  out.push_back('{');
  base::append_json_string(out, kTypeMember);
  out.push_back(':');
  if (auto message = unpack_any(any)) {
    base::append_json_string(out, (*message)->json_type_name());
    // These members each bring a leading comma, so "@type" has to be written before them.
    if (auto w = write_json_members((*message)->message(), out); !w) {
      out.resize(mark);
      return w;
    }
  } else {
    base::append_json_string(out, any.type_url());
    out.push_back(',');
    base::append_json_string(out, kValueMember);
    out.push_back(':');
    out.push_back('[');
    for (std::size_t i = 0; i < any.value().size(); ++i) {
      if (i > 0) out.push_back(',');
      // Without the cast a byte of 0xFF would print as -1 where char is signed.
      out += std::to_string(static_cast<unsigned char>(any.value()[i]));
    }
    out.push_back(']');
  }
  out.push_back('}');
  return {};
}

json::Result<pb::Any> read_any_json(json::Reader& reader) {
  if (auto open = reader.begin_object(kAnyExpected); !open)
    return std::unexpected(std::move(open.error()));
  // Run as a lambda so that its early error returns, like its success, pass through close_object
  // below.
  auto body = [&]() -> json::Result<pb::Any> {
    std::optional<std::string> type;
    // "@type" may stand anywhere in the object, so the other members are held here until the type
    // is known.
    json::Content::Object members;
    while (true) {
      auto key = reader.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (**key == kTypeMember) {
        // Only a repeated "@type" is refused here. Other repeated names are kept in order and left
        // to the reader of the type.
        if (type) return std::unexpected(json::duplicate_field(kTypeMember));
        auto url = reader.read_string();
        if (!url) return std::unexpected(std::move(url.error()));
        type = std::move(*url);
        continue;
      }
      auto value = reader.read_content();
      if (!value) return std::unexpected(std::move(value.error()));
      members.push_back({std::move(**key), std::move(*value)});
    }
    if (!type) return std::unexpected(json::missing_field(kTypeMember));
    const JsonEntry* entry = find_json_reader(*type);
    if (entry == nullptr) return std::unexpected(json::custom(UnknownTypeUrl{*type}.display()));
    // The reader gets an object without "@type", as if the message stood alone.
    auto message = entry->read(json::Content{std::move(members)});
    if (!message) return std::unexpected(std::move(message.error()));
    // The Any holds a new protobuf encoding of the message read, not the JSON text.
    return pack_any(**message);
  }();
  return reader.close_object(std::move(body));
}

json::Result<pb::Any> parse_any_json(std::string_view text) {
  return json::parse(text, [](json::Reader& r) { return read_any_json(r); });
}

}  // namespace corvanta::proto
