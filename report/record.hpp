#pragma once
// The analysis record that every format writes, under the names the formats
// use. The one place where the report library meets the analysis's types.

#include "console/records.hpp"

namespace report {

using file_report_t = console::entry_t;
using console::bool_word;
using console::certificate_info_t;
using console::packer_info_t;
using console::public_key_kind;
using console::revocation_info_t;
using console::taggant_result_t;

}  // namespace report
