#pragma once

#include <optional>
#include <string>

namespace console {

// Hands the trust anchor files to the crypto layer. Throws std::runtime_error
// naming the file when one cannot be read or is not a certificate.
void apply_anchors(const std::optional<std::string>& signer_anchor,
                   const std::optional<std::string>& timestamp_anchor);

// True when the build embedded the taggant signers' root.
bool has_builtin_signer_root();

} // namespace console
