#pragma once

// Packer identification: the name of the packer product, looked up by the
// first subject common name of the taggant's SPV certificate.

#include "core/taggant/format.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace core::taggant {

// The packer fields at the start of the taggant blob (format.hpp).
using format::packer_fields_t;

// The packer fields of a blob. The blob must hold the fixed part
// (blob_minimum_size bytes); a shorter one throws std::out_of_range.
packer_fields_t read_packer_fields(const std::vector<unsigned char>& blob);

// The packer name for `common_name` (exact byte comparison: case-sensitive,
// no trimming), or "Unknown" when the table has no such key. The table is
// built once per process, on the first call, behind a once-flag.
std::string packer_name(const std::string& common_name);

}  // namespace core::taggant
