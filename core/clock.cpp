#include "core/clock.hpp"

#include <cstdio>

namespace tovik_core::clock {

std::string format_rfc3339(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(at.time_since_epoch());
  const auto day_point = floor<days>(sys_time<nanoseconds>(ns_total));
  const year_month_day ymd{day_point};
  const int year = static_cast<int>(ymd.year());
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

}  // namespace tovik_core::clock
