#pragma once
// The console report: one verdict line per file, then the blocks the output
// flags ask for.

#include <cstdint>
#include <ostream>
#include <string>

#include <boost/filesystem/path.hpp>

#include "console/records.hpp"

namespace console {

// Texts from analysed files may hold terminal control sequences. Bytes
// 0x00-0x1F except LF, 0x7F and the UTF-8 encodings of U+0080-U+009F
// (C2 80 .. C2 9F) become a backslash, 'x' and two lowercase hex digits.
std::string console_safe(const std::string& text);

// The path between double quotes, '"' and '&' each preceded by '&', and then
// made console-safe.
std::string quoted_path(const boost::filesystem::path& path);

void print_entry(std::ostream& out, const entry_t& entry, const boost::filesystem::path& path,
                 std::uint32_t flags);
void print_packer_info(std::ostream& out, const packer_info_t& packer);
void print_certificate(std::ostream& out, const std::string& label,
                       const certificate_info_t& certificate, std::uint32_t flags);

// The same, on standard output.
void print_entry(const entry_t& entry, const boost::filesystem::path& path, std::uint32_t flags);
void print_packer_info(const packer_info_t& packer);
void print_certificate(const std::string& label, const certificate_info_t& certificate,
                       std::uint32_t flags);

} // namespace console
