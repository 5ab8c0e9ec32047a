// Time as RFC 3339 text in UTC, the form receipts and proposals carry.
#pragma once

#include <chrono>
#include <string>

namespace tovik_core::clock {

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z": the fraction only when it is not zero,
// with its trailing zeros dropped; "unknown" outside the four-digit years.
std::string format_rfc3339(std::chrono::system_clock::time_point at);
std::string now_rfc3339();

}  // namespace tovik_core::clock
