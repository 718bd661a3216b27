// SPDX-License-Identifier: Apache-2.0
// The exit status of a run, with and without --exit-code: what may hide
// what, and that an output that did not get out is never a success.

#include <gtest/gtest.h>

#include <ostream>

#include "run/exit_status.hpp"

namespace {

struct exit_case_t {
    const char* name;
    run::run_tally_t tally;
    int plain;       // without --exit-code
    int by_verdict;  // with it
};

// A row is named by its name, not by its bytes.
void PrintTo(const exit_case_t& row, std::ostream* out) { *out << row.name; }

class exit_status_test : public ::testing::TestWithParam<exit_case_t> {};

TEST_P(exit_status_test, FollowsTheTable)
{
    const exit_case_t& c = GetParam();
    EXPECT_EQ(run::exit_status(c.tally, false), c.plain);
    EXPECT_EQ(run::exit_status(c.tally, true), c.by_verdict);
}

// valid, invalid, unverified, skipped, failed, output failed
INSTANTIATE_TEST_SUITE_P(
    table, exit_status_test,
    ::testing::Values(exit_case_t{"all_valid", {3, 0, 0, 0, false, false}, 0, 0},
                      exit_case_t{"an_invalid_one", {2, 1, 0, 0, false, false}, 0, 2},
                      exit_case_t{"invalid_beside_unverified", {0, 1, 2, 0, false, false}, 0, 2},
                      exit_case_t{"unverified", {1, 0, 1, 0, false, false}, 0, 3},
                      exit_case_t{"nothing_analysed", {0, 0, 0, 0, false, false}, 0, 3},
                      exit_case_t{"a_skip", {1, 0, 0, 1, false, false}, 1, 1},
                      exit_case_t{"a_skip_does_not_hide_an_invalid_one", {1, 1, 0, 1, false, false}, 1, 2},
                      exit_case_t{"an_error", {1, 0, 1, 0, true, false}, 1, 1},
                      exit_case_t{"an_error_does_not_hide_an_invalid_one", {0, 1, 0, 0, true, false}, 1, 2},
                      exit_case_t{"an_error_with_nothing_analysed", {0, 0, 0, 0, true, false}, 1, 1},
                      exit_case_t{"a_failed_output_wins_over_all_valid", {2, 0, 0, 0, false, true}, 1, 1},
                      exit_case_t{"a_failed_output_wins_over_an_invalid_one", {0, 1, 0, 0, false, true}, 1, 1}),
    [](const ::testing::TestParamInfo<exit_case_t>& row) { return std::string(row.param.name); });

}  // namespace
