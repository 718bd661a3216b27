#pragma once
// The analysis record that every format writes, under the names the formats
// use. The one place where the report library meets the analysis's types.

#include "core/analysis/file_report.hpp"

namespace report {

using core::analysis::bool_word;
using core::analysis::certificate_info_t;
using core::analysis::file_report_t;
using core::analysis::packer_info_t;
using core::analysis::public_key_kind;
using core::analysis::revocation_info_t;
using core::analysis::taggant_result_t;

}  // namespace report
