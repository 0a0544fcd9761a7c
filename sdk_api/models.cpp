/*
 * Converts between the device API's JSON and the C++ records. An answer is read in two steps:
 * parse_api_response() reads the envelope and leaves `data` as raw content, which
 * read_provision_res() or read_shelf_device() then maps through constant field tables. Request
 * bodies go the other way, through to_json_text(). The readers return an error value on bad input,
 * and parse_timestamp() does the same for the dates in the shelf record.
 */
#include "sdk_api/models.h"

#include "base/debug.h"
#include "base/json_writer.h"

namespace corvanta::sdk_api {
namespace json = base::json;
namespace {

// The order matters: parse_api_response() tells the members apart by their index here, 0 for
// status, 1 for message and 2 for data.
const json::Field kEnvelopeFields[] = {{"status", true}, {"message", true}, {"data", true}};
const json::RecordShape kEnvelope{"struct ApiResponse", kEnvelopeFields};

json::Result<std::optional<ApiStatus>> read_status(json::Reader& r) {
  auto null = r.read_null_if_present();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::nullopt;
  auto text = r.read_string("enum ApiStatus");
  if (!text) return std::unexpected(text.error());
  // Compared exactly, so "Success" with a capital is an unknown variant.
  if (*text == "success") return ApiStatus::Success;
  if (*text == "error") return ApiStatus::Error;
  return std::unexpected(r.fix(json::unknown_variant(*text, {"success", "error"})));
}

// An optional member: absent or null is none.
template <class F>
auto optional_of(F read) {
  // `read` is captured by value, since the returned lambda outlives this call. The returns all
  // name R so that they agree on one type.
  return [read](const json::Content& c) {
    using V = typename std::invoke_result_t<const F&, const json::Content&>::value_type;
    using R = json::Result<std::optional<V>>;
    if (c.is_null()) return R(std::optional<V>{});
    auto v = read(c);
    if (!v) return R(std::unexpected(std::move(v.error())));
    return R(std::optional<V>(std::move(*v)));
  };
}

const auto as_timestamp = [](const json::Content& c) -> json::Result<Timestamp> {
  auto text = json::read_string(c, "an RFC 3339 timestamp");
  if (!text) return std::unexpected(text.error());
  return parse_timestamp(*text);
};

const json::Fields<MqttField> kMqttField{"struct MqttField",
                                         {json::member("host", &MqttField::host, json::as_string),
                                          json::member("port", &MqttField::port, json::as_u16)}};

const json::Fields<ProvisionRes> kProvisionRes{
    "struct ProvisionRes",
    {json::member("configuration", &ProvisionRes::configuration, json::as_json),
     json::member("mqtt", &ProvisionRes::mqtt,
                  [](const json::Content& c) { return json::read_fields(c, kMqttField); })}};

using Shelf = GetShelfDeviceResponse;
const json::Fields<Shelf> kShelfDevice{
    "struct GetShelfDeviceResponse",
    {json::member("id", &Shelf::id, json::as_u32),
     json::member("created_at", &Shelf::created_at, as_timestamp),
     json::member("updated_at", &Shelf::updated_at, as_timestamp),
     json::member("deleted_at", &Shelf::deleted_at, optional_of(as_timestamp), true),
     json::member("project_id", &Shelf::project_id, json::as_u32),
     json::member("asset_type_id", &Shelf::asset_type_id, json::as_i32),
     json::member("registry_id", &Shelf::registry_id, optional_of(json::as_u32), true),
     json::member("serial_number", &Shelf::serial_number, json::as_string),
     json::member("secret", &Shelf::secret, json::as_string),
     json::member("algorithm", &Shelf::algorithm, json::as_string),
     json::member("mqtt_host", &Shelf::mqtt_host, optional_of(json::as_string), true),
     json::member("mqtt_port", &Shelf::mqtt_port, optional_of(json::as_u16), true)}};

// Exactly `n` decimal digits at `at`: no sign, no space.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // Testing `at` first keeps the unsigned subtraction from wrapping. With 10 characters, at 8 and
  // n 2, 2 remain and the test passes; at 9 just 1 remains and it fails.
  if (at > s.size() || n > s.size() - at) return false;
  out = 0;
  for (const char c : s.substr(at, n)) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

json::Result<ApiResponse> parse_api_response(std::string_view body) {
  return json::parse(body, [](json::Reader& r) -> json::Result<ApiResponse> {
    ApiResponse out;
    auto done = json::read_record(r, kEnvelope, [&](std::size_t i, json::Reader& rd) {
      // read_status() deals with null itself; message and data share the null check below, which
      // leaves the member empty.
      if (i == 0) return json::assign(out.status, read_status(rd));
      auto null = rd.read_null_if_present();
      if (!null) return json::Result<void>(std::unexpected(null.error()));
      if (*null) return json::Result<void>{};
      if (i == 1) return json::assign(out.message, rd.read_string());
      return json::assign(out.data, rd.read_content());
    });
    if (!done) return std::unexpected(done.error());
    return out;
  });
}

std::string debug(const ApiResponse& r) {
  std::optional<std::string> status;
  if (r.status) status = *r.status == ApiStatus::Success ? "Success" : "Error";
  std::optional<nlohmann::json> data;
  if (r.data) data = json::to_json(*r.data);
  return base::DebugStruct("ApiResponse")
      .field("status", status ? "Some(" + *status + ")" : "None")
      .field("message", base::debug(r.message))
      .field("data", base::debug(data))
      .finish();
}

std::string to_json_text(const ProvisionBody& b) {
  // ordered_json keeps insertion order, where plain nlohmann::json would sort the members by name.
  // The order of these assignments is therefore the order in the text.
  nlohmann::ordered_json j;
  j["project_id"] = b.project_id;
  j["region_id"] = b.region_id;
  j["registry_id"] = b.registry_id;
  j["serial_number"] = b.serial_number;
  j["access_token"] = b.access_token;
  j["secret"] = b.secret;
  j["asset_type_id"] = b.asset_type_id;
  return j.dump();
}

std::string to_json_text(const ShelfDeviceBody& b) {
  nlohmann::ordered_json j;
  j["serial_number"] = b.serial_number;
  j["secret"] = b.secret;
  return j.dump();
}

// "YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM)", the offset under a
// day. Held as seconds and their fraction, so every year from 0000 to 9999
// reads; fraction digits past the ninth are dropped. A leap second (:60) is the
// first second of the next minute, as time without leap seconds counts it.
json::Result<Timestamp> parse_timestamp(std::string_view s) {
  // Rejections share one error that quotes the whole text, whichever part was wrong.
  const auto bad = [&] {
    return std::unexpected(json::invalid_value(json::found_string(s), "an RFC 3339 timestamp"));
  };
  int y, mo, d, h, mi, se;
  // The length test precedes the indexing, so the fixed offsets up to 18 exist. In
  // "2024-05-01T12:30:45Z" the month is at 5, the hour at 11 and the second at 17.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return bad();
  std::size_t i = 19;
  std::chrono::nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    // `scale` is the weight of the next digit: ".25" gives 2 * 100,000,000 + 5 * 10,000,000 =
    // 250,000,000 ns. After nine digits integer division has brought it to 0, so further digits
    // add nothing and ns stays below one second.
    std::int64_t ns = 0, scale = 100000000;
    const std::size_t start = i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      ns += (s[i] - '0') * scale;
      scale /= 10;
    }
    if (i == start) return bad();
    frac = std::chrono::nanoseconds(ns);
  }
  // The offset is required, and this test also guards the s[i] reads below.
  if (i >= s.size()) return bad();
  int offset_minutes = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    // "-05:30" gives -(5 * 60 + 30) = -330 minutes.
    offset_minutes = (s[i] == '-' ? -1 : 1) * (oh * 60 + om);
    i += 6;
  } else {
    return bad();
  }
  // `i` must have reached the end, so text after the offset fails. The ranges are tested here
  // because digits() accepts any two digits, such as an hour of 24.
  if (i != s.size() || h > 23 || mi > 59 || se > 60) return bad();
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  // Rejects dates the calendar lacks, such as 2023-02-29, before the conversion to days.
  if (!ymd.ok()) return bad();
  const auto local = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                     std::chrono::seconds(se);
  // A positive offset means local time is ahead of UTC, so it is subtracted:
  // 2024-05-01T01:30:00+02:00 becomes 2024-04-30T23:30:00. Offsets are whole minutes and leave the
  // fraction alone.
  return Timestamp{local - std::chrono::minutes(offset_minutes), frac};
}

json::Result<ProvisionRes> read_provision_res(const json::Content& data) {
  return json::read_fields(data, kProvisionRes);
}

json::Result<GetShelfDeviceResponse> read_shelf_device(const json::Content& data) {
  return json::read_fields(data, kShelfDevice);
}

}  // namespace corvanta::sdk_api
