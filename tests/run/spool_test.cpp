// SPDX-License-Identifier: Apache-2.0
// The copy of an input that can be read only once: the bytes taken before
// it come first, it stops past its limit, and it leaves nothing behind.

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "run/spool.hpp"
#include "tests/support/files.hpp"

namespace {

// The whole of a file, from its start.
std::string contents(int descriptor)
{
    std::string bytes;
    char buffer[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t got = ::pread(descriptor, buffer, sizeof buffer, at);
        if (got <= 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

struct spool_case_t {
    const char* name;
    std::string head;
    std::size_t piped;     // bytes on the pipe
    std::uint64_t limit;   // of the copy
    std::size_t expected;  // bytes copied past the head, at least
    bool whole;            // the copy holds exactly head + everything piped
};

// A row is named by its name, not by its bytes.
void PrintTo(const spool_case_t& row, std::ostream* out) { *out << row.name; }

class spool_test : public ::testing::TestWithParam<spool_case_t> {};

TEST_P(spool_test, CopiesTheHeadThenThePipe)
{
    const spool_case_t& c = GetParam();
    const test_support::temp_directory_t scratch("run-spool");
    std::string piped(c.piped, '\0');
    for (std::size_t i = 0; i < piped.size(); ++i)
        piped[i] = static_cast<char>(i * 13 + 1);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    core::iostreams::unique_fd_t read_end(ends[0]);
    std::thread writer([&] {
        core::iostreams::unique_fd_t write_end(ends[1]);
        for (std::size_t at = 0; at < piped.size();) {
            const ssize_t n = ::write(write_end.get(), piped.data() + at, piped.size() - at);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
    });
    core::iostreams::unique_fd_t copy =
        run::spool_to_temporary_file(read_end.get(), scratch.path().string(), c.head, c.limit);
    // What a copy that stopped early left on the pipe, for the writer to end.
    char rest[65536];
    while (::read(read_end.get(), rest, sizeof rest) > 0) {
    }
    writer.join();
    ASSERT_TRUE(copy);
    const std::string copied = contents(copy.get());
    if (c.whole) {
        EXPECT_EQ(copied, c.head + piped);
    } else {
        // Past the limit, and no further than one piece past it.
        EXPECT_GT(copied.size(), c.limit);
        EXPECT_LE(copied.size(), c.limit + (1u << 16));
        EXPECT_EQ(copied.substr(0, c.head.size()), c.head);
    }
    EXPECT_TRUE(boost::filesystem::is_empty(scratch.path()));
}

INSTANTIATE_TEST_SUITE_P(table, spool_test,
                         ::testing::Values(spool_case_t{"empty_pipe", "", 0, UINT64_MAX, 0, true},
                                           spool_case_t{"head_only", "MZ\x90", 0, UINT64_MAX, 0, true},
                                           spool_case_t{"head_and_pieces", "MZ\x90\x00", 300000, UINT64_MAX, 300000,
                                                        true},
                                           spool_case_t{"stops_past_the_limit", "MZ", 1 << 20, 100000, 0, false}),
                         [](const ::testing::TestParamInfo<spool_case_t>& row) { return std::string(row.param.name); });

// Each failure says which step failed, with the system's reason.
TEST(spool, FailuresNameTheirStep)
{
    const test_support::temp_directory_t scratch("run-spool");
    try {
        run::create_unnamed_file((scratch / "missing").string());
        ADD_FAILURE() << "no error";
    } catch (const run::spool_error_t& error) {
        EXPECT_EQ(error.step(), run::spool_error_t::step_t::create);
        EXPECT_EQ(error.error(), ENOENT);
    }
    const core::iostreams::unique_fd_t directory(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY));
    try {
        run::spool_to_temporary_file(directory.get(), scratch.path().string());
        ADD_FAILURE() << "no error";
    } catch (const run::spool_error_t& error) {
        EXPECT_EQ(error.step(), run::spool_error_t::step_t::read);
        EXPECT_EQ(error.error(), EISDIR);
    }
    EXPECT_TRUE(boost::filesystem::is_empty(scratch.path()));
}

}  // namespace
