#pragma once
// The run: open the report, walk the input, analyse and report each file.

#include <cstdint>

#include <boost/filesystem/path.hpp>

#include "console/report.hpp"
#include "console/run_outputs.hpp"

namespace console {

// An empty report path writes no report. Throws on the first failure; the
// report, when one is open, is then ended well-formed.
// Outputs, when given, receive every file after its report entry and console
// lines.
void run_analysis(const boost::filesystem::path& input, const boost::filesystem::path& report,
                  std::uint32_t flags, run_outputs_t* outputs = nullptr);

// Analyses one file, writes it into the report (when there is one), then
// prints it (when flags are not 0) and its warnings (on standard error).
void process_file(const boost::filesystem::path& path, report_t* report, std::uint32_t flags,
                  run_outputs_t* outputs = nullptr);

} // namespace console
