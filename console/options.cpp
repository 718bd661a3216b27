#include "console/options.hpp"

#include <cstdlib>
#include <exception>
#include <memory>
#include <iostream>
#include <stdexcept>

#include <unistd.h>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/program_options/parsers.hpp>

#include "console/anchors.hpp"
#include "console/printer.hpp"
#include "console/run.hpp"
#include "console/run_outputs.hpp"

namespace console {

namespace po = boost::program_options;

po::options_description make_options_description()
{
    po::options_description options("\nOptions");
    // clang-format off
    options.add_options()
        ("help", "Help message.")
        ("input,i", po::value<std::string>()->required(), "Input file or directory.")
        ("report,r", po::value<std::string>(), "XML report file path.")
        ("certificates,c", po::bool_switch(), "Print basic information about SPV and User certificates.")
        ("certificates-verbose,v", po::bool_switch(), "Print all information about SPV and User certificates.")
        ("basic,b", po::bool_switch(), "Print basic validation information.")
        ("packer-info,p", po::bool_switch(), "Print packer info.")
        ("timestamp,t", po::bool_switch(), "Print timestamp.")
        ("minimal,m", po::bool_switch(), "Minimal output to console.")
        ("silent,s", po::bool_switch(), "Don't print anything in console.")
        // After the others: "--a" prefixed nothing before, so no existing
        // prefix becomes ambiguous; "--anchor" matches exactly and wins over
        // "--anchor-tsa".
        ("anchor", po::value<std::string>(), "Trust this certificate (PEM or DER) as the taggant signers' root.")
        ("anchor-tsa", po::value<std::string>(), "Trust this certificate (PEM or DER) as the time-stamping root.")
        // No earlier long option starts with "v", "j" or "e": no prefix
        // that worked before becomes ambiguous.
        ("version", "Print the version and exit.")
        ("json", po::value<std::string>(), "JSON Lines file path, one object per file; - for standard output.")
        ("exit-code", po::bool_switch(), "Exit status by verdict: 0 all VALID, 2 any INVALID, 3 otherwise.")
        ("jobs,j", po::value<int>(), "Files analysed at once (default: the number of processors). The output does not depend on it.")
        ("keep-going", po::bool_switch(), "Skip a file or directory that cannot be read, with a warning, instead of stopping; exit status 1 when any was skipped.")
        // "--r" and "--re" would now prefix two options; main_program keeps
        // them meaning "--report", as they always did.
        ("revoked", po::value<std::vector<std::string>>()->composing(),
         "Revocation list: a CRL (PEM or DER) or a list of SHA-256 thumbprints; repeatable.");
    // clang-format on
    return options;
}

std::uint32_t output_flags(const po::variables_map& options)
{
    const auto on = [&](const char* name) {
        return options.count(name) != 0 && options[name].as<bool>();
    };
    if (on("silent"))
        return 0;
    std::uint32_t flags = 0;
    if (on("packer-info"))
        flags |= output_packer_info;
    if (on("timestamp"))
        flags |= output_timestamp;
    if (on("certificates"))
        flags |= output_certificates;
    if (on("certificates-verbose"))
        flags |= output_certificates | output_certificates_verbose;
    if (on("minimal"))
        flags |= output_minimal;
    if (on("basic"))
        flags |= output_basic;
    return flags == 0 ? output_minimal : flags;
}

std::optional<std::string> anchor_file(const po::variables_map& options, const char* option,
                                       const char* variable)
{
    if (options.count(option) != 0)
        return options[option].as<std::string>();
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0')
        return std::string(value);
    return std::nullopt;
}

namespace {

bool json_to_standard_output(const po::variables_map& options)
{
    return options.count("json") != 0 && options["json"].as<std::string>() == "-";
}

// "--r" and "--re" (with "=value" or not) abbreviated "--report" before
// "--revoked" existed; they keep doing so.
std::vector<std::string> keep_report_prefixes(int argc, char* argv[])
{
    std::vector<std::string> arguments(argv, argv + argc);
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        std::string& argument = arguments[i];
        if (argument == "--")
            break;
        const std::string name = argument.substr(0, argument.find('='));
        if (name == "--r" || name == "--re")
            argument.replace(0, name.size(), "--report");
    }
    return arguments;
}

// The revocation files: every --revoked, else those of TAGGANT_REVOKED.
std::vector<std::string> revocation_files(const po::variables_map& options)
{
    if (options.count("revoked") != 0)
        return options["revoked"].as<std::vector<std::string>>();
    const char* value = std::getenv("TAGGANT_REVOKED");
    if (value == nullptr)
        return {};
    return split_revocation_variable(value);
}

} // namespace

int main_program(int argc, char* argv[])
{
    const po::options_description description = make_options_description();
    const std::vector<std::string> arguments = keep_report_prefixes(argc, argv);
    std::vector<const char*> argument_pointers;
    for (const auto& argument : arguments)
        argument_pointers.push_back(argument.c_str());
    // The command line is read before the banner, since two of its options
    // keep standard output for themselves; a parse failure is reported only
    // after the banner, as always.
    po::variables_map options;
    std::exception_ptr parse_failure;
    try {
        po::store(po::parse_command_line(static_cast<int>(argument_pointers.size()), argument_pointers.data(),
                                            description), options);
    } catch (...) {
        parse_failure = std::current_exception();
    }
    const bool help = !parse_failure && options.count("help") != 0;
    if (!parse_failure && !help && options.count("version") != 0) {
        std::cout << "taggant " TAGGANT_VERSION "\n";
        return 0;
    }
    if (parse_failure || help || !json_to_standard_output(options)) {
        std::cout << "\nCorvane Sealcheck Console 1.1.2\n"
                     "https://www.corvane.example/sealcheck\n"
                     "\n";
    }
    try {
        if (parse_failure)
            std::rethrow_exception(parse_failure);
        if (help) {
            std::cout << description << "\n";
            return 0;
        }
        po::notify(options);

        const std::string input = options["input"].as<std::string>();
        std::string report;
        if (options.count("report") != 0)
            report = options["report"].as<std::string>();
        // With JSON on standard output, the JSON lines are all it holds.
        const std::uint32_t flags = json_to_standard_output(options) ? 0 : output_flags(options);
        run_options_t run_options;
        run_options.jobs = default_jobs();
        if (options.count("jobs") != 0) {
            // A thread per job: a count beyond this is a typing error.
            const int jobs = options["jobs"].as<int>();
            if (jobs < 1 || jobs > 1024)
                throw std::invalid_argument("--jobs must be between 1 and 1024");
            run_options.jobs = static_cast<unsigned>(jobs);
        }

        // Anchors are read and checked before any file is analysed.
        const auto signer_anchor = anchor_file(options, "anchor", "TAGGANT_ANCHOR");
        const auto timestamp_anchor = anchor_file(options, "anchor-tsa", "TAGGANT_ANCHOR_TSA");
        apply_anchors(signer_anchor, timestamp_anchor);
        if (!signer_anchor && !has_builtin_signer_root()) {
            std::cerr << "Warning: no taggant root certificate is built in; taggant signatures "
                         "cannot verify. Give one with --anchor FILE or TAGGANT_ANCHOR, or build "
                         "with -DTAGGANT_IEEE_ROOT_CA=FILE.\n";
        }
        install_revocation_files(revocation_files(options));

        // Paths are native narrow strings here: the UTF-8 conversion is the
        // identity.
        const boost::filesystem::path report_path(report);
        const boost::filesystem::path input_path(input);
        run_outputs_t outputs;
        if (options.count("json") != 0)
            outputs.json = std::make_unique<json_lines_writer_t>(options["json"].as<std::string>());
        run_options.outputs = &outputs;
        run_options.keep_going = options["keep-going"].as<bool>();
        // The status line depends on the terminal alone: -s silences
        // standard output only.
        run_options.progress = ::isatty(STDERR_FILENO) == 1;
        const run_summary_t summary = run_analysis(input_path, report_path, flags, run_options);
        if (options["exit-code"].as<bool>())
            return outputs.tally.exit_code();
        return summary.skipped != 0 ? 1 : 0;
    } catch (const po::required_option& error) {
        std::cerr << "Error: " << error.what() << "\n" << description << "\n";
    } catch (const std::exception& error) {
        // Messages may quote paths met in the scanned tree.
        std::cerr << "Error: " << console_safe(error.what()) << "\n";
    } catch (...) {
        std::cerr << "Unknown error occured.\n";
    }
    return 1;
}

} // namespace console
