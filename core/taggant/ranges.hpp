#pragma once

// Range sets for the two file hashes: ordered, disjoint, half-open byte
// ranges [start, end) of unsigned 64-bit file offsets. Adding merges with
// every range that overlaps or abuts; removing cuts out, splitting a range in
// two where needed. An empty range (end <= start) is never stored, and
// adding or removing one changes nothing.

#include <boost/icl/interval_set.hpp>
#include <boost/icl/right_open_interval.hpp>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace core::taggant {

using range_interval_t = boost::icl::right_open_interval<std::uint64_t, std::less>;
using range_set_t = boost::icl::interval_set<std::uint64_t, std::less, range_interval_t>;

// The (offset, length) list the range source plays.
using source_range_t = std::pair<std::int64_t, std::int64_t>;  // range_source_impl_t::range_t

void add_range(range_set_t& set, std::uint64_t start, std::uint64_t end);
void remove_range(range_set_t& set, std::uint64_t start, std::uint64_t end);

// start + length, or UINT64_MAX when the sum would pass it.
std::uint64_t saturating_end(std::uint64_t start, std::uint64_t length);

// The set as (offset, length) pairs in ascending order, for the range source,
// which takes signed 64-bit values: a start or length of 2^63 or more turns
// negative and the source refuses it with "bad offset", except a length of
// 2^64 - 1, which it reads as "to the end of the data".
std::vector<source_range_t> to_source_ranges(const range_set_t& set);

// The ranges as (start, end) pairs in ascending order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> to_pairs(const range_set_t& set);

}  // namespace core::taggant
