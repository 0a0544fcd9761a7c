#include "sdk_api/serial_number.h"

#include <algorithm>

namespace corvanta::sdk_api {

std::expected<std::string, std::string> validate_serial_number(std::string serial) {
  if (serial.empty()) return std::unexpected(std::string(kSerialEmpty));
  if (serial.size() > 255) return std::unexpected(std::string(kSerialTooLong));
  // Any byte of a multi-byte character is outside the alphabet, so a byte
  // scan finds the first bad character.
  const bool ok = std::all_of(serial.begin(), serial.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!ok) return std::unexpected(std::string(kSerialCharacters));
  return serial;
}

}  // namespace corvanta::sdk_api
