#include "console/report.hpp"

namespace console {

report_t::report_t(const boost::filesystem::path& path) : file(path, "report file"), xml(file.stream()) {}

std::unique_ptr<report_t> open_report(const boost::filesystem::path& path) { return std::make_unique<report_t>(path); }

void close_report(std::unique_ptr<report_t>& report)
{
    if (!report)
        return;
    report->xml.end();
    report->file.commit();
    report.reset();
}

void write_entry(report_t& report, const entry_t& entry, const boost::filesystem::path& path)
{
    report.xml.write_entry(entry, path);
    // A full disk shows here, as soon as the buffer is written out.
    report.file.check();
}

}  // namespace console
