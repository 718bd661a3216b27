#pragma once

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/analysis/analysis.hpp"
#include "core/analysis/file_report.hpp"

namespace console {

// Reads and checks the trust anchor files. Throws std::runtime_error naming
// the file when one cannot be read or is not a certificate.
core::analysis::trust_anchors_t read_anchors(const std::optional<std::string>& signer_anchor,
                                             const std::optional<std::string>& timestamp_anchor);

// The context a run analyses under: the anchors, then every revocation file
// read and checked against the signers' roots (std::runtime_error naming
// the file when one fails). No files: nothing is revoked.
core::analysis::analysis_context_t make_context(const core::analysis::trust_anchors_t& anchors,
                                                const std::vector<std::string>& revocation_files);

// The warnings of one run about revocation files whose CRL in the SPV's name
// does not verify with the SPV's key. Used by the thread that emits.
class revocation_warnings_t {
public:
    // For each such file of the entry, one line on `out`:
    //   Warning: revocation list "<file>": its signature does not verify with the key of "<SPV subject>"; it is ignored
    // each (file, SPV) once per run, so that a scan of many files by one SPV
    // says it once. Called in walk order, so which file says it does not
    // depend on the number of jobs. Flushes standard output first when it
    // writes, for a shared terminal.
    void warn(std::ostream& out, const core::analysis::file_report_t& entry);

private:
    std::set<std::pair<std::string, std::string>> said_;
};

}  // namespace console
