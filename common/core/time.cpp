#include "common/core/time.hpp"

#include <cstdio>

namespace common::time {

using namespace std::chrono;

SystemTime now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::int64_t unix_ms(SystemTime t) { return floor<milliseconds>(t).time_since_epoch().count(); }

std::int64_t now_ms() { return unix_ms(now()); }

std::string rfc3339_utc(SystemTime t) {
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> clock{t - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                        static_cast<int>(clock.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  const long long ns = clock.subseconds().count();
  if (ns != 0) {
    if (ns % 1'000'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03lld", ns / 1'000'000);
    else if (ns % 1'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06lld", ns / 1'000);
    else
      n = std::snprintf(buf, sizeof buf, ".%09lld", ns);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

namespace {

bool digits(std::string_view s, std::size_t at, std::size_t count, int& value) {
  if (at + count > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<SystemTime> parse_rfc3339(std::string_view s) {
  const auto bad = [] { return fail("invalid RFC 3339 date-time"); };
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad();
  std::size_t i = 19;
  long long ns = 0;
  if (s[i] == '.') {
    ++i;
    const std::size_t start = i;
    long long scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int offset_minutes = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    offset_minutes = (s[i] == '-' ? -1 : 1) * (oh * 60 + om);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262.
  if (y < 1678 || y > 2261) return fail("RFC 3339 date-time out of range");
  return SystemTime{sys_days{date}} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{ns} -
         minutes{offset_minutes};
}

}  // namespace common::time
