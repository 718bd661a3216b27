// SPDX-License-Identifier: Apache-2.0
#include "console/options.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>

#include "console/report.hpp"
#include "report/output_flags.hpp"

namespace console {

namespace po = boost::program_options;

// A switch declared with bool_switch holds false when not given, so callers may read it with
// as<bool>() once the line has parsed. An option with a value is absent until given and needs
// count() first. Values are looked up by these long names, so a renamed option must change in
// those strings too.
po::options_description make_options_description()
{
    po::options_description options("\nOptions");
    // clang-format off
    options.add_options()
        ("help,h", "Help message.")
        ("input,i", po::value<std::vector<std::string>>(),
         "Input file or directory; repeatable, and paths may follow the options without -i; - reads one file from standard input.")
        ("report,r", po::value<std::string>(), "XML report file path; - for standard output.")
        ("certificates,c", po::bool_switch(), "Print basic information about SPV and User certificates.")
        ("certificates-verbose,v", po::bool_switch(), "Print all information about SPV and User certificates.")
        ("basic,b", po::bool_switch(), "Print basic validation information.")
        ("packer-info,p", po::bool_switch(), "Print packer info.")
        ("timestamp,t", po::bool_switch(), "Print timestamp (with -b, which shows it already; alone it adds nothing).")
        ("minimal,m", po::bool_switch(), "Minimal output to console.")
        ("silent,s", po::bool_switch(), "Don't print anything in console for each file (the banner, warnings and errors still show).")
        // After the others: "--a" prefixed nothing before, so no existing
        // prefix becomes ambiguous; "--anchor" matches exactly and wins over
        // "--anchor-tsa".
        ("anchor", po::value<std::vector<std::string>>(), "Trust this file's certificates (PEM or DER) as the taggant signers' roots. Repeatable.")
        ("anchor-tsa", po::value<std::vector<std::string>>(), "Trust this file's certificates (PEM or DER) as the time-stamping roots. Repeatable.")
        // No earlier long option starts with "v", "j" or "e": no prefix
        // that worked before becomes ambiguous.
        ("version", "Print the version and exit.")
        ("json", po::value<std::string>(), "JSON Lines file path, one object per file; - for standard output.")
        ("exit-code", po::bool_switch(), "Exit status by verdict: 0 all VALID, 2 any INVALID, 3 otherwise; 1 an error, as without it.")
        ("jobs,j", po::value<int>(), "Files analysed at once (default: the number of processors). The output does not depend on it.")
        ("keep-going", po::bool_switch(), "Skip a file or directory that cannot be read, with a warning, instead of stopping; a skip makes the exit status 1 (an INVALID file's 2 still wins under --exit-code).")
        // "--r" and "--re" would now prefix two options; main_program keeps
        // them meaning "--report", as they always did.
        ("revoked", po::value<std::vector<std::string>>()->composing(),
         "Revocation list: a CRL (PEM or DER) or a list of SHA-256 thumbprints; repeatable.")
        // "--s" would now prefix several options; main_program keeps it meaning
        // "--silent", as it always did.
        ("files-from", po::value<std::vector<std::string>>(),
         "Analyse the paths listed in this file, one per line (- for standard input); repeatable.")
        ("null,0", po::bool_switch(), "With --files-from: the paths end with a NUL byte, not a line feed.")
        ("summary", po::bool_switch(),
         "Print the counts of verdicts, skips and errors on standard error at the end (the default when it is a terminal and standard output holds no --json - or -r -).")
        ("no-summary", po::bool_switch(), "Print no summary.")
        ("sha256", po::bool_switch(), "Add each file's SHA-256 to the JSON lines (a taggant's full-file hash gives it from its own read; any other file is read once more).");
    // clang-format on
    return options;
}

// --silent wins over the other switches: "-s -b" gives 0. Otherwise the bits add up, so "-p -t"
// sets both packer info and timestamp.
std::uint32_t output_flags(const po::variables_map& options)
{
    // count() comes first because as<bool>() throws on an option the map does not hold.
    const auto on = [&](const char* name) { return options.count(name) != 0 && options[name].as<bool>(); };
    if (on("silent"))
        return 0;
    std::uint32_t flags = 0;
    if (on("packer-info"))
        flags |= report::output_packer_info;
    if (on("timestamp"))
        flags |= report::output_timestamp;
    if (on("certificates"))
        flags |= report::output_certificates;
    // The verbose switch brings the plain flag along: "-v" alone gives the same flags as "-c -v".
    if (on("certificates-verbose"))
        flags |= report::output_certificates | report::output_certificates_verbose;
    if (on("minimal"))
        flags |= report::output_minimal;
    if (on("basic"))
        flags |= report::output_basic;
    // Zero is kept for --silent, so a line with none of these switches must still return a flag.
    return flags == 0 ? report::output_minimal : flags;
}

// The match is exact: "--json ./-" names a file called - in the current folder. It reads the
// stored values alone, so parse_command_line can call it before notify() has run.
bool json_to_standard_output(const po::variables_map& options)
{
    return options.count("json") != 0 && options["json"].as<std::string>() == "-";
}

bool report_to_standard_output(const po::variables_map& options)
{
    return options.count("report") != 0 && options["report"].as<std::string>() == standard_output_report_name;
}

// When this holds, run_program sends the banner to standard error and uses 0 as the output flags.
bool standard_output_reserved(const po::variables_map& options)
{
    return json_to_standard_output(options) || report_to_standard_output(options);
}

// Works on the raw text, since a failed parse leaves no option values to ask. Each argument is
// split at its first =, and the value is what follows it, or else the next argument. "--js=-"
// gives the name "--js" and the value "-", so the answer is true.
bool standard_output_reserved(const std::vector<std::string>& arguments)
{
    // True when name is a prefix of option with at least shortest characters. A name longer than
    // the option never matches.
    const auto names = [](const std::string& name, const std::string& option, std::size_t shortest) {
        return name.size() >= shortest && option.compare(0, name.size(), name) == 0;
    };
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--")
            break;
        // The short form with its value attached has no = to split at, so it is matched whole.
        if (argument == "-r-")
            return true;
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        // "--js" is the shortest form that is not also a prefix of --jobs, hence 4. "--r" counts,
        // hence 3, because keep_old_prefixes turns it into --report.
        const bool is_output = names(name, "--json", 4) || names(name, "--report", 3) || name == "-r";
        if (!is_output)
            continue;
        // An option that ends the line gets an empty value, which keeps the index in range.
        const std::string value = equals != std::string::npos ? argument.substr(equals + 1)
                                                              : (i + 1 < arguments.size() ? arguments[i + 1] : "");
        if (value == "-")
            return true;
    }
    return false;
}

namespace {

// "--r" and "--re" (with "=value" or not) abbreviated "--report" before
// "--revoked" existed, and "--s" abbreviated "--silent" before "--summary"
// and "--sha256"; they keep doing so.
std::vector<std::string> keep_old_prefixes(std::vector<std::string> arguments)
{
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        std::string& argument = arguments[i];
        // Later arguments are paths, and a file called --s must keep its name.
        if (argument == "--")
            break;
        // Only the name is replaced, so "--r=out.xml" becomes "--report=out.xml".
        const std::string name = argument.substr(0, argument.find('='));
        if (name == "--r" || name == "--re")
            argument.replace(0, name.size(), "--report");
        else if (name == "--s")
            argument.replace(0, name.size(), "--silent");
    }
    return arguments;
}

}  // namespace

run::trust_options_t trust_options(const po::variables_map& options)
{
    // An option that was not given yields an empty list, where as() would throw.
    const auto paths = [&options](const char* option) {
        std::vector<boost::filesystem::path> files;
        if (options.count(option) != 0) {
            for (const auto& file : options[option].as<std::vector<std::string>>())
                files.emplace_back(file);
        }
        return files;
    };
    run::trust_options_t trust;
    trust.signer_anchors = paths("anchor");
    trust.tsa_anchors = paths("anchor-tsa");
    // Assigned only when the option was given; otherwise the field keeps its initial value, unlike
    // the two anchor lists, which are assigned either way.
    if (options.count("revoked") != 0)
        trust.revocation_files = paths("revoked");
    return trust;
}

// The values go into the library's map, but the inputs are collected by walking the parsed
// options, because the map groups values by option and loses the order between them. For "-i a
// --files-from l b" the inputs are a, l, b.
command_line_t parse_command_line(const std::vector<std::string>& arguments)
{
    const std::vector<std::string> kept = keep_old_prefixes(arguments);
    // These point into the strings of kept, which must stay unchanged until the parser has run.
    std::vector<const char*> pointers;
    for (const auto& argument : kept)
        pointers.push_back(argument.c_str());
    // Every bare argument is an input, in its place among the -i options.
    po::positional_options_description positional;
    positional.add("input", -1);
    // The parser and what it parsed refer to the description.
    const po::options_description description = make_options_description();
    // An unknown or ambiguous option throws here; parse() in program.cpp holds the exception until
    // the banner is out.
    const po::parsed_options parsed = po::command_line_parser(static_cast<int>(pointers.size()), pointers.data())
                                          .options(description)
                                          .positional(positional)
                                          .run();
    command_line_t command;
    // This only fills the map; run_program calls notify later, once --help has been handled.
    po::store(parsed, command.options);
    std::size_t standard_input_readers = 0;
    // string_key is the long name even when a short form or an abbreviation was typed, so one
    // spelling is enough in these comparisons.
    for (const auto& option : parsed.options) {
        // Each occurrence overwrites the one before: "--summary --no-summary" ends as false.
        if (option.string_key == "summary" || option.string_key == "no-summary") {
            command.summary = option.string_key == "summary";
            continue;
        }
        if ((option.string_key != "input" && option.string_key != "files-from") || option.value.empty())
            continue;
        input_source_t source;
        source.name = option.value.front();
        // A list called - stays a list, so its content is read as paths, yet it counts as a
        // reader: "-" with "--files-from -" makes 2 and is refused below.
        if (option.string_key == "files-from")
            source.kind = input_source_t::list;
        else if (source.name == standard_input_name)
            source.kind = input_source_t::standard_input;
        if (source.name == standard_input_name)
            ++standard_input_readers;
        command.inputs.push_back(std::move(source));
    }
    // Standard input holds one stream: a second reader would get nothing.
    if (standard_input_readers > 1)
        throw po::error("standard input can be read only once: give - or --files-from - once");
    // Standard output holds one format: two would interleave into neither.
    if (json_to_standard_output(command.options) && report_to_standard_output(command.options))
        throw po::error("standard output can hold only one format: give --json - or -r -, not both");
    return command;
}

// Kept apart from parsing so that --help and --version work without an input. print_failure
// answers this error with the option listing.
void require_inputs(const command_line_t& command)
{
    if (command.inputs.empty())
        throw po::required_option("--input");
}

}  // namespace console
