#pragma once
// The command line: options, output flags, trust anchors, and the program
// flow from the banner to the exit code.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

namespace console {

// The options in the order of the help listing.
boost::program_options::options_description make_options_description();

// The output flags (report/output_flags.hpp) chosen by the switches of a
// parsed command line.
std::uint32_t output_flags(const boost::program_options::variables_map& options);

// A trust anchor file: the option when given, else the environment variable
// when it is set and not empty, else none.
std::optional<std::string> anchor_file(const boost::program_options::variables_map& options, const char* option,
                                       const char* variable);

// The whole program after the process-wide set-up: banner, options, anchors,
// run. Returns the exit code.
int main_program(int argc, char* argv[]);

}  // namespace console
