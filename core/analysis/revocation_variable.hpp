#pragma once
// TAGGANT_REVOKED names revocation files for every face (the program, the
// module) the same way.

#include <string>
#include <vector>

namespace core::analysis {

// The revocation files named by a TAGGANT_REVOKED value: split at ':',
// empty parts skipped.
std::vector<std::string> split_revocation_variable(const std::string& value);

}  // namespace core::analysis
