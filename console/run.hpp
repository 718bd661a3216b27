#pragma once
// The run: open the report, walk the input, analyse and report each file.

#include <cstddef>
#include <cstdint>

#include <boost/filesystem/path.hpp>

#include "console/records.hpp"
#include "console/report.hpp"

namespace console {

struct run_options_t {
    // Files analysed at once. 1 analyses each file on the walking thread;
    // more start that many workers. The output does not depend on it.
    unsigned jobs = 1;
    // A failure that would end the run skips its file or directory with a
    // warning on standard error instead.
    bool keep_going = false;
    // A self-updating status line on standard error (only when it is a
    // terminal; the caller decides).
    bool progress = false;
};

struct run_summary_t {
    std::size_t skipped = 0;   // files and directories left out under keep_going
};

// An empty report path writes no report. Throws on the first failure (unless
// keep_going); the report, when one is open, is then ended well-formed and
// holds every file before the failing one in walk order.
run_summary_t run_analysis(const boost::filesystem::path& input, const boost::filesystem::path& report,
                           std::uint32_t flags, const run_options_t& options = {});

// Analyses one file, writes it into the report (when there is one), then
// prints it (when flags are not 0).
void process_file(const boost::filesystem::path& path, report_t* report, std::uint32_t flags);

// Everything a file's analysis produced goes out here, once per file, in walk
// order, on one thread: the report entry first, then the console lines.
void emit_entry(const entry_t& entry, const boost::filesystem::path& path, report_t* report,
                std::uint32_t flags);

// The number of online processors, at least 1.
unsigned default_jobs();

} // namespace console
