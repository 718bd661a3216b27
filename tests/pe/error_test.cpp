#include "core/pe/error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using core::pe::pe_category;
using core::pe::pe_errc;

TEST(pe_category, name_is_core_pe_and_one_instance)
{
    EXPECT_STREQ(pe_category().name(), "core::pe");
    EXPECT_EQ(&pe_category(), &pe_category());
    EXPECT_EQ(&make_error_code(pe_errc::sections_exceeded).category(), &pe_category());
    EXPECT_EQ(std::error_code(pe_errc::sections_exceeded).value(), 5);
}

TEST(pe_category, messages_and_conditions)
{
    struct row_t {
        int code;
        const char* message;
        int condition;
    };
    const row_t rows[] = {
        // Retired limits that were never raised: their values stay unused.
        {1, "Unknown error", 1},
        {4, "Unknown error", 4},
        {6, "Unknown error", 6},
        {5, "Exceeded maximum number of allowed sections", 5},
        {0, "Unknown error", 0},
        // Every code is a condition of its own.
        {7, "file too short for a DOS header", 7},
        {24, "file could not be read", 24},
        {25, "Unknown error", 25},
        {-1, "Unknown error", -1},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(pe_category().message(row.code), row.message);
        const std::error_condition condition = pe_category().default_error_condition(row.code);
        EXPECT_EQ(condition.value(), row.condition);
        EXPECT_EQ(&condition.category(), &pe_category());
        // The base class's equivalent() goes through default_error_condition.
        EXPECT_TRUE(std::error_code(row.code, pe_category()) == std::error_condition(row.condition, pe_category()));
    }
    EXPECT_FALSE(std::error_code(5, pe_category()) == std::error_condition(1, pe_category()));
}

// The messages come from a table: a refusal added without its row would read
// "Unknown error" in the JSON reason.
TEST(pe_category, every_code_has_its_own_message)
{
    std::set<std::string> seen;
    for (int code = static_cast<int>(pe_errc::sections_exceeded); code <= static_cast<int>(pe_errc::read_error);
         ++code) {
        if (code == 6)
            continue;  // retired
        SCOPED_TRACE(code);
        const std::string message = pe_category().message(code);
        EXPECT_NE(message, "Unknown error");
        EXPECT_TRUE(seen.insert(message).second) << "shared by two codes: " << message;
    }
}

}  // namespace
