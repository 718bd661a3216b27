#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "console/records.hpp"

namespace console {

// Hands the trust anchor files to the crypto layer. Throws std::runtime_error
// naming the file when one cannot be read or is not a certificate.
void apply_anchors(const std::optional<std::string>& signer_anchor, const std::optional<std::string>& timestamp_anchor);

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

// For each revocation file of the entry whose CRL in the SPV's name does not
// verify with the SPV's key, one line on `out`:
//   Warning: revocation list "<file>": its signature does not verify with the key of "<SPV subject>"; it is ignored
// each (file, SPV) once since the revocation files were installed, so that
// a scan of many files by one SPV says it once. Called in walk order, so
// which file says it does not depend on the number of jobs. Flushes
// standard output first when it writes, for a shared terminal.
void warn_of_unverified_revocation_lists(std::ostream& out, const entry_t& entry);

}  // namespace console
