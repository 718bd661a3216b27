#pragma once

// The stable ids of the verdict reasons: one table for every face. The JSON
// Lines, the C API, Python and the viewer hand out these ids so that a
// caller can switch on why a file failed without matching a message that may
// be reworded (or that the crypto library words for us). An id never changes
// meaning once released; new ids go at the end of the table.
//
// A row is keyed by its error category's name and a value in it, never by a
// C++ enum, so that the table holds whichever layer a category lives in.
// The depth-coded categories ("core.crypto.x509", "core.crypto.timestamp")
// carry (depth << 16) | code and are looked up by the low 16 bits.

#include <cstddef>
#include <string_view>
#include <system_error>

#include "core/analysis/file_report.hpp"

namespace core::analysis {

struct reason_row_t {
    const char* id;
    const char* category;  // the error category's name()
    int value;             // the code, or the low 16 bits of a depth-coded one
    // Every value of the category not listed in a row of its own: the
    // library's queue errors have no closed list, the chain check's codes
    // are the crypto library's.
    bool any_value;
    const char* meaning;
};

struct reason_table_t {
    const reason_row_t* rows;
    std::size_t size;
    const reason_row_t* begin() const { return rows; }
    const reason_row_t* end() const { return rows + size; }
};

// Every row, in the order the ids were released.
reason_table_t reason_table();

// The id of one code: its own row, else its category's catch-all row; empty
// for no error and for a code of a category the table does not know.
std::string_view reason_id(const std::error_code& code);

// The id of the reason a file's outputs give: the most precise code known.
// A taggant whose signers failed gets the signer check's own code (a revoked
// certificate, no signers' root...) and one whose genuine time stamp broke a
// rule gets that rule's, so that a caller need not read the text after the
// colon. Empty for a valid taggant.
std::string_view reason_id(const file_report_t& entry);

}  // namespace core::analysis
