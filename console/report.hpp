#pragma once
// The XML report: one document per run, one <entry> per processed file.

#include <fstream>
#include <memory>

#include <boost/filesystem/path.hpp>

#include "console/records.hpp"
#include "console/xml_writer.hpp"

namespace console {

// Members in this order so that destruction ends the root element (through
// its handle) before the stream is closed.
struct report_t {
    explicit report_t(const boost::filesystem::path& path);

    std::ofstream stream;
    xml_writer_t writer;
    xml_element_t root;
};

// Creates (truncates) the file, writes the declaration and starts <entries>.
// Throws std::runtime_error("Failed to create report file " + path).
std::unique_ptr<report_t> open_report(const boost::filesystem::path& path);

// Ends the root element and closes the file.
void close_report(std::unique_ptr<report_t>& report);

// One complete <entry>; <entries> must be the innermost open element.
void write_entry(report_t& report, const entry_t& entry, const boost::filesystem::path& path);

void write_certificate(xml_writer_t& writer, const std::string& label,
                       const certificate_info_t& certificate);
void write_packer_info(xml_writer_t& writer, const packer_info_t& packer);

} // namespace console
