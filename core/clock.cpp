/*
 * Converts between system_clock instants and RFC 3339 text in UTC. Formatting splits the instant
 * into a calendar day and a time within that day, writes fixed-width fields, then adds a
 * nanosecond fraction with its trailing zeros dropped. Parsing moves one cursor through the text
 * using digits and expect, which advance only on success. It then checks field ranges and the
 * calendar date and folds any offset into microseconds since the epoch.
 */
#include "core/clock.hpp"

#include <cstdio>
#include <limits>

namespace tovik_core::clock {

std::string format_rfc3339(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(at.time_since_epoch());
  // floor rather than truncation puts instants before the epoch on the previous day, so in_day is
  // never negative: -1ns gives 1969-12-31T23:59:59.999999999Z.
  const auto day_point = floor<days>(sys_time<nanoseconds>(ns_total));
  const year_month_day ymd{day_point};
  const int year = static_cast<int>(ymd.year());
  // Only these years fit the four-digit %04d field.
  if (year < 0 || year > 9999) return "unknown";
  const auto in_day = sys_time<nanoseconds>(ns_total) - day_point;
  const hh_mm_ss<nanoseconds> hms{in_day};
  char buffer[64];
  int n =
      std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", year,
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
  std::string out(buffer, static_cast<std::size_t>(n));
  long long fraction = hms.subseconds().count();
  if (fraction != 0) {
    char digits[16];
    // Padding to nine digits keeps the fraction's leading zeros: 5000000ns becomes "005000000",
    // then "005".
    std::snprintf(digits, sizeof digits, "%09lld", fraction);
    std::string f(digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

std::string now_rfc3339() {
  return format_rfc3339(std::chrono::system_clock::now());
}

namespace {

// The unsigned number of exactly WIDTH digits at TEXT[AT], moving AT past it.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t width) {
  if (text.size() < at + width) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // On any failure above, AT is left unmoved.
  at += width;
  return value;
}

bool expect(std::string_view text, std::size_t& at, std::string_view one_of) {
  // False at the end of the text as well as on a byte not in ONE_OF.
  if (at >= text.size() || one_of.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_us(std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  const auto y = digits(text, at, 4);
  if (!y || !expect(text, at, "-")) return std::nullopt;
  const auto mo = digits(text, at, 2);
  if (!mo || !expect(text, at, "-")) return std::nullopt;
  const auto d = digits(text, at, 2);
  if (!d || !expect(text, at, "Tt")) return std::nullopt;
  const auto h = digits(text, at, 2);
  if (!h || !expect(text, at, ":")) return std::nullopt;
  const auto mi = digits(text, at, 2);
  if (!mi || !expect(text, at, ":")) return std::nullopt;
  const auto s = digits(text, at, 2);
  if (!s) return std::nullopt;
  std::int64_t fraction_us = 0;
  // Digits past the sixth are consumed but ignored, truncating rather than rounding; fewer are
  // scaled up: ".5" gives 5, then 500000 microseconds.
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t count = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++count)
      if (count < 6) fraction_us = fraction_us * 10 + (text[at] - '0');
    // A dot with no digits after it is rejected.
    if (count == 0) return std::nullopt;
    for (; count < 6; ++count) fraction_us *= 10;
  }
  std::int64_t offset_secs = 0;
  if (expect(text, at, "Zz")) {
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    const auto oh = digits(text, at, 2);
    if (!oh || !expect(text, at, ":")) return std::nullopt;
    const auto om = digits(text, at, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is subtracted below, so 12:00:00+02:00 becomes 10:00:00 UTC.
    offset_secs = sign * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  // Trailing text is rejected; a seconds value of 60 is allowed and adds up to the following
  // minute's :00.
  if (at != text.size() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)},
                           day{static_cast<unsigned>(*d)}};
  // Rejects month 0 or 13, day 31 in a 30-day month, and February 29 outside leap years.
  if (!ymd.ok()) return std::nullopt;
  // Days before 1970 count as negative, so earlier dates give negative microseconds.
  const std::int64_t secs = sys_days(ymd).time_since_epoch().count() * 86'400LL +
                            *h * 3600LL + *mi * 60LL + *s - offset_secs;
  // Four-digit years stay far inside what 64-bit microseconds hold.
  static_assert(10'000LL * 366 * 86'400 < std::numeric_limits<std::int64_t>::max() / 1'000'000);
  return secs * 1'000'000 + fraction_us;
}

}  // namespace tovik_core::clock
