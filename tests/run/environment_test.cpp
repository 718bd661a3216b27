// SPDX-License-Identifier: Apache-2.0
// The environment's part in a run's trust: which variable counts when,
// what an empty one means, and what wins over what.

#include <gtest/gtest.h>

#include <ostream>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "run/environment.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/files.hpp"

namespace {

namespace fs = boost::filesystem;
using paths_t = std::vector<fs::path>;
using test_support::environment_t;

// The variables of a test, each set (to a value, possibly empty) or unset.
struct variables_t {
    const char* anchor;
    const char* anchor_tsa;
    const char* revoked;
    const char* anchor_dir;
    const char* tmpdir;
};

struct read_case_t {
    const char* name;
    variables_t variables;
    std::optional<fs::path> signer_anchor;
    std::optional<fs::path> tsa_anchor;
    std::optional<paths_t> revocation_files;
    fs::path anchor_directory;  // empty: the one built in
    std::string temporary_directory;
};

// A row is named by its name, not by its bytes.
void PrintTo(const read_case_t& row, std::ostream* out) { *out << row.name; }

class environment_read_test : public ::testing::TestWithParam<read_case_t> {};

TEST_P(environment_read_test, ReadsTheVariablesAsTheProgramDoes)
{
    const read_case_t& c = GetParam();
    const environment_t anchor("TAGGANT_ANCHOR", c.variables.anchor);
    const environment_t anchor_tsa("TAGGANT_ANCHOR_TSA", c.variables.anchor_tsa);
    const environment_t revoked("TAGGANT_REVOKED", c.variables.revoked);
    const environment_t anchor_dir("TAGGANT_ANCHOR_DIR", c.variables.anchor_dir);
    const environment_t tmpdir("TMPDIR", c.variables.tmpdir);
    const run::environment_t read = run::environment_t::read();
    EXPECT_EQ(read.signer_anchor, c.signer_anchor);
    EXPECT_EQ(read.tsa_anchor, c.tsa_anchor);
    EXPECT_EQ(read.revocation_files, c.revocation_files);
    if (!c.anchor_directory.empty())
        EXPECT_EQ(read.anchor_directory, c.anchor_directory);
    else
        EXPECT_FALSE(read.anchor_directory.empty());
    EXPECT_EQ(read.temporary_directory, c.temporary_directory);

    // The folders alone: the variables that name files play no part.
    const run::environment_t folders = run::environment_t::folders();
    EXPECT_FALSE(folders.signer_anchor);
    EXPECT_FALSE(folders.tsa_anchor);
    EXPECT_FALSE(folders.revocation_files);
    EXPECT_EQ(folders.anchor_directory, read.anchor_directory);
    EXPECT_EQ(folders.temporary_directory, read.temporary_directory);
}

INSTANTIATE_TEST_SUITE_P(
    table, environment_read_test,
    ::testing::Values(read_case_t{"unset", {nullptr, nullptr, nullptr, nullptr, nullptr}, {}, {}, {}, {}, "/tmp"},
                      // An empty anchor variable names no file: the system folder's turn.
                      read_case_t{"empty", {"", "", "", "", ""}, {}, {}, paths_t{}, {}, "/tmp"},
                      read_case_t{"set",
                                  {"a.pem", "t.pem", "x.crl:y.txt", "/etc/other", "/var/tmp"},
                                  fs::path("a.pem"),
                                  fs::path("t.pem"),
                                  paths_t{"x.crl", "y.txt"},
                                  "/etc/other",
                                  "/var/tmp"},
                      // Empty parts of TAGGANT_REVOKED are skipped, as in PATH.
                      read_case_t{"revoked_with_empty_parts",
                                  {nullptr, nullptr, "::a.crl::b.crl:", nullptr, nullptr},
                                  {},
                                  {},
                                  paths_t{"a.crl", "b.crl"},
                                  {},
                                  "/tmp"}),
    [](const ::testing::TestParamInfo<read_case_t>& row) { return std::string(row.param.name); });

// For each role: the option, else the variable, else the system folder's
// files beside the built-in roots; the revocation files of the option, else
// the variable's.
TEST(environment, OptionThenVariableThenFolder)
{
    const test_support::temp_directory_t dir("run-environment");
    fs::create_directories(dir / "signers");
    fs::create_directories(dir / "tsa");
    std::ofstream((dir / "signers" / "folder.pem").string()) << "x";
    std::ofstream((dir / "tsa" / "folder-tsa.pem").string()) << "x";
    run::environment_t environment;
    environment.anchor_directory = dir.path();

    const auto from_folder = run::resolve_environment({}, environment);
    EXPECT_TRUE(from_folder.signer_anchors.empty());
    EXPECT_EQ(from_folder.added_signer_anchors, paths_t{dir / "signers" / "folder.pem"});
    EXPECT_EQ(from_folder.added_tsa_anchors, paths_t{dir / "tsa" / "folder-tsa.pem"});
    EXPECT_TRUE(from_folder.revocation_files.empty());

    environment.signer_anchor = fs::path("variable.pem");
    environment.revocation_files = paths_t{"variable.crl"};
    const auto from_variable = run::resolve_environment({}, environment);
    EXPECT_EQ(from_variable.signer_anchors, paths_t{"variable.pem"});
    EXPECT_TRUE(from_variable.added_signer_anchors.empty());
    // Each role on its own: no TSA variable, so the TSA folder counts.
    EXPECT_EQ(from_variable.added_tsa_anchors, paths_t{dir / "tsa" / "folder-tsa.pem"});
    EXPECT_EQ(from_variable.revocation_files, paths_t{"variable.crl"});

    run::trust_options_t given;
    given.signer_anchors = {"a.pem", "b.pem"};
    given.revocation_files = paths_t{};
    const auto from_options = run::resolve_environment(given, environment);
    EXPECT_EQ(from_options.signer_anchors, (paths_t{"a.pem", "b.pem"}));
    EXPECT_TRUE(from_options.added_signer_anchors.empty());
    // --revoked given (even none) is not TAGGANT_REVOKED's turn.
    EXPECT_TRUE(from_options.revocation_files.empty());
}

}  // namespace
