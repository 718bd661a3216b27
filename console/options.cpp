#include "console/options.hpp"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>

#include "console/anchors.hpp"
#include "console/output_file.hpp"
#include "console/report.hpp"
#include "console/run.hpp"
#include "console/run_outputs.hpp"
#include "report/console_text.hpp"

namespace console {

namespace po = boost::program_options;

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

std::uint32_t output_flags(const po::variables_map& options)
{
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
    if (on("certificates-verbose"))
        flags |= report::output_certificates | report::output_certificates_verbose;
    if (on("minimal"))
        flags |= report::output_minimal;
    if (on("basic"))
        flags |= report::output_basic;
    return flags == 0 ? report::output_minimal : flags;
}

std::vector<std::string> anchor_files(const po::variables_map& options, const char* option, const char* variable)
{
    if (options.count(option) != 0)
        return options[option].as<std::vector<std::string>>();
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0')
        return {std::string(value)};
    return {};
}

namespace {

bool json_to_standard_output(const po::variables_map& options)
{
    return options.count("json") != 0 && options["json"].as<std::string>() == "-";
}

bool report_to_standard_output(const po::variables_map& options)
{
    return options.count("report") != 0 && options["report"].as<std::string>() == standard_output_report_name;
}

// Whether standard output holds a format (JSON lines or the XML report)
// and nothing else.
bool standard_output_reserved(const po::variables_map& options)
{
    return json_to_standard_output(options) || report_to_standard_output(options);
}

// The same for a command line that did not parse, so that even its usage
// error keeps standard output clean: "--json -", "--json=-", "-r -",
// "-r-", "--report -" and the abbreviations the parser takes for them.
bool standard_output_reserved(const std::vector<std::string>& arguments)
{
    const auto names = [](const std::string& name, const std::string& option, std::size_t shortest) {
        return name.size() >= shortest && option.compare(0, name.size(), name) == 0;
    };
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--")
            break;
        if (argument == "-r-")
            return true;
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        const bool is_output = names(name, "--json", 4) || names(name, "--report", 3) || name == "-r";
        if (!is_output)
            continue;
        const std::string value = equals != std::string::npos ? argument.substr(equals + 1)
                                                              : (i + 1 < arguments.size() ? arguments[i + 1] : "");
        if (value == "-")
            return true;
    }
    return false;
}

// "--r" and "--re" (with "=value" or not) abbreviated "--report" before
// "--revoked" existed, and "--s" abbreviated "--silent" before "--summary"
// and "--sha256"; they keep doing so.
std::vector<std::string> keep_old_prefixes(std::vector<std::string> arguments)
{
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        std::string& argument = arguments[i];
        if (argument == "--")
            break;
        const std::string name = argument.substr(0, argument.find('='));
        if (name == "--r" || name == "--re")
            argument.replace(0, name.size(), "--report");
        else if (name == "--s")
            argument.replace(0, name.size(), "--silent");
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
        std::cerr << "Error: " << report::console_safe(error.what()) << "\n";
        return true;
    } catch (const std::exception& error) {
        // Messages may quote paths met in the scanned tree.
        std::cerr << "Error: " << report::console_safe(error.what()) << "\n";
    } catch (...) {
        std::cerr << "Unknown error occured.\n";
    }
    return false;
}

// An existing regular file that a run would replace must look like what
// the run writes: a slip such as "taggant -r setup.exe other.exe" must not
// replace a program with a report. Empty files, files that are not regular
// (/dev/null, a FIFO: written in place) and new files are fine.
enum class output_kind_t { xml_report, json_lines };

void refuse_foreign_file(const std::string& path, output_kind_t kind)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor == -1)
        return;  // not there, or not readable: the creation says what it has to
    struct stat info {};
    char head[16] = {};
    ssize_t got = 0;
    if (::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && info.st_size != 0) {
        do {
            got = ::read(descriptor, head, sizeof head);
        } while (got == -1 && errno == EINTR);
    }
    ::close(descriptor);
    if (got <= 0)
        return;
    std::string_view start(head, static_cast<std::size_t>(got));
    bool ours = false;
    if (kind == output_kind_t::xml_report) {
        // An XML report: the declaration or the root element first, after a
        // byte order mark if an editor added one.
        if (start.substr(0, 3) == "\xEF\xBB\xBF")
            start.remove_prefix(3);
        ours = start.substr(0, 5) == "<?xml" || start.substr(0, 8) == "<entries";
    } else {
        // JSON Lines: every line is an object.
        ours = start.front() == '{';
    }
    if (!ours && kind == output_kind_t::xml_report)
        throw std::runtime_error("Report file \"" + path + "\" exists and is not a report");
    if (!ours)
        throw std::runtime_error("JSON file \"" + path + "\" exists and is not JSON Lines");
}

struct output_name_t {
    std::string label;  // "Report file r.xml"
    std::string noun;   // "report file r.xml"
    std::optional<path_identity_t> identity;
};

// An output path that names an input file, the other output or the file
// that standard output already writes would destroy it, or mix two outputs
// into one broken file. Nothing has been written when this refuses. Returns
// the outputs, against which each listed path is checked in its turn.
std::vector<output_name_t> refuse_shared_outputs(const std::vector<input_source_t>& inputs, const std::string& report,
                                                 const po::variables_map& options)
{
    std::vector<output_name_t> outputs;
    const bool report_on_standard_output = report_to_standard_output(options);
    if (!report.empty() && !report_on_standard_output)
        outputs.push_back({"Report file " + report, "report file " + report, identify_path(report)});
    const bool json_on_standard_output = json_to_standard_output(options);
    if (options.count("json") != 0 && !json_on_standard_output) {
        const std::string json = options["json"].as<std::string>();
        outputs.push_back({"JSON file " + json, "JSON file " + json, identify_path(json)});
    }
    // A directory is walked, and its output files left out of the walk.
    // Standard input counts when it is a file, and so does a file list.
    std::vector<std::pair<std::string, path_identity_t>> input_identities;
    for (const input_source_t& input : inputs) {
        std::optional<path_identity_t> identity;
        std::string noun = "the input " + input.name;
        if (input.kind == input_source_t::path) {
            boost::system::error_code ignored;
            if (!boost::filesystem::is_directory(input.name, ignored))
                identity = identify_path(input.name);
        } else if (input.name == standard_input_name) {
            struct stat info {};
            if (::fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode))
                identity = path_identity_t{{info.st_dev, info.st_ino}, {}};
            noun = "standard input";
        } else {
            identity = identify_path(input.name);
            noun = "the file list " + input.name;
        }
        if (identity)
            input_identities.emplace_back(noun, *identity);
    }
    // Standard output counts when it holds the JSON lines, or when it is a
    // regular file, whose console lines a renamed report would cut off.
    std::optional<path_identity_t> standard_output;
    if (json_on_standard_output || report_on_standard_output || standard_output_is_regular_file())
        standard_output = identify_standard_output();
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto& identity = outputs[i].identity;
        if (!identity)
            continue;
        for (const auto& [noun, input_identity] : input_identities) {
            if (*identity == input_identity)
                throw std::runtime_error(outputs[i].label + " is the same file as " + noun);
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (outputs[j].identity && *identity == *outputs[j].identity)
                throw std::runtime_error(outputs[i].label + " is the same file as the " + outputs[j].noun);
        }
        if (standard_output && *identity == *standard_output)
            throw std::runtime_error(outputs[i].label + " is the same file as standard output");
    }
    // After those: "the same file as the input" says more.
    if (!report.empty() && !report_on_standard_output)
        refuse_foreign_file(report, output_kind_t::xml_report);
    if (options.count("json") != 0 && !json_on_standard_output)
        refuse_foreign_file(options["json"].as<std::string>(), output_kind_t::json_lines);
    return outputs;
}

// Whether a listed path may be analysed: one that names an output, or a
// file the run writes (a temporary file, the file replaced), is left out,
// as the walk leaves them out of a tree. A path given directly that names
// an output is refused before the run instead.
bool not_an_output(const std::vector<output_name_t>& outputs, const file_ids_t& written,
                   const boost::filesystem::path& listed)
{
    const std::optional<path_identity_t> identity = identify_path(listed);
    if (!identity)
        return true;
    if (identity->name.empty() && written.count(identity->id) != 0)
        return false;
    for (const auto& output : outputs) {
        if (output.identity && *output.identity == *identity)
            return false;
    }
    return true;
}

int run_program(int argc, char* argv[], bool& standard_output_reported)
{
    const po::options_description description = make_options_description();
    // The command line is read before the banner, since two of its options
    // keep standard output for themselves; a parse failure is reported only
    // after the banner, as always.
    command_line_t command;
    std::exception_ptr parse_failure;
    try {
        command = parse_command_line(std::vector<std::string>(argv, argv + argc));
    } catch (...) {
        parse_failure = std::current_exception();
    }
    po::variables_map& options = command.options;
    const bool help = !parse_failure && options.count("help") != 0;
    if (!parse_failure && !help && options.count("version") != 0) {
        std::cout << "taggant " TAGGANT_VERSION "\n";
        return 0;
    }
    // With a format on standard output ("--json -", "-r -") it holds that
    // format alone: the banner and the help go to standard error, so that a
    // reader such as jq never meets them, even after a usage error.
    const bool reserved = parse_failure ? standard_output_reserved(std::vector<std::string>(argv, argv + argc))
                                        : standard_output_reserved(options);
    std::ostream& banner_stream = reserved ? std::cerr : std::cout;
    if (parse_failure || help || !reserved) {
        banner_stream << "\nCorvane Sealcheck Console 1.1.2\n"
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
            banner_stream << description << "\n";
            return 0;
        }
        po::notify(options);
        require_inputs(command);
        by_verdict = options["exit-code"].as<bool>();

        std::string report;
        if (options.count("report") != 0)
            report = options["report"].as<std::string>();
        // With JSON lines or the report on standard output, they are all it
        // holds.
        const std::uint32_t flags = reserved ? 0 : output_flags(options);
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
        const auto as_paths = [](const std::vector<std::string>& files) {
            return std::vector<boost::filesystem::path>(files.begin(), files.end());
        };
        const core::analysis::trust_anchors_t anchors =
            core::analysis::read_trust_anchors(core::analysis::resolve_anchor_options(
                as_paths(anchor_files(options, "anchor", "TAGGANT_ANCHOR")),
                as_paths(anchor_files(options, "anchor-tsa", "TAGGANT_ANCHOR_TSA"))));
        // No anchor read and none built in: no signers' root at all.
        if (anchors.signer_roots.empty() && !has_builtin_signer_root()) {
            std::cerr << "Warning: no taggant root certificate is built in; taggant signatures "
                         "cannot verify. Give one with --anchor FILE or TAGGANT_ANCHOR, put one in "
                      << (core::analysis::system_anchor_directory() / "signers").string()
                      << ", or build with -DTAGGANT_IEEE_ROOT_CA=FILE (see taggant(1), ANCHORS).\n";
        }
        run_options.context = make_context(anchors, revocation_files(options));

        // Paths are native narrow strings here: the UTF-8 conversion is the
        // identity.
        const boost::filesystem::path report_path(report);
        // Outputs are checked and created before any input is looked at:
        // each is a temporary file until the run ends. The lists are opened
        // before, so that one that cannot be opened leaves nothing written.
        const std::vector<output_name_t> output_names = refuse_shared_outputs(command.inputs, report, options);
        command_inputs_t inputs(command.inputs, options["null"].as<bool>() ? '\0' : '\n',
                                [&output_names, &run_options](const boost::filesystem::path& listed) {
                                    return not_an_output(output_names, run_options.excluded, listed);
                                });
        inputs.open_lists();
        if (options.count("json") != 0)
            outputs.json = std::make_unique<json_lines_writer_t>(options["json"].as<std::string>());
        if (!report.empty())
            report_file = open_report(report_path);
        if (outputs.json && outputs.json->file())
            run_options.excluded.merge(outputs.json->file()->files());
        if (report_file)
            run_options.excluded.merge(report_file->files());
        run_options.outputs = &outputs;
        run_options.keep_going = options["keep-going"].as<bool>();
        // Only the JSON lines carry it: without them it would be read for nothing.
        run_options.sha256 = outputs.json && options["sha256"].as<bool>();
        // The status line depends on the terminal alone: -s silences
        // standard output only.
        run_options.progress = ::isatty(STDERR_FILENO) == 1;
        // On a terminal the run ends with its counts, unless standard output
        // holds JSON lines (the terminal then shows them alone).
        const bool print_summary = command.summary.value_or(::isatty(STDERR_FILENO) == 1 && !reserved);
        run_summary_t summary;
        std::exception_ptr failure;
        try {
            summary = run_analysis(inputs, report_file.get(), flags, run_options);
        } catch (...) {
            failure = std::current_exception();
        }
        bool output_failed = false;
        if (failure) {
            output_failed = print_failure(failure, description, standard_output_reported);
            outputs.tally.count_failure();
        }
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
                outputs.tally.count_failure();
            }
        }
        if (report_file && report_file->failed()) {
            report_file.reset();
        } else if (report_file) {
            try {
                close_report(report_file);
            } catch (...) {
                output_failed = true;
                print_failure(std::current_exception(), description, standard_output_reported);
                outputs.tally.count_failure();
            }
        }
        if (print_summary) {
            std::cout.flush();
            std::cerr << outputs.tally.summary() << "\n";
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

command_line_t parse_command_line(const std::vector<std::string>& arguments)
{
    const std::vector<std::string> kept = keep_old_prefixes(arguments);
    std::vector<const char*> pointers;
    for (const auto& argument : kept)
        pointers.push_back(argument.c_str());
    // Every bare argument is an input, in its place among the -i options.
    po::positional_options_description positional;
    positional.add("input", -1);
    // The parser and what it parsed refer to the description.
    const po::options_description description = make_options_description();
    const po::parsed_options parsed = po::command_line_parser(static_cast<int>(pointers.size()), pointers.data())
                                          .options(description)
                                          .positional(positional)
                                          .run();
    command_line_t command;
    po::store(parsed, command.options);
    std::size_t standard_input_readers = 0;
    for (const auto& option : parsed.options) {
        if (option.string_key == "summary" || option.string_key == "no-summary") {
            command.summary = option.string_key == "summary";
            continue;
        }
        if ((option.string_key != "input" && option.string_key != "files-from") || option.value.empty())
            continue;
        input_source_t source;
        source.name = option.value.front();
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

void require_inputs(const command_line_t& command)
{
    if (command.inputs.empty())
        throw po::required_option("--input");
}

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
