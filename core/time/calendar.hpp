#pragma once

// The calendar pieces that every reader of written dates needs: fixed-width
// digits, the length of a month, and seconds since the epoch of a UTC date.
// Header-only, so that any layer (and the console) can read dates without
// linking a library for it.

#include <cstddef>
#include <ctime>
#include <string_view>

namespace core::time {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` decimal digits of `text` at `at` into `value` and
// moves `at` past them; false (with `at` unchanged) when there are fewer
// characters left or one of them is not a digit.
constexpr bool read_digits(std::string_view text, std::size_t& at, std::size_t count, int& value)
{
    if (at > text.size() || count > text.size() - at)
        return false;
    int result = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (!is_digit(c))
            return false;
        result = result * 10 + (c - '0');
    }
    value = result;
    at += count;
    return true;
}

// Proleptic Gregorian leap years.
constexpr bool is_leap_year(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The days of `month` (1 to 12) in `year`; 0 for a month outside 1 to 12.
constexpr int days_in_month(long year, int month)
{
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 0;
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil). timegm gives the same, but takes the time-zone lock on
// every call: a list with a million times, or a scan on many threads, would
// queue on it.
constexpr long days_from_civil(long year, int month, int day)
{
    const long y = month <= 2 ? year - 1 : year;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long year_of_era = y - era * 400;
    const long day_of_year = (153L * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// Seconds since the epoch of a UTC date and time whose fields are in range
// (a leap second, 60, counts as the first second of the next minute, as
// timegm counts it).
constexpr std::time_t utc_seconds(long year, int month, int day, int hour, int minute, int second)
{
    return static_cast<std::time_t>(days_from_civil(year, month, day) * 86400L + hour * 3600L + minute * 60L + second);
}

// The same for a broken-down time as the crypto library fills it in: years
// since 1900, months from 0.
constexpr std::time_t utc_seconds(const std::tm& tm)
{
    return utc_seconds(tm.tm_year + 1900L, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace core::time
