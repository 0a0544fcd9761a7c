/*
 * Takes the shortest digits std::to_chars gives, separates them from their exponent, and then
 * places the decimal point itself in one of four layouts, chosen by where the point falls.
 */
#include "base/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace corvanta::base {

std::string format_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  std::string out;
  // signbit() also sees the sign of negative zero, which a comparison with 0 would miss, so that
  // value becomes "-0.0".
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0.0) return out + "0.0";

  // Shortest digits in scientific form, e.g. "1.2345e+02".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  const int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());

  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  // 123.45 has digits 12345 and exp10 2, so k is -2 and kk is 3. 0.001234 has kk -2 and gets two
  // zeros after "0."; 1e16 has kk 17 and keeps its exponent.
  const int kk = length + k;           // position of the decimal point

  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace corvanta::base
