// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a run emits beside the XML report and the console report, file by
// file in report order: the JSON Lines stream and the verdict tally behind
// --exit-code.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "console/file_report.hpp"
#include "console/json_lines.hpp"

namespace console {

// Exit statuses of --exit-code; 1 stays "error", as without it.
constexpr int exit_all_valid = 0;
constexpr int exit_error = 1;
constexpr int exit_some_invalid = 2;
constexpr int exit_none_invalid_some_unverified = 3;

// Counts the console verdicts: [Taggant VALID], [Taggant INVALID], and the
// rest ([No Taggant], [Invalid PE]).
class verdict_tally_t {
public:
    void count(const entry_t& entry);
    void count_error() { ++skipped_; }
    // An error that ended the run, or an output that failed.
    void count_failure() { ++errors_; }

    // 2 when a taggant was INVALID, whatever else happened: a file skipped
    // or an error later in the run must not hide it; else 1 after an error;
    // else 3 when a file had no taggant or was no PE image, or when no file
    // was analysed at all (nothing was shown to be valid); else 0.
    int exit_code() const;
    bool any_invalid() const { return invalid_ != 0; }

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
    void emit(const entry_t& entry, const boost::filesystem::path& path);

    // A file skipped after an error when the run goes on past errors.
    void emit_error(const boost::filesystem::path& path, const std::string& message);
};

}  // namespace console
