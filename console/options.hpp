#pragma once
// The command line: the option table, its parsing, and what the options
// say (output flags, trust files, what standard output holds). The program
// that follows them is in program.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include "console/inputs.hpp"
#include "run/environment.hpp"

namespace console {

// The options in the order of the help listing.
boost::program_options::options_description make_options_description();

// A parsed command line: the option values, and the inputs in the order
// given (-i, bare paths and --files-from alike).
struct command_line_t {
    boost::program_options::variables_map options;
    std::vector<input_source_t> inputs;
    // The last of --summary and --no-summary; none when neither was given.
    std::optional<bool> summary;
};

// Parses the arguments (the program's name first) as the program does.
// Throws the option library's errors, and a usage error when standard input
// is read twice (two "-", or "-" and "--files-from -").
command_line_t parse_command_line(const std::vector<std::string>& arguments);

// Throws the option library's required-option error for --input when the
// command line names no input at all.
void require_inputs(const command_line_t& command);

// The output flags (report/output_flags.hpp) chosen by the switches of a
// parsed command line.
std::uint32_t output_flags(const boost::program_options::variables_map& options);

// The trust the options give: each occurrence of --anchor, --anchor-tsa
// and --revoked, in order; run::resolve_environment fills in what they
// leave out.
run::trust_options_t trust_options(const boost::program_options::variables_map& options);

// Whether "--json -" or "-r -" sends that format to standard output.
bool json_to_standard_output(const boost::program_options::variables_map& options);
bool report_to_standard_output(const boost::program_options::variables_map& options);
// Whether standard output holds a format (JSON lines or the XML report)
// and nothing else.
bool standard_output_reserved(const boost::program_options::variables_map& options);
// The same for a command line that did not parse, so that even its usage
// error keeps standard output clean: "--json -", "--json=-", "-r -",
// "-r-", "--report -" and the abbreviations the parser takes for them.
bool standard_output_reserved(const std::vector<std::string>& arguments);

// The whole program after the process-wide set-up: banner, options, anchors,
// run. Returns the exit code.
int main_program(int argc, char* argv[]);

}  // namespace console
