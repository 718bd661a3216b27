#pragma once
// The XML report file: the report's layout written into an output file that
// takes the place of the one at its path only when the run ends well.

#include <memory>
#include <set>
#include <string>

#include <boost/filesystem/path.hpp>

#include "console/output_file.hpp"
#include "core/analysis/file_report.hpp"
#include "report/xml_report.hpp"

namespace console {

// The name that sends the report to standard output, as "--json -" does.
inline const std::string standard_output_report_name = "-";

// Members in this order so that destruction ends the root element (through
// the document) before the file is let go.
struct xml_output_t {
    // "-" is standard output; any other path an output file.
    explicit xml_output_t(const boost::filesystem::path& path);

    std::unique_ptr<output_file_t> file;  // none for standard output
    report::xml_report_t xml;

    // Whether the report has failed to write.
    bool failed() const { return file ? file->failed() : failed_; }
    // The files the run writes: none for standard output.
    std::set<file_id_t> files() const { return file ? file->files() : std::set<file_id_t>{}; }
    // Throws output_error_t when a write has failed so far.
    void check();
    // Writes out what is left and puts the file in place.
    void commit();

private:
    bool failed_ = false;  // of standard output
};

// Creates the report's temporary file beside the path (or, for "-", writes
// to standard output), writes the declaration and starts <entries>. The file at the path is not touched
// until close_report.
// Throws std::runtime_error("Failed to create report file " + path).
std::unique_ptr<xml_output_t> open_report(const boost::filesystem::path& path);

// Ends the root element and puts the report in place of the file at its
// path. Throws output_error_t when the report cannot be written; the file at
// the path then stays as it was. A report destroyed without close_report is
// removed, also leaving that file alone.
void close_report(std::unique_ptr<xml_output_t>& report);

// One complete <entry>; <entries> must be the innermost open element.
// Throws output_error_t when the report has failed to write.
void write_entry(xml_output_t& report, const core::analysis::file_report_t& entry, const boost::filesystem::path& path);

}  // namespace console
