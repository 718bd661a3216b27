#include "console/report.hpp"

#include <iostream>
#include <locale>

namespace console {

namespace {

std::unique_ptr<output_file_t> output_for(const boost::filesystem::path& path)
{
    if (path == standard_output_report_name) {
        // Standard output then holds the report alone: the same bytes as a
        // report file, whose stream has the classic locale too.
        std::cout.imbue(std::locale::classic());
        return nullptr;
    }
    return std::make_unique<output_file_t>(path, "report file");
}

}  // namespace

xml_output_t::xml_output_t(const boost::filesystem::path& path)
    : file(output_for(path)),
      xml(file ? file->stream() : std::cout)
{}

void xml_output_t::check()
{
    if (file) {
        file->check();
        return;
    }
    if (failed_ || !std::cout) {
        failed_ = true;
        throw output_error_t("Failed to write the report to standard output", true);
    }
}

void xml_output_t::commit()
{
    if (file) {
        file->commit();
        return;
    }
    std::cout.flush();
    check();
}

std::unique_ptr<xml_output_t> open_report(const boost::filesystem::path& path)
{
    return std::make_unique<xml_output_t>(path);
}

void close_report(std::unique_ptr<xml_output_t>& report)
{
    if (!report)
        return;
    report->xml.end();
    report->commit();
    report.reset();
}

void write_entry(xml_output_t& report, const core::analysis::file_report_t& entry, const boost::filesystem::path& path)
{
    report.xml.write_entry(entry, path);
    // A full disk shows here, as soon as the buffer is written out.
    report.check();
}

}  // namespace console
