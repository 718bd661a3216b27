#pragma once
// The XML report file: the report's layout written into an output file that
// takes the place of the one at its path only when the run ends well.

#include <memory>

#include <boost/filesystem/path.hpp>

#include "console/file_report.hpp"
#include "console/output_file.hpp"
#include "report/xml_report.hpp"

namespace console {

// Members in this order so that destruction ends the root element (through
// the document) before the file is let go.
struct report_t {
    explicit report_t(const boost::filesystem::path& path);

    output_file_t file;
    report::xml_report_t xml;
};

// Creates the report's temporary file beside the path, writes the
// declaration and starts <entries>. The file at the path is not touched
// until close_report.
// Throws std::runtime_error("Failed to create report file " + path).
std::unique_ptr<report_t> open_report(const boost::filesystem::path& path);

// Ends the root element and puts the report in place of the file at its
// path. Throws output_error_t when the report cannot be written; the file at
// the path then stays as it was. A report destroyed without close_report is
// removed, also leaving that file alone.
void close_report(std::unique_ptr<report_t>& report);

// One complete <entry>; <entries> must be the innermost open element.
// Throws output_error_t when the report has failed to write.
void write_entry(report_t& report, const entry_t& entry, const boost::filesystem::path& path);

}  // namespace console
