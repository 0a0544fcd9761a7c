// Hand-made protobuf wire bytes for decoder tests, so that a row shows
// exactly what arrives.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvanta::test {

// "0a 02 01 02" (either case, spaces ignored) to bytes.
inline std::string unhex(std::string_view text) {
  std::string out;
  int nibbles = 0;
  unsigned value = 0;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // Each digit shifts the earlier one up four bits, so "0a" goes 0, then 0 * 16 + 10 = 10.
    // Anything that is neither space nor decimal digit is taken as a letter a to f.
    value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                   ? c - '0'
                                                   : std::tolower(c) - 'a' + 10);
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(value));
      nibbles = 0;
      value = 0;
    }
  }
  return out;
}

// Bytes to "0a 02 01 02".
inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15 rather than a negative one.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Low seven bits go first, with the top bit set on every byte but the last: 300 becomes ac 02.
// Zero still yields one byte, 00.
inline std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// Widened before the shift so a large number keeps its top three bits. Field 1 with wire type 2
// gives 0a.
inline std::string key(std::uint32_t number, int wire_type) {
  return varint((static_cast<std::uint64_t>(number) << 3) | static_cast<unsigned>(wire_type));
}

// A length-delimited field.
inline std::string delimited(std::uint32_t number, std::string_view content) {
  return key(number, 2) + varint(content.size()) + std::string(content);
}

// Field 1 with value 300 gives 08 ac 02.
inline std::string varint_field(std::uint32_t number, std::uint64_t value) {
  return key(number, 0) + varint(value);
}

}  // namespace corvanta::test
