#pragma once
// The run: open the report, walk the input, analyse and report each file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include <sys/types.h>

#include <boost/filesystem/path.hpp>

#include "console/anchors.hpp"
#include "console/inputs.hpp"
#include "console/report.hpp"
#include "console/run_outputs.hpp"
#include "core/analysis/file_report.hpp"
#include "core/analysis/scan.hpp"

namespace console {

struct run_options_t {
    // The trust every file is analysed under; by default the built-in roots.
    core::analysis::analysis_context_t context;
    // Files analysed at once. 1 analyses each file on the walking thread;
    // more start that many workers. The output does not depend on it.
    unsigned jobs = 1;
    // A failure that would end the run skips its file or directory with a
    // warning on standard error instead.
    bool keep_going = false;
    // A self-updating status line on standard error (only when it is a
    // terminal; the caller decides).
    bool progress = false;
    // JSON Lines and the verdict tally, when given: they receive every file
    // after its report entry and console lines.
    run_outputs_t* outputs = nullptr;
    // Files (by device and inode) a directory walk leaves out without a word:
    // the run's own outputs when they lie in the tree it scans. An input
    // given directly is not looked up here.
    std::set<std::pair<dev_t, ino_t>> excluded;
    // Each file's SHA-256 in its record (file_options_t::sha256).
    bool sha256 = false;
};

struct run_summary_t {
    std::size_t skipped = 0;  // files and directories left out under keep_going
};

// An empty report path writes no report. Throws on the first failure (unless
// keep_going); the report, when one is open, is then ended well-formed, put
// in place and holds every file before the failing one in walk order. When
// the report itself cannot be written (output_error_t) it is removed and the
// file at its path stays as it was.
run_summary_t run_analysis(const boost::filesystem::path& input, const boost::filesystem::path& report,
                           std::uint32_t flags, const run_options_t& options = {});

// The same over several inputs, each walked (or analysed) in turn as one
// run, with a report the caller opened (or none), which it leaves open.
run_summary_t run_analysis(input_list_t& inputs, xml_output_t* report, std::uint32_t flags,
                           const run_options_t& options = {});

// The same with a report the caller opened (or none), and closes.
run_summary_t run_analysis(const boost::filesystem::path& input, xml_output_t* report, std::uint32_t flags,
                           const run_options_t& options = {});

// The ordered scan and the walk are the analysis library's.
using core::analysis::default_jobs;
using core::analysis::scan_files;
using core::analysis::scan_sink_t;
using core::analysis::walk_files;

// Analyses one file, writes it into the report (when there is one), then
// prints it (when flags are not 0) and its warnings (on standard error).
void process_file(const core::analysis::analysis_context_t& context, const boost::filesystem::path& path,
                  xml_output_t* report, std::uint32_t flags, run_outputs_t* outputs = nullptr);

// Everything a file's analysis produced goes out here, once per file, in walk
// order, on one thread: the report entry, the console lines, the warnings,
// then the other outputs. `warnings` remembers the revocation warnings the
// run has given. Throws output_error_t when one of them (standard output
// included) has failed to write.
void emit_entry(const core::analysis::file_report_t& entry, const boost::filesystem::path& path, xml_output_t* report,
                std::uint32_t flags, revocation_warnings_t& warnings, run_outputs_t* outputs = nullptr);

}  // namespace console
