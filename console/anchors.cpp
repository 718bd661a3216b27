#include "console/anchors.hpp"

#include "core/crypto/openssl/x509_store.hpp"

namespace console {

void apply_anchors(const std::optional<std::string>& signer_anchor,
                   const std::optional<std::string>& timestamp_anchor)
{
    if (signer_anchor)
        core::crypto::openssl::set_taggant_anchor(*signer_anchor);
    if (timestamp_anchor)
        core::crypto::openssl::set_timestamp_anchor(*timestamp_anchor);
}

bool has_builtin_signer_root()
{
    return core::crypto::openssl::has_builtin_taggant_root();
}

} // namespace console
