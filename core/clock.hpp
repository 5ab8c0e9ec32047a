// Time as RFC 3339 text in UTC, the form receipts and proposals carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovik_core::clock {

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z": the fraction only when it is not zero,
// with its trailing zeros dropped; "unknown" outside the four-digit years.
std::string format_rfc3339(std::chrono::system_clock::time_point at);
std::string now_rfc3339();

// Microseconds since the epoch (which hold every four-digit year) of
// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", "t" and "z" too; none
// for any other text or an impossible date.
std::optional<std::int64_t> parse_rfc3339_us(std::string_view text);

}  // namespace tovik_core::clock
