// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the environment and the system folders add to a run's options: the
// anchors and revocation files of TAGGANT_ANCHOR, TAGGANT_ANCHOR_TSA and
// TAGGANT_REVOKED, the system anchor folder (TAGGANT_ANCHOR_DIR, else the
// one built in) and the folder for temporary files (TMPDIR). The faces read
// them here, and nowhere else: the library below takes them as arguments.

#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "core/analysis/analysis.hpp"

namespace run {

// The variables and folders of a run, as read at one moment.
struct environment_t {
    // TAGGANT_ANCHOR and TAGGANT_ANCHOR_TSA, when set and not empty.
    std::optional<boost::filesystem::path> signer_anchor;
    std::optional<boost::filesystem::path> tsa_anchor;
    // The files of TAGGANT_REVOKED, when it is set: split at ':', empty
    // parts skipped.
    std::optional<std::vector<boost::filesystem::path>> revocation_files;
    // TAGGANT_ANCHOR_DIR when set and not empty, else the folder built in
    // (<sysconfdir>/taggant/anchors). Its "signers" and "tsa" folders hold
    // the roots of each role.
    boost::filesystem::path anchor_directory;
    // TMPDIR when set and not empty, else /tmp.
    std::string temporary_directory;

    // This process's environment now.
    static environment_t read();
    // The folders alone, for a caller that names its own anchors and
    // revocation files (the C library): the variables play no part.
    static environment_t folders();
};

// The revocation files named by a TAGGANT_REVOKED value: split at ':',
// empty parts skipped.
std::vector<std::string> split_revocation_variable(const std::string& value);

// What a face's own options give; empty lists and no revocation list leave
// the choice to the environment.
struct trust_options_t {
    std::vector<boost::filesystem::path> signer_anchors;
    std::vector<boost::filesystem::path> tsa_anchors;
    std::optional<std::vector<boost::filesystem::path>> revocation_files;
};

// The files the options and the variables name: for each role the files
// given, else the file of the role's variable (none leaves the role to the
// system folder); the revocation files given, else those of TAGGANT_REVOKED.
trust_options_t resolve_variables(const trust_options_t& given, const environment_t& environment);

// The analysis options of a run, for each role: the files given, else the
// file of the role's variable, else the files of the role's system folder as
// added anchors (beside the built-in roots); the revocation files given,
// else those of TAGGANT_REVOKED. Lists the folders but reads no
// certificate; a folder that cannot be listed throws std::runtime_error
// naming it.
core::analysis::analysis_options_t resolve_environment(const trust_options_t& given,
                                                       const environment_t& environment = environment_t::read());

}  // namespace run
