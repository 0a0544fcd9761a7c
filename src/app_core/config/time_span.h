// A configured duration: whole seconds plus the nanoseconds below one second.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>

namespace corvanta::daemon {

struct TimeSpan {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1'000'000'000

  static constexpr TimeSpan from_secs(std::uint64_t s) { return TimeSpan{s, 0}; }
  static constexpr TimeSpan from_millis(std::uint64_t ms) {
    return TimeSpan{ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
  }
  // The caller keeps `minutes` at most UINT64_MAX / 60 (the configuration
  // refuses larger values).
  static constexpr TimeSpan from_mins(std::uint64_t minutes) { return TimeSpan{minutes * 60, 0}; }

  constexpr std::uint64_t as_secs() const { return secs; }
  constexpr std::uint64_t as_mins() const { return secs / 60; }
  // Whole milliseconds; may exceed 64 bits only for spans not built from a
  // 64-bit millisecond count.
  constexpr unsigned __int128 as_millis() const {
    return static_cast<unsigned __int128>(secs) * 1000 + nanos / 1'000'000u;
  }

  // For timers: the span as a chrono duration, saturated at its largest value.
  constexpr std::chrono::nanoseconds to_chrono() const {
    using Rep = std::chrono::nanoseconds::rep;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
    if (secs > (kMax - nanos) / 1'000'000'000u) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<Rep>(secs * 1'000'000'000u + nanos));
  }

  friend constexpr bool operator==(const TimeSpan&, const TimeSpan&) = default;
  friend constexpr auto operator<=>(const TimeSpan&, const TimeSpan&) = default;
};

}  // namespace corvanta::daemon
