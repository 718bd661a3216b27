/*
 * Edits sets of half-open file ranges [start, end) and flattens them, in ascending order, into the
 * lists that other code takes. Lengths can be turned into ends with saturating_end before a range
 * is added or removed.
 */
#include "core/taggant/ranges.hpp"

#include <limits>

namespace core::taggant {

void add_range(range_set_t& set, std::uint64_t start, std::uint64_t end)
{
    // An empty or reversed pair leaves the set unchanged.
    if (start < end)
        set.add(range_interval_t(start, end));
}

void remove_range(range_set_t& set, std::uint64_t start, std::uint64_t end)
{
    if (start < end)
        set.subtract(range_interval_t(start, end));
}

std::uint64_t saturating_end(std::uint64_t start, std::uint64_t length)
{
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Compares with the room left, because start + length could wrap: with start = max - 4 and
    // length = 10, 10 > 4 gives max.
    return length > max - start ? max : start + length;
}

std::vector<source_range_t> to_source_ranges(const range_set_t& set)
{
    std::vector<source_range_t> ranges;
    ranges.reserve(boost::icl::interval_count(set));
    for (const range_interval_t& range : set) {
        const std::uint64_t start = range.lower();
        const std::uint64_t length = range.upper() - range.lower();
        // Two's-complement conversion (defined since C++20, and what g++ does).
        ranges.emplace_back(static_cast<std::int64_t>(start), static_cast<std::int64_t>(length));
    }
    return ranges;
}

// Keeps the end, not the length: [16, 48) gives (16, 48) here but (16, 32) in to_source_ranges.
std::vector<std::pair<std::uint64_t, std::uint64_t>> to_pairs(const range_set_t& set)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    pairs.reserve(boost::icl::interval_count(set));
    for (const range_interval_t& range : set)
        pairs.emplace_back(range.lower(), range.upper());
    return pairs;
}

}  // namespace core::taggant
