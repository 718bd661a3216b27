// SPDX-License-Identifier: Apache-2.0
// The program from the banner to the exit status, in phases: the command
// line, the trust, the outputs, the run, the outputs put in place, and the
// status.

#include <cerrno>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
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
#include <boost/program_options/errors.hpp>

#include "console/anchors.hpp"
#include "console/options.hpp"
#include "console/output_file.hpp"
#include "console/report.hpp"
#include "console/run.hpp"
#include "console/run_outputs.hpp"
#include "core/iostreams/unique_fd.hpp"
#include "report/console_text.hpp"
#include "run/environment.hpp"
#include "run/exit_status.hpp"

namespace console {

namespace po = boost::program_options;

namespace {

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
    struct stat info {};
    char head[16] = {};
    ssize_t got = 0;
    {
        const core::iostreams::unique_fd_t file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file)
            return;  // not there, or not readable: the creation says what it has to
        if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size != 0) {
            do {
                got = ::read(file.get(), head, sizeof head);
            } while (got == -1 && errno == EINTR);
        }
    }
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

// The command line as read before the banner, since two of its options keep
// standard output for themselves; a parse failure is reported only after
// the banner, as always.
struct parsed_t {
    command_line_t command;
    std::exception_ptr failure;
    bool help = false;
    bool version = false;
    // With a format on standard output ("--json -", "-r -") it holds that
    // format alone: the banner and the help go to standard error, so that a
    // reader such as jq never meets them, even after a usage error.
    bool reserved = false;
};

parsed_t parse(int argc, char* argv[])
{
    parsed_t parsed;
    try {
        parsed.command = parse_command_line(std::vector<std::string>(argv, argv + argc));
    } catch (...) {
        parsed.failure = std::current_exception();
    }
    const po::variables_map& options = parsed.command.options;
    parsed.help = !parsed.failure && options.count("help") != 0;
    parsed.version = !parsed.failure && !parsed.help && options.count("version") != 0;
    parsed.reserved = parsed.failure ? standard_output_reserved(std::vector<std::string>(argv, argv + argc))
                                     : standard_output_reserved(options);
    return parsed;
}

// The trust of the run: the anchors read and checked before any file is
// analysed, then the revocation files.
core::analysis::analysis_context_t make_trust(const po::variables_map& options)
{
    const run::environment_t environment = run::environment_t::read();
    const core::analysis::analysis_options_t trust = run::resolve_environment(trust_options(options), environment);
    const core::analysis::trust_anchors_t anchors = core::analysis::read_trust_anchors(trust);
    // No anchor read and none built in: no signers' root at all.
    if (anchors.signer_roots.empty() && !core::analysis::has_builtin_signer_root()) {
        std::cerr << "Warning: no taggant root certificate is built in; taggant signatures "
                     "cannot verify. Give one with --anchor FILE or TAGGANT_ANCHOR, put one in "
                  << (environment.anchor_directory / "signers").string()
                  << ", or build with -DTAGGANT_IEEE_ROOT_CA=FILE (see taggant(1), ANCHORS).\n";
    }
    return core::analysis::analysis_context_t(anchors, trust.revocation_files);
}

// The outputs of a run and what ends it: declared before the run, so that
// whatever ends it, the outputs are still there to be put in place or
// removed.
struct outputs_t {
    run_outputs_t run;
    std::unique_ptr<xml_output_t> report;
    std::unique_ptr<command_inputs_t> inputs;
};

// Outputs are checked and created before any input is looked at: each is a
// temporary file until the run ends. The lists are opened before, so that
// one that cannot be opened leaves nothing written.
void open_outputs(const command_line_t& command, outputs_t& outputs, run_options_t& run_options)
{
    const po::variables_map& options = command.options;
    std::string report;
    if (options.count("report") != 0)
        report = options["report"].as<std::string>();
    // Paths are native narrow strings here: the UTF-8 conversion is the
    // identity.
    const boost::filesystem::path report_path(report);
    const std::vector<output_name_t> output_names = refuse_shared_outputs(command.inputs, report, options);
    outputs.inputs =
        std::make_unique<command_inputs_t>(command.inputs, options["null"].as<bool>() ? '\0' : '\n',
                                           [output_names, &run_options](const boost::filesystem::path& listed) {
                                               return not_an_output(output_names, run_options.excluded, listed);
                                           });
    outputs.inputs->open_lists();
    if (options.count("json") != 0)
        outputs.run.json = std::make_unique<json_lines_writer_t>(options["json"].as<std::string>());
    if (!report.empty())
        outputs.report = open_report(report_path);
    if (outputs.run.json && outputs.run.json->file())
        run_options.excluded.merge(outputs.run.json->file()->files());
    if (outputs.report)
        run_options.excluded.merge(outputs.report->files());
    run_options.outputs = &outputs.run;
}

// Whatever ended the run, an output that still works is put in place with
// what it holds (a run that stopped at an unreadable folder leaves the
// well-formed report of the files before it); one that failed is removed,
// and the file it was to replace stays. True when an output failed.
bool commit_outputs(outputs_t& outputs, const po::options_description& description, bool& standard_output_reported)
{
    bool output_failed = false;
    const auto put_in_place = [&](const auto& close) {
        try {
            close();
        } catch (...) {
            output_failed = true;
            print_failure(std::current_exception(), description, standard_output_reported);
            outputs.run.tally.count_failure();
        }
    };
    json_lines_writer_t* const json = outputs.run.json.get();
    if (json && json->file() && json->file()->failed())
        outputs.run.json.reset();
    else if (json)
        put_in_place([json] { json->close(); });
    if (outputs.report && outputs.report->failed())
        outputs.report.reset();
    else if (outputs.report)
        put_in_place([&outputs] { close_report(outputs.report); });
    return output_failed;
}

int run_program(int argc, char* argv[], bool& standard_output_reported)
{
    const po::options_description description = make_options_description();
    parsed_t parsed = parse(argc, argv);
    if (parsed.version) {
        std::cout << "taggant " TAGGANT_VERSION "\n";
        return 0;
    }
    po::variables_map& options = parsed.command.options;
    std::ostream& banner_stream = parsed.reserved ? std::cerr : std::cout;
    if (parsed.failure || parsed.help || !parsed.reserved) {
        banner_stream << "\nCorvane Sealcheck Console 1.1.2\n"
                         "https://www.corvane.example/sealcheck\n"
                         "\n";
    }
    outputs_t outputs;
    try {
        if (parsed.failure)
            std::rethrow_exception(parsed.failure);
        if (parsed.help) {
            banner_stream << description << "\n";
            return 0;
        }
        po::notify(options);
        require_inputs(parsed.command);
        const bool by_verdict = options["exit-code"].as<bool>();
        // With JSON lines or the report on standard output, they are all it
        // holds.
        const std::uint32_t flags = parsed.reserved ? 0 : output_flags(options);
        run_options_t run_options;
        run_options.jobs = default_jobs();
        if (options.count("jobs") != 0) {
            // A thread per job: a count beyond this is a typing error.
            const int jobs = options["jobs"].as<int>();
            if (jobs < 1 || jobs > 1024)
                throw std::invalid_argument("--jobs must be between 1 and 1024");
            run_options.jobs = static_cast<unsigned>(jobs);
        }
        run_options.context = make_trust(options);
        open_outputs(parsed.command, outputs, run_options);
        run_options.keep_going = options["keep-going"].as<bool>();
        // Only the JSON lines carry it: without them it would be read for nothing.
        run_options.sha256 = outputs.run.json && options["sha256"].as<bool>();
        // The status line depends on the terminal alone: -s silences
        // standard output only.
        run_options.progress = ::isatty(STDERR_FILENO) == 1;
        // On a terminal the run ends with its counts, unless standard output
        // holds JSON lines (the terminal then shows them alone).
        const bool print_summary = parsed.command.summary.value_or(::isatty(STDERR_FILENO) == 1 && !parsed.reserved);

        std::exception_ptr failure;
        try {
            run_analysis(*outputs.inputs, outputs.report.get(), flags, run_options);
        } catch (...) {
            failure = std::current_exception();
        }
        bool output_failed = false;
        if (failure) {
            output_failed = print_failure(failure, description, standard_output_reported);
            outputs.run.tally.count_failure();
        }
        output_failed = commit_outputs(outputs, description, standard_output_reported) || output_failed;
        if (print_summary) {
            std::cout.flush();
            std::cerr << outputs.run.tally.summary() << "\n";
        }
        return run::exit_status(outputs.run.tally.tally(failure != nullptr, output_failed), by_verdict);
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
