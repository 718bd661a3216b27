// SPDX-License-Identifier: Apache-2.0
// The output file's policy, where the faces differ: what counts as
// read-only, when a FIFO is opened, whose owner and mode a replaced file
// keeps. The rules they share (rename, signals, links, write failures) are
// checked through the program in tests/console/output_file_test.cpp and
// through taggant-sign in tests/e2e_taggant/sign_outputs.sh.

#include <gtest/gtest.h>

#include <ostream>

#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "run/output_file.hpp"
#include "tests/support/files.hpp"

namespace {

namespace fs = boost::filesystem;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path.string()) << text; }

mode_t mode_of(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

struct refusal_case_t {
    const char* name;
    bool read_only_by_mode;
    mode_t mode;   // of the existing target; 0: a directory
    bool refused;  // else written
    run::output_failure_t failure;
};

// A row is named by its name, not by its bytes.
void PrintTo(const refusal_case_t& row, std::ostream* out) { *out << row.name; }

class output_refusal_test : public ::testing::TestWithParam<refusal_case_t> {};

// A file without write permission stays as it is for the signer (as cp
// leaves it, for root too); the analyzer refuses only what the process may
// not write. A directory is never an output.
TEST_P(output_refusal_test, RefusesWhatThePolicyRefuses)
{
    const refusal_case_t& c = GetParam();
    const test_support::temp_directory_t dir("run-output");
    const fs::path target = dir / "target";
    if (c.mode == 0) {
        fs::create_directory(target);
    } else {
        write_text(target, "old");
        ::chmod(target.c_str(), c.mode);
    }
    const bool root = ::geteuid() == 0;
    if (!root && c.mode != 0 && !c.refused)
        GTEST_SKIP() << "only root may write a file without write permission";
    run::output_policy_t policy;
    policy.read_only_by_mode = c.read_only_by_mode;
    try {
        run::output_file_t file(target, policy);
        file.write("new", 3);
        file.commit();
        EXPECT_FALSE(c.refused) << "written";
        EXPECT_EQ(test_support::read_file(target), "new");
        // The replaced file keeps its mode.
        EXPECT_EQ(mode_of(target), c.mode);
    } catch (const run::output_file_error_t& error) {
        EXPECT_TRUE(c.refused) << error.what();
        EXPECT_EQ(error.failure(), c.failure);
        if (c.mode != 0) {
            EXPECT_EQ(test_support::read_file(target), "old");
        }
    }
    EXPECT_EQ(fs::directory_iterator(dir.path())->path(), target) << "a temporary file was left";
}

INSTANTIATE_TEST_SUITE_P(
    table, output_refusal_test,
    ::testing::Values(refusal_case_t{"writable", false, 0640, false, {}},
                      refusal_case_t{"writable_by_mode", true, 0750, false, {}},
                      refusal_case_t{"no_write_bits_by_mode", true, 0444, true, run::output_failure_t::read_only},
                      refusal_case_t{"no_write_bits_by_access", false, 0444, ::geteuid() != 0,
                                     run::output_failure_t::read_only},
                      refusal_case_t{"directory", false, 0, true, run::output_failure_t::directory},
                      refusal_case_t{"directory_by_mode", true, 0, true, run::output_failure_t::directory}),
    [](const ::testing::TestParamInfo<refusal_case_t>& row) { return std::string(row.param.name); });

// A FIFO is written into, never renamed over; opened lazily, it waits for
// no reader until there is something to write, so that the work comes
// first.
TEST(output_file, FifoOpenedAtTheFirstWrite)
{
    const test_support::temp_directory_t dir("run-output");
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    run::output_policy_t policy;
    policy.open_in_place_lazily = true;
    run::output_file_t file(fifo, policy);  // returns at once: no reader yet
    EXPECT_EQ(file.descriptor(), -1);
    EXPECT_FALSE(file.rewritable());
    std::string received;
    std::thread reader([&] { received = test_support::read_file(fifo); });
    file.write("through the pipe", 16);
    file.commit();
    reader.join();
    EXPECT_EQ(received, "through the pipe");
    struct stat info {};
    ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// A regular target goes through a temporary file that may be written again
// at offsets and emptied before the commit; the new file gets the mode asked
// for.
TEST(output_file, TemporaryFileIsRewritableUntilCommitted)
{
    const test_support::temp_directory_t dir("run-output");
    const fs::path target = dir / "new.bin";
    run::output_policy_t policy;
    policy.new_mode = 0751;
    run::output_file_t file(target, policy);
    ASSERT_TRUE(file.rewritable());
    file.write("first", 5);
    file.restart();
    file.write("abcdef", 6);
    file.write_at(2, "XY", 2);
    EXPECT_FALSE(fs::exists(target));
    file.commit();
    EXPECT_FALSE(file.rewritable());
    EXPECT_EQ(test_support::read_file(target), "abXYef");
    EXPECT_EQ(mode_of(target), 0751u);
    EXPECT_THROW(file.write("late", 4), run::output_file_error_t);
    EXPECT_EQ(test_support::read_file(target), "abXYef");
}

// A write the device refuses is a failure with its reason.
TEST(output_file, FailedWriteIsAnError)
{
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    run::output_file_t file("/dev/full", run::output_policy_t{});
    try {
        file.write("x", 1);
        file.commit();
        ADD_FAILURE() << "no error";
    } catch (const run::output_file_error_t& error) {
        EXPECT_EQ(error.failure(), run::output_failure_t::write);
        EXPECT_EQ(error.error(), ENOSPC);
    }
}

}  // namespace
