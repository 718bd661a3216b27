#include "console/run.hpp"

#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "console/anchors.hpp"
#include "console/inputs.hpp"
#include "console/progress.hpp"
#include "core/analysis/scan.hpp"
#include "core/analysis/walk.hpp"
#include "report/console_text.hpp"

namespace console {

namespace fs = boost::filesystem;

namespace {

// The console's outputs, file by file in walk order.
class console_sink_t : public scan_sink_t {
public:
    console_sink_t(xml_output_t* report, std::uint32_t flags, run_outputs_t* outputs)
        : report_(report),
          flags_(flags),
          outputs_(outputs)
    {}

    void file(const core::analysis::file_report_t& entry, const fs::path& path) override
    {
        emit_entry(entry, path, report_, flags_, warnings_, outputs_);
    }

    void skipped(const fs::path& path, const std::string& reason) override
    {
        std::cout.flush();
        std::cerr << report::skipped_warning(path, reason);
        if (outputs_)
            outputs_->emit_error(path, reason);
    }

private:
    xml_output_t* report_;
    std::uint32_t flags_;
    run_outputs_t* outputs_;
    revocation_warnings_t warnings_;
};

std::size_t scan(const core::analysis::analysis_context_t& context, input_list_t& inputs, unsigned jobs,
                 bool keep_going, scan_sink_t& sink, progress_t* progress, const file_ids_t& excluded, bool sha256)
{
    core::analysis::ordered_scan_t scan(context, sink, jobs, keep_going, progress, sha256);
    // A failure of the inputs themselves comes after every file before it,
    // as a failure of the walk does.
    const auto next = [&](input_t& input) {
        try {
            return inputs.next(input);
        } catch (...) {
            scan.finish();
            throw;
        }
    };
    input_t input;
    while (next(input)) {
        if (input.error) {
            scan.add_failure(input.file.path, std::move(input.error));
            continue;
        }
        bool directory = false;
        if (!input.file.directory) {
            // A path that cannot be looked at ends the run, keep going or
            // not, as it always has; the inputs before it come out first.
            try {
                directory = fs::is_directory(fs::status(input.file.path));
            } catch (...) {
                scan.finish();
                throw;
            }
        }
        if (directory) {
            core::analysis::scan_visitor_t visitor(scan);
            walk_tree(input.file.path, excluded, visitor);
        } else {
            scan.add_file(std::move(input.file));
        }
    }
    scan.finish();
    return scan.skipped();
}

}  // namespace

void emit_entry(const core::analysis::file_report_t& entry, const fs::path& path, xml_output_t* report,
                std::uint32_t flags, revocation_warnings_t& warnings, run_outputs_t* outputs)
{
    if (report)
        write_entry(*report, entry, path);
    if (flags != 0)
        report::print_entry(entry, path, flags);
    if (!entry.warnings.empty()) {
        // After the file's own lines when both streams share a terminal.
        std::cout.flush();
        report::print_warnings(std::cerr, entry, path);
    }
    warnings.warn(std::cerr, entry);
    // Standard output is checked like any file: a verdict that did not get
    // through must not pass as printed.
    if (!std::cout)
        throw output_error_t("Failed to write to standard output", true);
    if (outputs)
        outputs->emit(entry, path);
}

void process_file(const core::analysis::analysis_context_t& context, const fs::path& path, xml_output_t* report,
                  std::uint32_t flags, run_outputs_t* outputs)
{
    const core::analysis::file_report_t entry = core::analysis::analyze(context, path);
    revocation_warnings_t warnings;
    emit_entry(entry, path, report, flags, warnings, outputs);
}

run_summary_t run_analysis(const fs::path& input, xml_output_t* report, std::uint32_t flags,
                           const run_options_t& options)
{
    single_input_t inputs(input);
    return run_analysis(inputs, report, flags, options);
}

run_summary_t run_analysis(input_list_t& inputs, xml_output_t* report, std::uint32_t flags,
                           const run_options_t& options)
{
    std::unique_ptr<progress_t> progress;
    if (options.progress)
        progress = std::make_unique<progress_t>(std::cerr);
    console_sink_t sink(report, flags, options.outputs);
    run_summary_t summary;
    summary.skipped = scan(options.context, inputs, options.jobs, options.keep_going, sink, progress.get(),
                           options.excluded, options.sha256);
    if (progress)
        progress->clear();
    return summary;
}

run_summary_t run_analysis(const fs::path& input, const fs::path& report_path, std::uint32_t flags,
                           const run_options_t& options)
{
    std::unique_ptr<xml_output_t> report;
    if (!report_path.empty())
        report = open_report(report_path);
    run_options_t with_report = options;
    if (report)
        with_report.excluded.merge(report->files());
    run_summary_t summary;
    try {
        summary = run_analysis(input, report.get(), flags, with_report);
    } catch (const output_error_t&) {
        // The report that failed is removed by its destructor.
        throw;
    } catch (...) {
        // The files before the failure stay reported.
        close_report(report);
        throw;
    }
    close_report(report);
    return summary;
}

}  // namespace console
