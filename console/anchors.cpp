/*
 * Turns optional anchor names and a list of revocation file names into the trust anchors and
 * context an analysis runs under, and reports the revocation lists that an entry marks as
 * unverified. The anchors come first, since the context is built from them; warnings are drawn
 * later from finished entries.
 */
#include "console/anchors.hpp"

#include <iostream>

#include <boost/filesystem/path.hpp>

#include "report/console_text.hpp"

namespace console {

core::analysis::trust_anchors_t read_anchors(const std::optional<std::string>& signer_anchor,
                                             const std::optional<std::string>& timestamp_anchor)
{
    core::analysis::analysis_options_t files;
    // An absent option leaves its list empty, and read_trust_anchors sees no entry for it.
    if (signer_anchor)
        files.signer_anchors.emplace_back(*signer_anchor);
    if (timestamp_anchor)
        files.tsa_anchors.emplace_back(*timestamp_anchor);
    return core::analysis::read_trust_anchors(files);
}

namespace {

// Between double quotes, '"' and '&' escaped and the rest made console-safe,
// as paths print: a name cannot close the quotes early and pass for another.
std::string quoted(const std::string& text) { return report::quoted_path(boost::filesystem::path(text)); }

}  // namespace

void revocation_warnings_t::warn(std::ostream& out, const core::analysis::file_report_t& entry)
{
    const auto& lists = entry.taggant.unverified_revocation_lists;
    if (lists.empty())
        return;
    const std::string& spv = entry.taggant.spv.subject;
    for (const auto& file : lists) {
        // emplace gives false for a pair already held: lists a and b under SPV X print two lines,
        // a under X again prints none, and a under SPV Y prints a third.
        if (!said_.emplace(file, spv).second)
            continue;
        std::cout.flush();
        out << "Warning: revocation list " << quoted(file) << ": its signature does not verify with the key of "
            << quoted(spv) << "; it is ignored\n";
    }
}

core::analysis::analysis_context_t make_context(const core::analysis::trust_anchors_t& anchors,
                                                const std::vector<std::string>& revocation_files)
{
    return core::analysis::analysis_context_t(
        anchors, std::vector<boost::filesystem::path>(revocation_files.begin(), revocation_files.end()));
}

}  // namespace console
