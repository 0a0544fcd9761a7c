// Shortest round-trip text of a double, in the form the cloud payloads and the
// debug form use: 2.0, 0.001234, 1e21, 1.5e-7, -3.25 (no "+", no leading zeros
// in the exponent). Non-finite values give "NaN", "inf" or "-inf".
#pragma once

#include <string>

namespace corvanta::base {

std::string format_f64(double value);

}  // namespace corvanta::base
