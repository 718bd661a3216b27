#pragma once

// On-disk layout of the entry-point stub and the taggant container.
//
// Entry-point stub, at the file offset of AddressOfEntryPoint:
//   0  u16  0x08EB  (EB 08: jmp short over the next 8 bytes)
//   2  u64  T, the file offset of the container
//
// Container at T, L bytes in all:
//   0       u32  "TAGG" (0x47474154)
//   4       u32  L, 0x2000 <= L <= 0xFFFF
//   8       u32  N, CMS length, 1 <= N <= L - 20
//   12      u16  version, 1
//   14      N    DER CMS ContentInfo
//   14 + N       zero padding, at least one byte
//   L - 6   u16  not examined
//   L - 4   u32  "ANTS" (0x53544E41)

#include <cstddef>
#include <cstdint>

namespace core::pe::taggant_layout {

constexpr std::uint16_t stub_jump = 0x08EB;
constexpr std::size_t stub_size = 10;

constexpr std::uint32_t begin_marker = 0x47474154;
constexpr std::uint32_t end_marker = 0x53544E41;
constexpr std::uint16_t version = 1;
constexpr std::size_t header_size = 14;
constexpr std::size_t footer_size = 6;
constexpr std::size_t framing_size = header_size + footer_size;
constexpr std::uint32_t minimum_length = 0x2000;
constexpr std::uint32_t maximum_length = 0xFFFF;

// Lowest acceptable T: the data directory table offset plus 40 bytes per
// section of the image.
constexpr std::uint64_t section_header_size = 40;

}  // namespace core::pe::taggant_layout
