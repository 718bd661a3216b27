#pragma once
// The XML report's layout: one document per run, one <entry> per processed
// file, written to a stream. Where the stream goes is the caller's business.

#include <ostream>
#include <string>

#include <boost/filesystem/path.hpp>

#include "core/analysis/file_report.hpp"
#include "report/xml_writer.hpp"

namespace report {

// Writes the declaration and starts <entries> at once. Members in this order
// so that destruction ends the root element (through its handle) before the
// writer is let go; the document is then well-formed whatever happened.
class xml_report_t {
public:
    explicit xml_report_t(std::ostream& out);
    xml_report_t(const xml_report_t&) = delete;
    xml_report_t& operator=(const xml_report_t&) = delete;

    // One complete <entry>; <entries> must be the innermost open element.
    void write_entry(const core::analysis::file_report_t& entry, const boost::filesystem::path& path);

    // Ends <entries>; nothing more is written after it.
    void end() { root_.end(); }

    xml_writer_t& writer() { return writer_; }

private:
    xml_writer_t writer_;
    xml_element_t root_;
};

void write_entry(xml_writer_t& writer, const core::analysis::file_report_t& entry, const boost::filesystem::path& path);
void write_certificate(xml_writer_t& writer, const std::string& label,
                       const core::analysis::certificate_info_t& certificate);
void write_packer_info(xml_writer_t& writer, const core::analysis::packer_info_t& packer);

}  // namespace report
