#pragma once

// Packer identification: the name of the packer product, looked up by the
// first subject common name of the taggant's SPV certificate.

#include <string>

namespace core::pe {

// The packer name for `common_name` (exact byte comparison: case-sensitive,
// no trimming), or "Unknown" when the table has no such key. The table is
// built once per process, on the first call, behind a once-flag.
std::string packer_name(const std::string& common_name);

}  // namespace core::pe
