#include "console/anchors.hpp"

namespace console {

// Placeholder until the crypto layer's anchor functions land.
void apply_anchors(const std::optional<std::string>&, const std::optional<std::string>&)
{
}

bool has_builtin_signer_root()
{
    return true;
}

} // namespace console
