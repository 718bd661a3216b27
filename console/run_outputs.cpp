// SPDX-License-Identifier: Apache-2.0
#include "console/run_outputs.hpp"

namespace console {

// Each entry raises exactly one of valid_, invalid_ and unverified_, so the three add up to the
// files counted. no_taggant_ is a subset of unverified_, not a fourth class.
void verdict_tally_t::count(const core::analysis::file_report_t& entry)
{
    // The same decision as the console's verdict line.
    if (!entry.valid_pe || !entry.has_taggant) {
        ++unverified_;
        if (entry.valid_pe)
            ++no_taggant_;
    } else if (entry.taggant.valid)
        ++valid_;
    else
        ++invalid_;
}

run::run_tally_t verdict_tally_t::tally(bool failed, bool output_failed) const
{
    // Files without a taggant and invalid PEs go out together as unverified_; only summary() tells
    // them apart.
    return run::run_tally_t{valid_, invalid_, unverified_, skipped_, failed, output_failed};
}

std::string verdict_tally_t::summary() const
{
    const std::size_t files = valid_ + invalid_ + unverified_;
    // The Invalid PE figure is derived: 5 unverified with 3 lacking a taggant prints 2. count()
    // never raises no_taggant_ without unverified_, which keeps the unsigned difference from
    // wrapping.
    return "Summary: " + std::to_string(files) + (files == 1 ? " file: " : " files: ") + std::to_string(valid_)
           + " Taggant VALID, " + std::to_string(invalid_) + " Taggant INVALID, " + std::to_string(no_taggant_)
           + " No Taggant, " + std::to_string(unverified_ - no_taggant_) + " Invalid PE; " + std::to_string(skipped_)
           + " skipped, " + std::to_string(errors_) + " errors";
}

void run_outputs_t::emit(const core::analysis::file_report_t& entry, const boost::filesystem::path& path)
{
    // Counting comes first, so the entry is in the tally even if the JSON write throws.
    tally.count(entry);
    if (json)
        json->write_entry(entry, path);
}

void run_outputs_t::emit_error(const boost::filesystem::path& path, const std::string& message)
{
    tally.count_error();
    if (json)
        json->write(report::error_to_json(path, message));
}

}  // namespace console
