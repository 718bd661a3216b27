#pragma once
// What the console text shows beyond the verdict line. The command line
// chooses them; the console text reads them.

#include <cstdint>

namespace report {

constexpr std::uint32_t output_packer_info = 0x01;
constexpr std::uint32_t output_timestamp = 0x02;  // read by no printer
constexpr std::uint32_t output_certificates = 0x04;
constexpr std::uint32_t output_certificates_verbose = 0x08;
constexpr std::uint32_t output_minimal = 0x10;
constexpr std::uint32_t output_basic = 0x20;

}  // namespace report
