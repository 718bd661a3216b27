#pragma once
// The analysis records and texts under the names the console uses.

#include "core/analysis/file_report.hpp"
#include "core/analysis/text.hpp"

namespace console {

using entry_t = core::analysis::file_report_t;
using core::analysis::bool_word;
using core::analysis::certificate_info_t;
using core::analysis::extension_info_t;
using core::analysis::make_valid_utf8;
using core::analysis::packer_info_t;
using core::analysis::public_key_info_t;
using core::analysis::public_key_kind;
using core::analysis::revocation_info_t;
using core::analysis::taggant_result_t;
using core::analysis::to_hex_upper;
using core::analysis::utf8_sequence_length;

}  // namespace console
