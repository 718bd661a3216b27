#pragma once

#include <optional>
#include <string>
#include <vector>

namespace console {

// Hands the trust anchor files to the crypto layer. Throws std::runtime_error
// naming the file when one cannot be read or is not a certificate.
void apply_anchors(const std::optional<std::string>& signer_anchor,
                   const std::optional<std::string>& timestamp_anchor);

// True when the build embedded the taggant signers' root.
bool has_builtin_signer_root();

// The revocation files named by a TAGGANT_REVOKED value: split at ':',
// empty parts skipped.
std::vector<std::string> split_revocation_variable(const std::string& value);

// Reads and checks every revocation file and makes them the revocations of
// this process; nothing is installed when one fails (std::runtime_error
// naming the file). The trusted roots are loaded for it, so the anchors must
// be applied first and cannot change afterwards. No files: nothing happens.
void install_revocation_files(const std::vector<std::string>& files);

} // namespace console
