#pragma once

// The ISO 8601 times that revocation lists write after a thumbprint:
// "YYYY-MM-DD", or "YYYY-MM-DDTHH:MM:SS" with "Z" or a "+HH:MM"/"-HH:MM"
// offset (fractions of a second are allowed and dropped). A time without a
// zone is refused: it names no one instant.

#include <cstddef>
#include <ctime>
#include <optional>
#include <string_view>

#include "core/time/calendar.hpp"

namespace core::time {

namespace detail {

// Consumes `c` at `at`; false when another byte, or none, is there.
inline bool expect(std::string_view text, std::size_t& at, char c)
{
    if (at >= text.size() || text[at] != c)
        return false;
    ++at;
    return true;
}

}  // namespace detail

// Seconds since the epoch (UTC), or none when the text is not such a time.
inline std::optional<std::time_t> parse_iso8601(std::string_view text)
{
    std::size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!read_digits(text, at, 4, year) || !detail::expect(text, at, '-') || !read_digits(text, at, 2, month)
        || !detail::expect(text, at, '-') || !read_digits(text, at, 2, day))
        return std::nullopt;
    long offset = 0;
    if (at < text.size()) {
        if (!detail::expect(text, at, 'T') || !read_digits(text, at, 2, hour) || !detail::expect(text, at, ':')
            || !read_digits(text, at, 2, minute) || !detail::expect(text, at, ':') || !read_digits(text, at, 2, second))
            return std::nullopt;
        if (at < text.size() && text[at] == '.') {
            ++at;
            const std::size_t start = at;
            while (at < text.size() && is_digit(text[at]))
                ++at;
            if (at == start)
                return std::nullopt;
        }
        if (at < text.size() && text[at] == 'Z') {
            ++at;
        } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            const long sign = text[at] == '-' ? -1 : 1;
            ++at;
            int oh = 0, om = 0;
            if (!read_digits(text, at, 2, oh) || !detail::expect(text, at, ':') || !read_digits(text, at, 2, om)
                || oh > 23 || om > 59)
                return std::nullopt;
            offset = sign * (oh * 3600L + om * 60L);
        } else {
            return std::nullopt;  // a time without a zone is ambiguous
        }
    }
    if (at != text.size())
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59
        || second > 60)
        return std::nullopt;
    return utc_seconds(year, month, day, hour, minute, second) - offset;
}

}  // namespace core::time
