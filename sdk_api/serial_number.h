// The serial-number rule of the device identity: serials become URL path
// segments and MQTT topic levels, so only a small alphabet passes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvanta::sdk_api {

inline constexpr std::string_view kSerialEmpty = "Serial number cannot be empty";
inline constexpr std::string_view kSerialTooLong = "Serial number must be less than 256 characters";
inline constexpr std::string_view kSerialCharacters =
    "Serial number cannot contain uppercase letters and special characters, except hyphens '-' "
    "and underscores '_'";

// The serial unchanged when it is non-empty, at most 255 bytes and made only of
// "a"-"z", "0"-"9", "-" and "_"; else the message of the first rule it breaks.
std::expected<std::string, std::string> validate_serial_number(std::string serial);

}  // namespace corvanta::sdk_api
