#pragma once
// The command line: options, output flags, trust anchors, and the program
// flow from the banner to the exit code.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include "console/inputs.hpp"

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

// The trust anchor files of a role: each occurrence of the option when
// given, else the one file of the environment variable when it is set and
// not empty, else none (the system folder's turn).
std::vector<std::string> anchor_files(const boost::program_options::variables_map& options, const char* option,
                                      const char* variable);

// The whole program after the process-wide set-up: banner, options, anchors,
// run. Returns the exit code.
int main_program(int argc, char* argv[]);

}  // namespace console
