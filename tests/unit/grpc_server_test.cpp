// The request checks the local handlers share and the telemetry payload
// preview.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/services/grpc/request_checks.h"
#include "src/services/grpc/service/firmware_update.h"
#include "src/services/grpc/service/telemetry.h"

namespace corvanta::daemon {
namespace {

using sdk_mqtt::QoS;

TEST(RequestChecks, ResolveQos) {
  struct Case {
    std::optional<std::int32_t> raw;
    std::optional<QoS> want;  // none: refused
    std::string error;
  };
  const std::vector<Case> cases{
      {std::nullopt, QoS::ExactlyOnce, ""},
      {0, QoS::AtMostOnce, ""},
      {1, QoS::AtLeastOnce, ""},
      {2, QoS::ExactlyOnce, ""},
      {3, std::nullopt, "unknown enumeration value 3"},
      {-1, std::nullopt, "unknown enumeration value -1"},
      {INT32_MIN, std::nullopt, "unknown enumeration value -2147483648"},
  };
  for (const Case& c : cases) {
    const auto got = resolve_qos(c.raw);
    if (c.want) {
      ASSERT_TRUE(got) << c.raw.value_or(99);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << *c.raw;
      EXPECT_EQ(got.error().display(), c.error);
    }
  }
}

TEST(RequestChecks, ValidateSerialNumber) {
  const std::string chars =
      "Serial number cannot contain uppercase letters and special characters, except hyphens "
      "'-' and underscores '_'";
  const std::string too_long = "Serial number must be less than 256 characters";
  struct Case {
    std::string serial;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases{
      {"", "Serial number cannot be empty"},
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'), too_long},
      {std::string(300, 'A'), too_long},  // length first
      {"Abc", chars},
      {"a-b_c-09", ""},
      {"\xc3\xa9", chars},  // e with an acute accent
      {"a b", chars},
      {"a.b", chars},
  };
  for (const Case& c : cases) {
    const auto got = validate_serial_number(c.serial);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.serial;
      EXPECT_EQ(*got, c.serial);
    } else {
      ASSERT_FALSE(got) << c.serial;
      EXPECT_EQ(got.error(), c.error) << c.serial;
    }
  }
}

TEST(RequestChecks, UpdateConversionErrorTexts) {
  const UpdateConversionError metadata = update_conversion_error::InvalidMetadata{"bad at 1:2"};
  const UpdateConversionError qos = update_conversion_error::InvalidQos{UnknownEnumValue{7}};
  EXPECT_EQ(metadata.display(), "Could not decode metadata: bad at 1:2.");
  EXPECT_EQ(qos.display(), "Could not decode QoS: unknown enumeration value 7");
  EXPECT_EQ(debug(metadata), "InvalidMetadata(\"bad at 1:2\")");
}

TEST(Telemetry, PayloadHexPreview) {
  const std::string digits64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "ab";
    return s;
  }();
  struct Case {
    std::string payload;
    std::string want;
  };
  const std::vector<Case> cases{
      {"", ""},
      {std::string("\x0a\xff", 2), "0aff"},
      {std::string(1, '\0'), "00"},
      {std::string(64, '\xab'), digits64},
      {std::string(65, '\xab'), digits64 + "..."},
      {std::string(1000, '\xab'), digits64 + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(payload_hex_preview(c.payload), c.want) << c.payload.size();
}

}  // namespace
}  // namespace corvanta::daemon
