/*
 * Turns a batch of firmware commands into a repeatable request id and one protobuf request. The id
 * is a hash over a fixed byte layout of the commands in batch order, so the order counts too.
 * Grouping sorts pointers to the commands by version id, cuts the sorted list into runs of equal
 * ids and converts each run, keeping a failed run apart with its error. The commands themselves
 * are not copied, so the batch must outlive the failed groups.
 */
#include "src/services/grpc/service/firmware/batch.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/siphash.h"

namespace corvanta::daemon {

namespace pb = google::protobuf;
using Update = com::corvanta::edge::v1::FirmwareUpdateRequest::Update;

namespace {

// Closes each text in the hashed bytes. 0xFF never occurs in valid UTF-8, so the pairs "ab", "c"
// and "a", "bc" give different bytes.
constexpr std::uint8_t kFieldEnd = 0xFF;
constexpr base::SipHashRounds kSipHash13{1, 3};
constexpr std::string_view kStructExpected = "a map";

template <class Int>
void append_le(std::string& out, Int value) {
  // Least significant byte first, whatever the byte order of the host: a 32-bit 0x0102 is appended
  // as 02 01 00 00.
  for (std::size_t i = 0; i < sizeof(Int); ++i)
    out.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF));
}

void append_text(std::string& out, std::string_view text) {
  out += text;
  out.push_back(static_cast<char>(kFieldEnd));
}

std::string found(const nlohmann::json& v) {
  using J = nlohmann::json;
  switch (v.type()) {
    case J::value_t::boolean:
      return base::json::found_bool(v.get<bool>());
    case J::value_t::number_unsigned:
      return base::json::found_unsigned(v.get<std::uint64_t>());
    case J::value_t::number_integer:
      return base::json::found_signed(v.get<std::int64_t>());
    case J::value_t::number_float:
      return base::json::found_float(v.get<double>());
    case J::value_t::string:
      return base::json::found_string(v.get_ref<const std::string&>());
    case J::value_t::array:
      return std::string(base::json::kFoundSequence);
    case J::value_t::object:
      return std::string(base::json::kFoundMap);
    default:
      return std::string(base::json::kFoundNull);
  }
}

void to_value(const nlohmann::json& v, pb::Value& out) {
  using J = nlohmann::json;
  switch (v.type()) {
    case J::value_t::boolean:
      out.set_bool_value(v.get<bool>());
      return;
    case J::value_t::number_unsigned:
    case J::value_t::number_integer:
    case J::value_t::number_float:
      // A protobuf Value holds its number as a double, so integers beyond 2^53 can be rounded:
      // 9007199254740993 becomes 9007199254740992.
      out.set_number_value(v.get<double>());
      return;
    case J::value_t::string:
      out.set_string_value(v.get<std::string>());
      return;
    case J::value_t::array: {
      auto* list = out.mutable_list_value();
      for (const auto& item : v) to_value(item, *list->add_values());
      return;
    }
    case J::value_t::object: {
      auto& fields = *out.mutable_struct_value()->mutable_fields();
      for (const auto& [name, item] : v.items()) to_value(item, fields[name]);
      return;
    }
    default:
      out.set_null_value(pb::NULL_VALUE);
  }
}

}  // namespace

std::uint64_t firmware_request_id(std::span<const FirmwareUpdateCommand> batch) {
  std::string bytes;
  append_le<std::uint64_t>(bytes, batch.size());
  for (const FirmwareUpdateCommand& c : batch) {
    const auto& version = c.parameters.version;
    append_le<std::uint64_t>(bytes, c.command_id);
    append_text(bytes, c.parameters.target_device.serial_number);
    append_le<std::uint32_t>(bytes, version.id);
    append_text(bytes, version.name);
    append_text(bytes, version.identifier);
    // The count goes ahead of the URLs, so the bytes say where the list ends and the metadata
    // cannot pass for one more URL.
    append_le<std::uint64_t>(bytes, version.urls.size());
    for (const std::string& url : version.urls) append_text(bytes, url);
    base::append_json(bytes, version.metadata);
    bytes.push_back(static_cast<char>(kFieldEnd));
  }
  return base::siphash(bytes, 0, 0, kSipHash13);
}

std::expected<pb::Struct, UpdateConversionError> metadata_to_struct(
    const nlohmann::json& metadata) {
  pb::Struct out;
  // An empty array counts as an empty struct at the top level only; to_value keeps a nested one as
  // an empty list.
  if (metadata.is_null() || (metadata.is_array() && metadata.empty())) return out;
  if (!metadata.is_object()) {
    const auto e = base::json::invalid_type(found(metadata), kStructExpected);
    return std::unexpected(update_conversion_error::InvalidMetadata{e.display()});
  }
  auto& fields = *out.mutable_fields();
  for (const auto& [name, item] : metadata.items()) to_value(item, fields[name]);
  return out;
}

std::expected<Update, UpdateConversionError> firmware_group_to_update(const FirmwareGroup& group) {
  // The group must not be empty. group_firmware_updates ensures this, as each run holds at least
  // the command it starts from. Metadata of later members is not looked at, so it cannot make the
  // group fail.
  const auto& first = group.front()->parameters.version;
  auto metadata = metadata_to_struct(first.metadata);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  Update update;
  *update.mutable_metadata() = std::move(*metadata);
  update.set_name(first.name);
  update.set_identifier(first.identifier);
  // The views point into the commands' own serial strings, which outlive this set. The insertion
  // reports false for a repeat, so the serials A, B, A add A and B.
  std::unordered_set<std::string_view> seen;
  for (const FirmwareUpdateCommand* c : group) {
    const std::string& serial = c->parameters.target_device.serial_number;
    if (seen.insert(serial).second) update.add_target_devices(serial);
  }
  for (const std::string& url : first.urls) update.add_urls(url);
  return update;
}

GroupedFirmwareUpdates group_firmware_updates(std::uint64_t request_id,
                                              std::span<const FirmwareUpdateCommand> batch) {
  FirmwareGroup sorted;
  sorted.reserve(batch.size());
  for (const FirmwareUpdateCommand& c : batch) sorted.push_back(&c);
  // The sort must be stable, because the first command of a group supplies its name, URLs and
  // metadata. Ids 7, 3, 7 become 3, 7, 7 with the 7 that arrived first still in front.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return a->parameters.version.id < b->parameters.version.id;
  });
  GroupedFirmwareUpdates out;
  out.request.set_id(request_id);
  for (auto begin = sorted.begin(); begin != sorted.end();) {
    const std::uint32_t id = (*begin)->parameters.version.id;
    // The run ends at the first command with another id: 3, 7, 7 is cut into the single 3 and then
    // both 7s. Only the sort above guarantees a single run for each id.
    const auto end = std::find_if(begin, sorted.end(),
                                  [id](const auto* c) { return c->parameters.version.id != id; });
    FirmwareGroup group(begin, end);
    auto update = firmware_group_to_update(group);
    if (update)
      *out.request.add_updates() = std::move(*update);
    else
      out.failed.push_back({std::move(group), std::move(update.error())});
    begin = end;
  }
  return out;
}

}  // namespace corvanta::daemon
