/*
 * Cuts a string at each ':' into its non-empty parts, keeping their order and any duplicates.
 */
#include "core/analysis/revocation_variable.hpp"

namespace core::analysis {

std::vector<std::string> split_revocation_variable(const std::string& value)
{
    std::vector<std::string> files;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(':', start);
        if (end == std::string::npos)
            end = value.size();
        if (end > start)
            files.push_back(value.substr(start, end - start));
        // After the last part end is size(), so start passes it and the loop ends.
        start = end + 1;
    }
    return files;
}

}  // namespace core::analysis
