// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a run emits beside the XML report and the console report, file by
// file in report order: the JSON Lines stream and the verdict tally behind
// --exit-code.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "console/json_lines.hpp"
#include "core/analysis/file_report.hpp"
#include "run/exit_status.hpp"

namespace console {

using run::exit_error;

// Counts the console verdicts: [Taggant VALID], [Taggant INVALID], and the
// rest ([No Taggant], [Invalid PE]).
class verdict_tally_t {
public:
    void count(const core::analysis::file_report_t& entry);
    void count_error() { ++skipped_; }
    // An error that ended the run, or an output that failed.
    void count_failure() { ++errors_; }

    // The counts for run::exit_status; `failed` when an error ended the
    // run, `output_failed` when an output could not be written.
    run::run_tally_t tally(bool failed, bool output_failed) const;
    // The status of --exit-code (run::exit_status) after the files counted
    // and the errors counted.
    int exit_code() const { return run::exit_status(tally(errors_ != 0, false), true); }

    // "Summary: N files: N Taggant VALID, N Taggant INVALID, N No Taggant,
    // N Invalid PE; N skipped, N errors", in the console's verdict words.
    // Skipped files and directories are not among the files; the errors are
    // those printed as "Error:" lines, which ended the run or an output.
    std::string summary() const;

private:
    std::size_t valid_ = 0;
    std::size_t invalid_ = 0;
    std::size_t unverified_ = 0;
    std::size_t no_taggant_ = 0;  // of the unverified
    std::size_t skipped_ = 0;
    std::size_t errors_ = 0;
};

struct run_outputs_t {
    std::unique_ptr<json_lines_writer_t> json;  // none without --json
    verdict_tally_t tally;

    // One analysed file, called where the XML entry and the console lines
    // are written, so that all outputs keep one order.
    void emit(const core::analysis::file_report_t& entry, const boost::filesystem::path& path);

    // A file skipped after an error when the run goes on past errors.
    void emit_error(const boost::filesystem::path& path, const std::string& message);
};

}  // namespace console
