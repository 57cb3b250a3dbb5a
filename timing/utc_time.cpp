/*
 * Converts between microseconds since 1970 in UTC and text such as 1970-01-01T00:00:00.000000Z.
 * Both directions split the value at midnight: the day count goes through the calendar helpers,
 * the time of day through plain division or multiplication. Nothing is kept between calls. Parsing
 * takes exactly four year digits, so formatted years outside 0 to 9999 do not read back.
 */
#include "timing/utc_time.h"

#include <cstdio>

namespace gyrovane::timing {

namespace {

constexpr std::int64_t kUsPerDay = 86'400'000'000;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back: the
// era-based algorithms, exact for every date the int64 range of microseconds holds.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years here begin in March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: -1 gives
  // era -1 and year 399 of it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing: day 1460, a 29 February, gives 1459 / 365
  // = 3, not 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool Digits(std::string_view text, std::size_t at, std::size_t n, unsigned* out) {
  if (at + n > text.size()) return false;
  unsigned v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string FormatUtc(std::int64_t utc_us) {
  std::int64_t days = utc_us / kUsPerDay;
  std::int64_t rest = utc_us % kUsPerDay;
  // Times before 1970 leave a negative remainder: -1 becomes day -1 and 86399999999, the last
  // microsecond of 1969.
  if (rest < 0) {
    rest += kUsPerDay;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  const std::int64_t s = rest / 1'000'000;
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ",
                static_cast<long long>(y), m, d, static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60),
                static_cast<long long>(rest % 1'000'000));
  return text;
}

std::optional<std::int64_t> ParseUtc(std::string_view t) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(t, 0, 4, &year) || t.size() < 20 || t[4] != '-' || !Digits(t, 5, 2, &month) ||
      t[7] != '-' || !Digits(t, 8, 2, &day) || t[10] != 'T' || !Digits(t, 11, 2, &hour) ||
      t[13] != ':' || !Digits(t, 14, 2, &minute) || t[16] != ':' || !Digits(t, 17, 2, &second)) {
    return std::nullopt;
  }
  // Second 60 admits a leap second, which yields the same value as second 0 of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t fraction = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    std::size_t digits = 0;
    // A seventh digit stays unread and fails the Z check below.
    while (at < t.size() && t[at] >= '0' && t[at] <= '9' && digits < 6) {
      fraction = fraction * 10 + (t[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    // Scales to microseconds: ".5" becomes 500000.
    for (; digits < 6; ++digits) fraction *= 10;
  }
  if (at + 1 != t.size() || t[at] != 'Z') return std::nullopt;
  const std::int64_t days = DaysFromCivil(year, month, day);
  return days * kUsPerDay +
         (static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second) * 1'000'000 + fraction;
}

}  // namespace gyrovane::timing
