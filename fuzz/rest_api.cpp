// The answers of the device REST server: the envelope of the whole body, and
// the records its "data" may hold (a provisioning result, a shelf device),
// with their RFC 3339 instants; the first input byte picks the envelope (even)
// or one instant alone (odd). What is accepted, written again as JSON with
// instants in UTC, reads back the same.
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "fuzz/fuzz_support.h"
#include "sdk_api/models.h"

using namespace corvanta;
namespace json = base::json;
namespace api = corvanta::sdk_api;

namespace {

// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ", or none past the four-digit years.
std::optional<std::string> utc_text(const api::Timestamp& t) {
  using namespace std::chrono;
  const auto day = floor<days>(t.seconds);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> time{t.seconds - day};
  if (int(ymd.year()) < 0 || int(ymd.year()) > 9999) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), t.fraction.count());
}

void check_instant(std::string_view text) {
  auto t = api::parse_timestamp(text);
  if (!t) {
    fuzz::require(!t.error().display().empty(), "a refusal has a text");
    return;
  }
  fuzz::require(t->fraction.count() >= 0 && t->fraction.count() < 1'000'000'000,
                "a fraction is under a second");
  const auto again_text = utc_text(*t);
  if (!again_text) return;
  auto again = api::parse_timestamp(*again_text);
  fuzz::require(again.has_value() && *again == *t, "an instant written in UTC reads the same");
}

nlohmann::json instant_json(const api::Timestamp& t) {
  const auto text = utc_text(t);
  return text ? nlohmann::json(*text) : nlohmann::json();
}

template <class T>
nlohmann::json optional_json(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}

// The shelf device record as the server would write it; none when an instant
// cannot be written.
std::optional<nlohmann::json> shelf_json(const api::GetShelfDeviceResponse& s) {
  nlohmann::json j{{"id", s.id},
                   {"created_at", instant_json(s.created_at)},
                   {"updated_at", instant_json(s.updated_at)},
                   {"deleted_at", s.deleted_at ? instant_json(*s.deleted_at) : nullptr},
                   {"project_id", s.project_id},
                   {"asset_type_id", s.asset_type_id},
                   {"registry_id", optional_json(s.registry_id)},
                   {"serial_number", s.serial_number},
                   {"secret", s.secret},
                   {"algorithm", s.algorithm},
                   {"mqtt_host", optional_json(s.mqtt_host)},
                   {"mqtt_port", optional_json(s.mqtt_port)}};
  if (j["created_at"].is_null() || j["updated_at"].is_null() ||
      (s.deleted_at && j["deleted_at"].is_null()))
    return std::nullopt;
  return j;
}

bool same_shelf(const api::GetShelfDeviceResponse& a, const api::GetShelfDeviceResponse& b) {
  auto fields = [](const api::GetShelfDeviceResponse& s) {
    return std::tie(s.id, s.created_at, s.updated_at, s.deleted_at, s.project_id, s.asset_type_id,
                    s.registry_id, s.serial_number, s.secret, s.algorithm, s.mqtt_host,
                    s.mqtt_port);
  };
  return fields(a) == fields(b);
}

// The JSON text back as read content.
json::Content content_of(const nlohmann::json& j) {
  auto c = json::parse(j.dump(), [](json::Reader& r) { return r.read_content(); });
  fuzz::require(c.has_value(), "written JSON reads");
  return std::move(*c);
}

void check_records(const json::Content& data) {
  if (auto res = api::read_provision_res(data); res) {
    const nlohmann::json j{{"configuration", res->configuration},
                           {"mqtt", {{"host", res->mqtt.host}, {"port", res->mqtt.port}}}};
    auto again = api::read_provision_res(content_of(j));
    fuzz::require(again.has_value() && again->configuration == res->configuration &&
                      again->mqtt.host == res->mqtt.host && again->mqtt.port == res->mqtt.port,
                  "read(write(provision result)) == provision result");
  } else {
    fuzz::require(!res.error().display().empty(), "a refusal has a text");
  }
  if (auto shelf = api::read_shelf_device(data); shelf) {
    const auto j = shelf_json(*shelf);
    if (!j) return;
    auto again = api::read_shelf_device(content_of(*j));
    fuzz::require(again.has_value() && same_shelf(*again, *shelf),
                  "read(write(shelf device)) == shelf device");
  } else {
    fuzz::require(!shelf.error().display().empty(), "a refusal has a text");
  }
}

void check_envelope(std::string_view body) {
  auto envelope = api::parse_api_response(body);
  if (!envelope) {
    fuzz::require(!envelope.error().display().empty(), "a refusal has a text");
    return;
  }
  (void)api::debug(*envelope);
  nlohmann::json j = nlohmann::json::object();
  if (envelope->status)
    j["status"] = *envelope->status == api::ApiStatus::Success ? "success" : "error";
  if (envelope->message) j["message"] = *envelope->message;
  if (envelope->data) j["data"] = json::to_json(*envelope->data);
  auto again = api::parse_api_response(j.dump());
  fuzz::require(again.has_value(), "a written envelope reads");
  fuzz::require(again->status == envelope->status && again->message == envelope->message &&
                    again->data.has_value() == envelope->data.has_value() &&
                    (!again->data || json::to_json(*again->data) == json::to_json(*envelope->data)),
                "read(write(envelope)) == envelope");
  // As the client does: the record in "data", null when there is none.
  check_records(envelope->data ? *envelope->data : json::Content{});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto rest = fuzz::as_text(data + 1, size - 1);
  if (data[0] & 1)
    check_instant(rest);
  else
    check_envelope(rest);
  return 0;
}
