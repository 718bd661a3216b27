#pragma once
// The console report: one verdict line per file, then the blocks the output
// flags ask for.

#include <cstdint>
#include <ostream>
#include <string>

#include <boost/filesystem/path.hpp>

#include "core/analysis/file_report.hpp"
#include "report/output_flags.hpp"

namespace report {

// Texts from analysed files may hold terminal control sequences, and line
// feeds that would start a forged line. Bytes 0x00-0x1F (LF included), 0x7F,
// bytes 0x80-0x9F that are not part of a well-formed UTF-8 sequence, and the
// UTF-8 encodings of U+0080-U+009F (C2 80 .. C2 9F) become a backslash, 'x'
// and two lowercase hex digits. So does the backslash itself (\x5c), so that
// no text prints like another one's escape. Every other byte is copied.
std::string console_safe(const std::string& text);

// A text of several lines: each line made console-safe, every line after the
// first that is not empty indented by `indent` spaces, so that no line of it
// starts at the left margin as verdict lines do.
std::string console_safe_block(const std::string& text, std::size_t indent);

// The path made console-safe, between double quotes; inside, '"' becomes
// \x22 and '&' is doubled.
std::string quoted_path(const boost::filesystem::path& path);

void print_entry(std::ostream& out, const core::analysis::file_report_t& entry, const boost::filesystem::path& path,
                 std::uint32_t flags);
void print_packer_info(std::ostream& out, const core::analysis::packer_info_t& packer);
void print_certificate(std::ostream& out, const std::string& label,
                       const core::analysis::certificate_info_t& certificate, std::uint32_t flags);

// One line per warning of the entry: "Warning: ", the quoted path, ": " and
// the console-safe message.
void print_warnings(std::ostream& out, const core::analysis::file_report_t& entry, const boost::filesystem::path& path);

// The line of a file skipped after an error: "Warning: skipped ", the
// quoted path, ": ", the console-safe reason and a line feed.
std::string skipped_warning(const boost::filesystem::path& path, const std::string& reason);

// The same, on standard output.
void print_entry(const core::analysis::file_report_t& entry, const boost::filesystem::path& path, std::uint32_t flags);
void print_packer_info(const core::analysis::packer_info_t& packer);
void print_certificate(const std::string& label, const core::analysis::certificate_info_t& certificate,
                       std::uint32_t flags);

}  // namespace report
