#include "console/options.hpp"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <string>
#include <unistd.h>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/program_options/parsers.hpp>

#include "console/anchors.hpp"
#include "console/output_file.hpp"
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
    const auto on = [&](const char* name) { return options.count(name) != 0 && options[name].as<bool>(); };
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

std::optional<std::string> anchor_file(const po::variables_map& options, const char* option, const char* variable)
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

// Prints the message of what ended the program. True when it was an output
// that could not be written; `standard_output` is set when that output was
// standard output.
bool print_failure(const std::exception_ptr& failure, const po::options_description& description, bool& standard_output)
{
    try {
        std::rethrow_exception(failure);
    } catch (const po::required_option& error) {
        std::cerr << "Error: " << error.what() << "\n" << description << "\n";
    } catch (const output_error_t& error) {
        standard_output = standard_output || error.standard_output();
        std::cerr << "Error: " << console_safe(error.what()) << "\n";
        return true;
    } catch (const std::exception& error) {
        // Messages may quote paths met in the scanned tree.
        std::cerr << "Error: " << console_safe(error.what()) << "\n";
    } catch (...) {
        std::cerr << "Unknown error occured.\n";
    }
    return false;
}

struct output_name_t {
    std::string label;  // "Report file r.xml"
    std::string noun;   // "report file r.xml"
    std::optional<path_identity_t> identity;
};

// An output path that names an input file, the other output or the file
// that standard output already writes would destroy it, or mix two outputs
// into one broken file. Nothing has been written when this refuses.
void refuse_shared_outputs(const std::string& input, const std::string& report, const po::variables_map& options)
{
    std::vector<output_name_t> outputs;
    if (!report.empty())
        outputs.push_back({"Report file " + report, "report file " + report, identify_path(report)});
    const bool json_on_standard_output = json_to_standard_output(options);
    if (options.count("json") != 0 && !json_on_standard_output) {
        const std::string json = options["json"].as<std::string>();
        outputs.push_back({"JSON file " + json, "JSON file " + json, identify_path(json)});
    }
    // A directory is walked, and its output files left out of the walk.
    std::optional<path_identity_t> input_identity;
    boost::system::error_code ignored;
    if (!boost::filesystem::is_directory(input, ignored))
        input_identity = identify_path(input);
    // Standard output counts when it holds the JSON lines, or when it is a
    // regular file, whose console lines a renamed report would cut off.
    std::optional<path_identity_t> standard_output;
    if (json_on_standard_output || standard_output_is_regular_file())
        standard_output = identify_standard_output();
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto& identity = outputs[i].identity;
        if (!identity)
            continue;
        if (input_identity && *identity == *input_identity)
            throw std::runtime_error(outputs[i].label + " is the same file as the input " + input);
        for (std::size_t j = 0; j < i; ++j) {
            if (outputs[j].identity && *identity == *outputs[j].identity)
                throw std::runtime_error(outputs[i].label + " is the same file as the " + outputs[j].noun);
        }
        if (standard_output && *identity == *standard_output)
            throw std::runtime_error(outputs[i].label + " is the same file as standard output");
    }
}

int run_program(int argc, char* argv[], bool& standard_output_reported)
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
        po::store(
            po::parse_command_line(static_cast<int>(argument_pointers.size()), argument_pointers.data(), description),
            options);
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
    // Declared out here so that whatever ends the run, the outputs are
    // still there to be put in place or removed.
    bool by_verdict = false;
    run_outputs_t outputs;
    std::unique_ptr<report_t> report_file;
    try {
        if (parse_failure)
            std::rethrow_exception(parse_failure);
        if (help) {
            std::cout << description << "\n";
            return 0;
        }
        po::notify(options);
        by_verdict = options["exit-code"].as<bool>();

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
        const core::analysis::trust_anchors_t anchors = read_anchors(signer_anchor, timestamp_anchor);
        if (!signer_anchor && !has_builtin_signer_root()) {
            std::cerr << "Warning: no taggant root certificate is built in; taggant signatures "
                         "cannot verify. Give one with --anchor FILE or TAGGANT_ANCHOR, or build "
                         "with -DTAGGANT_IEEE_ROOT_CA=FILE.\n";
        }
        run_options.context = make_context(anchors, revocation_files(options));

        // Paths are native narrow strings here: the UTF-8 conversion is the
        // identity.
        const boost::filesystem::path report_path(report);
        const boost::filesystem::path input_path(input);
        // Outputs are checked and created before any input is looked at:
        // each is a temporary file until the run ends.
        refuse_shared_outputs(input, report, options);
        if (options.count("json") != 0)
            outputs.json = std::make_unique<json_lines_writer_t>(options["json"].as<std::string>());
        if (!report.empty())
            report_file = open_report(report_path);
        if (outputs.json && outputs.json->file())
            run_options.excluded.merge(outputs.json->file()->files());
        if (report_file)
            run_options.excluded.merge(report_file->file.files());
        run_options.outputs = &outputs;
        run_options.keep_going = options["keep-going"].as<bool>();
        // The status line depends on the terminal alone: -s silences
        // standard output only.
        run_options.progress = ::isatty(STDERR_FILENO) == 1;
        run_summary_t summary;
        std::exception_ptr failure;
        try {
            summary = run_analysis(input_path, report_file.get(), flags, run_options);
        } catch (...) {
            failure = std::current_exception();
        }
        bool output_failed = false;
        if (failure)
            output_failed = print_failure(failure, description, standard_output_reported);
        // Whatever ended the run, an output that still works is put in place
        // with what it holds (a run that stopped at an unreadable folder
        // leaves the well-formed report of the files before it); one that
        // failed is removed, and the file it was to replace stays.
        if (outputs.json && outputs.json->file() && outputs.json->file()->failed()) {
            outputs.json.reset();
        } else if (outputs.json) {
            try {
                outputs.json->close();
            } catch (...) {
                output_failed = true;
                print_failure(std::current_exception(), description, standard_output_reported);
            }
        }
        if (report_file && report_file->file.failed()) {
            report_file.reset();
        } else if (report_file) {
            try {
                close_report(report_file);
            } catch (...) {
                output_failed = true;
                print_failure(std::current_exception(), description, standard_output_reported);
            }
        }
        // An output that cannot be written is an error whatever the verdicts.
        if (output_failed)
            return exit_error;
        // An INVALID file is never hidden by a later error or a skipped file.
        if (failure)
            return by_verdict && outputs.tally.any_invalid() ? exit_some_invalid : exit_error;
        if (by_verdict)
            return outputs.tally.exit_code();
        return summary.skipped != 0 ? 1 : 0;
    } catch (...) {
        print_failure(std::current_exception(), description, standard_output_reported);
    }
    return 1;
}

}  // namespace

int main_program(int argc, char* argv[])
{
    bool standard_output_reported = false;
    const int status = run_program(argc, argv, standard_output_reported);
    // As coreutils' close_stdout: the last buffered bytes and the close can
    // fail too (a full disk, a closed descriptor), and a report that did not
    // get out must not end in success.
    std::cout.flush();
    bool failed = !std::cout;
    if (!failed && ::close(STDOUT_FILENO) != 0 && errno != EBADF)
        failed = true;
    if (!failed)
        return status;
    if (!standard_output_reported)
        std::cerr << "Error: Failed to write to standard output\n";
    return exit_error;
}

}  // namespace console
