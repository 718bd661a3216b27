#include "core/iostreams/device.hpp"
#include "core/iostreams/file_source.hpp"
#include "tests/support/files.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using core::iostreams::file_source_t;
using core::iostreams::seek_origin_t;

std::size_t open_descriptors()
{
    std::size_t count = 0;
    for (fs::directory_iterator it("/proc/self/fd"), end; it != end; ++it)
        ++count;
    return count;
}

class file_source_test : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const std::string& content)
    {
        const fs::path path = dir_ / name;
        fs::ofstream out(path, std::ios::binary);
        out << content;
        return path;
    }
    const test_support::temp_directory_t scratch_{"iostreams"};
    const fs::path dir_ = scratch_.path();
};

TEST_F(file_source_test, empty_file_has_size_zero_and_reads_end)
{
    file_source_t source(write("empty", ""));
    EXPECT_EQ(source.size(), 0u);
    char byte = 0;
    EXPECT_EQ(source.read(&byte, 1), -1);
    EXPECT_EQ(source.last_error(), 0) << "end of file is not an error";
}

TEST_F(file_source_test, reads_and_seeks_from_every_origin)
{
    file_source_t source(write("data", "0123456789"));
    EXPECT_EQ(source.size(), 10u);
    char buffer[16] = {};
    EXPECT_EQ(source.read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(source.seek(2, seek_origin_t::current), 6);
    EXPECT_EQ(source.read(buffer, 16), 4);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_EQ(source.seek(-3, seek_origin_t::end), 7);
    EXPECT_EQ(source.read(buffer, 1), 1);
    EXPECT_EQ(buffer[0], '7');
    // A value outside the enumeration counts from the beginning.
    EXPECT_EQ(source.seek(1, static_cast<seek_origin_t>(7)), 1);
    EXPECT_EQ(source.read(buffer, 1), 1);
    EXPECT_EQ(buffer[0], '1');
}

TEST_F(file_source_test, seek_past_end_succeeds_and_the_next_read_ends)
{
    file_source_t source(write("data", "0123456789"));
    EXPECT_EQ(source.seek(1000, seek_origin_t::begin), 1000);
    char byte = 0;
    EXPECT_EQ(source.read(&byte, 1), -1);
}

TEST_F(file_source_test, seek_before_start_fails_and_keeps_the_error)
{
    file_source_t source(write("data", "0123456789"));
    ASSERT_EQ(source.seek(5, seek_origin_t::begin), 5);
    EXPECT_EQ(source.seek(-6, seek_origin_t::current), -1);
    EXPECT_EQ(source.last_error(), EINVAL);
    char byte = 0;
    ASSERT_EQ(source.read(&byte, 1), 1);
    EXPECT_EQ(byte, '5') << "a failed seek must not move the file";
}

TEST_F(file_source_test, read_counts_are_clamped_not_passed_through)
{
    file_source_t source(write("data", "0123456789"));
    // The kernel checks that the whole requested range is writable user
    // memory, so the buffer really spans what one read(2) may be asked for
    // (reserved address space; only the first page is ever touched).
    constexpr std::size_t span = std::size_t{1} << 31;
    void* const mapping =
        ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    std::unique_ptr<void, std::function<void(void*)>> unmap(mapping, [](void* p) { ::munmap(p, span); });
    char* const buffer = static_cast<char*>(mapping);
    EXPECT_EQ(source.read(buffer, 0), -1);
    EXPECT_EQ(source.read(buffer, -1), -1);
    // A count far beyond 32 bits is lowered to what one read(2) takes.
    EXPECT_EQ(source.read(buffer, std::numeric_limits<std::int64_t>::max()), 10);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
}

TEST_F(file_source_test, copies_share_one_file_position)
{
    file_source_t first(write("data", "abcdef"));
    file_source_t second = first;
    char byte = 0;
    ASSERT_EQ(first.read(&byte, 1), 1);
    ASSERT_EQ(second.read(&byte, 1), 1);
    EXPECT_EQ(byte, 'b');
}

// A reader at an offset moves no cursor: a copy that streams from the
// position, as the whole-file digest once did while a parser held the same
// file, still reads on where it was.
TEST_F(file_source_test, read_at_leaves_the_shared_position_alone)
{
    file_source_t first(write("data", "abcdefgh"));
    file_source_t second = first;
    char byte = 0;
    ASSERT_EQ(first.read(&byte, 1), 1);
    char buffer[4] = {};
    ASSERT_EQ(second.read_at(5, buffer, 4), 3);
    EXPECT_EQ(std::string(buffer, 3), "fgh");
    ASSERT_EQ(first.read(&byte, 1), 1);
    EXPECT_EQ(byte, 'b');
    EXPECT_EQ(second.seek(0, seek_origin_t::current), 2);

    // The end, a negative offset and an empty count read nothing, and none
    // of them is an I/O error.
    EXPECT_EQ(first.read_at(8, buffer, 1), -1);
    EXPECT_EQ(first.read_at(1000, buffer, 1), -1);
    EXPECT_EQ(first.read_at(-1, buffer, 1), -1);
    EXPECT_EQ(first.read_at(0, buffer, 0), -1);
    EXPECT_EQ(first.last_error(), 0);
}

TEST_F(file_source_test, device_over_file_reads_through_read_exact)
{
    file_source_t source(write("data", "MZ rest"));
    auto device = core::iostreams::make_callback_device(source);
    char buffer[2] = {};
    ASSERT_TRUE(core::iostreams::read_exact(device, buffer, 2));
    EXPECT_EQ(std::string(buffer, 2), "MZ");
    EXPECT_EQ(device.size(), 7u);
    char rest[4] = {};
    ASSERT_TRUE(core::iostreams::read_exact_at(device, 3, rest, 4));
    EXPECT_EQ(std::string(rest, 4), "rest");
    EXPECT_FALSE(core::iostreams::read_exact_at(device, 4, rest, 4));
}

struct bad_open_case_t {
    const char* name;
    std::string relative;  // below the fixture's directory; "file" exists as a regular file
    int expected_errno;
};

class bad_open_test : public file_source_test, public ::testing::WithParamInterface<bad_open_case_t> {};

TEST_P(bad_open_test, throws_bad_open_with_path_and_errno)
{
    write("file", "x");
    const fs::path path = dir_ / GetParam().relative;
    try {
        file_source_t source(path);
        FAIL() << "opened " << path;
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("bad open", 0), 0u) << e.what();
        EXPECT_EQ(e.path1(), path);
        EXPECT_EQ(e.code().value(), GetParam().expected_errno);
        EXPECT_EQ(e.code().category(), boost::system::system_category());
    }
}

INSTANTIATE_TEST_SUITE_P(cases, bad_open_test,
                         ::testing::Values(bad_open_case_t{"missing", "no-such-file", ENOENT},
                                           bad_open_case_t{"missing_directory", "no-such-dir/file", ENOENT},
                                           bad_open_case_t{"below_a_regular_file", "file/child", ENOTDIR},
                                           bad_open_case_t{"name_too_long", std::string(300, 'n'), ENAMETOOLONG}),
                         [](const auto& test) { return std::string(test.param.name); });

// A directory opens with open(2) but has no file size: the size query's own
// error propagates and the descriptor is not leaked.
TEST_F(file_source_test, directory_fails_at_the_size_query_without_leaking)
{
    const std::size_t before = open_descriptors();
    try {
        file_source_t source(dir_);
        FAIL() << "a directory has no file size";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(std::string(e.what()).find("bad open"), std::string::npos) << e.what();
        EXPECT_EQ(e.path1(), dir_);
        EXPECT_NE(e.code().value(), 0);
        // Said as what it is, not as EPERM ("Operation not permitted").
        EXPECT_EQ(e.code().value(), EISDIR) << e.what();
    }
    EXPECT_EQ(open_descriptors(), before);
}

// Without a writer, a blocking open(2) of a FIFO never returns. The source
// must open it without blocking and then fail at the size query.
TEST_F(file_source_test, fifo_does_not_hang_and_fails_at_the_size_query)
{
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::size_t before = open_descriptors();

    auto attempt = std::async(std::launch::async, [&fifo]() -> std::string {
        try {
            file_source_t source(fifo);
            return "opened";
        } catch (const fs::filesystem_error& e) {
            return e.what();
        }
    });
    if (attempt.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Unblock the stuck open so the test can end, then fail.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        attempt.wait();
        if (writer != -1)
            ::close(writer);
        FAIL() << "opening a FIFO blocked";
    }
    const std::string message = attempt.get();
    EXPECT_NE(message, "opened");
    EXPECT_EQ(message.find("bad open"), std::string::npos) << message;
    EXPECT_NE(message.find("file_size"), std::string::npos) << message;
    EXPECT_EQ(open_descriptors(), before);
}

// Opened by name in an open directory, a file reads and fails exactly as when
// opened by its path; errors name the path given for display, however long.
TEST_F(file_source_test, opened_in_a_directory_reads_and_fails_as_by_path)
{
    write("file", "content");
    fs::create_directory(dir_ / "sub");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    const int directory = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_NE(directory, -1);
    const std::size_t before = open_descriptors();
    const auto outcome = [](const std::function<file_source_t()>& make) -> std::string {
        try {
            file_source_t source = make();
            std::string bytes(16, '\0');
            const std::int64_t n = source.read(bytes.data(), 16);
            return "size " + std::to_string(source.size()) + ": "
                   + bytes.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0);
        } catch (const fs::filesystem_error& e) {
            return e.what();
        }
    };
    for (const char* name : {"file", "missing", "sub", "fifo", "file/child"}) {
        const fs::path path = dir_ / name;
        EXPECT_EQ(outcome([&] { return file_source_t(directory, name, path); }),
                  outcome([&] { return file_source_t(path); }))
            << name;
    }
    const fs::path shown = fs::path("/deep") / std::string(5000, 'd') / "missing";
    try {
        file_source_t source(directory, "missing", shown);
        ADD_FAILURE() << "opened a missing file";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("bad open", 0), 0u) << e.what();
        EXPECT_EQ(e.path1(), shown);
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    EXPECT_EQ(open_descriptors(), before);
    ::close(directory);
}

}  // namespace

// Small reads come from one cached block, large ones from the file; either
// way every read returns the file's bytes at the position, across block
// boundaries, and the end is the file's end.
TEST_F(file_source_test, reads_across_blocks_return_the_file_bytes)
{
    std::string content(200 * 1024 + 17, '\0');
    std::uint32_t state = 12345;
    for (char& c : content) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    file_source_t source(write("large", content));
    struct step_t {
        std::int64_t seek;  // absolute position, or -1 to read on
        std::int64_t count;
    };
    const step_t steps[] = {
        {0, 2},         {-1, 64},       {-1, 100000},  // within, then past the first block
        {65530, 12},    {131071, 2},                   // straddling block boundaries
        {10, 70000},    {196600, 4096},                // large from inside a block; the last block
        {204790, 1000}, {0, 300000},                   // short at the end; everything at once
    };
    std::vector<char> buffer(300000);
    for (const step_t& step : steps) {
        std::int64_t position = step.seek;
        if (step.seek >= 0) {
            ASSERT_EQ(source.seek(step.seek, seek_origin_t::begin), step.seek);
        } else {
            position = source.seek(0, seek_origin_t::current);
        }
        const auto available = static_cast<std::int64_t>(content.size()) - position;
        const std::int64_t expected = std::min(step.count, available);
        const std::string bytes =
            content.substr(static_cast<std::size_t>(position), static_cast<std::size_t>(expected));
        // At the offset first, through the same block, then at the position.
        ASSERT_EQ(source.read_at(position, buffer.data(), step.count), expected) << "at " << position;
        EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(expected)), bytes) << "at " << position;
        ASSERT_EQ(source.seek(0, seek_origin_t::current), position);
        ASSERT_EQ(source.read(buffer.data(), step.count), expected) << "at " << position;
        EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(expected)), bytes) << "at " << position;
        EXPECT_EQ(source.seek(0, seek_origin_t::current), position + expected);
    }
    char byte = 0;
    EXPECT_EQ(source.read(&byte, 1), -1);
    EXPECT_EQ(source.last_error(), 0);

    // Bytes appended after the last block was read are read, not taken for
    // the end.
    {
        fs::ofstream out(dir_ / "large", std::ios::binary | std::ios::app);
        out << "tail";
    }
    ASSERT_EQ(source.read(&byte, 1), 1);
    EXPECT_EQ(byte, 't');
}

namespace {

// A pattern of small reads, the bytes each must return, and what the whole
// pattern may cost: read(2)/pread(2) calls and bytes fetched from the file.
struct read_pattern_t {
    const char* name;
    std::vector<std::pair<std::int64_t, std::int64_t>> reads;  // (position, count)
    std::uint64_t max_calls;
    std::uint64_t max_bytes;
};

std::ostream& operator<<(std::ostream& out, const read_pattern_t& pattern) { return out << pattern.name; }

std::vector<std::pair<std::int64_t, std::int64_t>> sequential(std::int64_t from, std::int64_t to, std::int64_t count)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> reads;
    for (std::int64_t at = from; at < to; at += count)
        reads.emplace_back(at, count);
    return reads;
}

constexpr std::uint64_t kib = 1024;

class read_pattern_test : public file_source_test, public ::testing::WithParamInterface<read_pattern_t> {};

// Headers are a few bytes here and there: each place costs a page, not a
// large block. A table read on a few bytes at a time grows the block, so it
// costs few calls. The accounting file's own reads count too (about a
// kilobyte and two calls). Reads at an offset cost what seek and read cost.
TEST_P(read_pattern_test, returns_the_file_bytes_at_bounded_cost)
{
    const test_support::read_accounting_t probe = test_support::thread_read_accounting();
    if (probe.bytes == 0 || probe.calls == 0)
        GTEST_SKIP() << "no I/O accounting in /proc/thread-self/io";
    std::string content(1024 * kib + 5, '\0');
    std::uint32_t state = 99;
    for (char& c : content) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    const fs::path path = write("patterned", content);
    for (const bool at_offset : {false, true}) {
        SCOPED_TRACE(at_offset ? "read_at" : "seek and read");
        file_source_t source(path);
        const test_support::read_accounting_t before = test_support::thread_read_accounting();
        std::vector<char> buffer(128 * kib);
        for (const auto& [position, count] : GetParam().reads) {
            const std::int64_t expected = std::max<std::int64_t>(
                std::min<std::int64_t>(count, static_cast<std::int64_t>(content.size()) - position), 0);
            std::int64_t got = 0;
            if (at_offset) {
                got = source.read_at(position, buffer.data(), count);
            } else {
                ASSERT_EQ(source.seek(position, seek_origin_t::begin), position);
                got = source.read(buffer.data(), count);
            }
            ASSERT_EQ(got, expected > 0 ? expected : -1) << "at " << position;
            ASSERT_EQ(std::string(buffer.data(), static_cast<std::size_t>(expected)),
                      content.substr(static_cast<std::size_t>(position), static_cast<std::size_t>(expected)))
                << "at " << position;
        }
        const test_support::read_accounting_t after = test_support::thread_read_accounting();
        EXPECT_LE(after.calls - before.calls, GetParam().max_calls);
        EXPECT_LE(after.bytes - before.bytes, GetParam().max_bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, read_pattern_test,
    ::testing::Values(
        // DOS header, PE headers, one data directory entry: the first page.
        read_pattern_t{
            "headers_in_the_first_page", {{0, 2}, {0, 64}, {0x80, 4}, {0x84, 20}, {0x98, 224}}, 3, 4 * kib + 1024},
        // Entry point, load configuration and a container far apart: a page
        // each.
        read_pattern_t{"scattered_places",
                       {{0, 64}, {700 * kib + 100, 2}, {300 * kib + 7, 112}, {900 * kib, 16}},
                       6,
                       16 * kib + 1024},
        // A read across a page edge fetches both pages in one call.
        read_pattern_t{"across_a_page_edge", {{4090, 12}, {12286, 4}}, 4, 16 * kib + 1024},
        // 40 bytes at a time through 400 KiB: 4, 8, 16, 32, then 64 KiB
        // blocks.
        read_pattern_t{"section_table_read_on", sequential(0x178, 400 * kib, 40), 14, 400 * kib + 68 * kib},
        // A read too large for the largest block, from inside a page, goes on
        // in a second block; larger reads go to the file directly.
        read_pattern_t{"longer_than_the_largest_block", {{4095, 64 * kib - 1}, {10, 100 * kib}}, 5, 260 * kib},
        // Reads up to the end take one call; at the end the file is asked
        // again, for bytes appended since it was opened.
        read_pattern_t{
            "up_to_the_end", {{1024 * kib, 5}, {1024 * kib + 1, 100}, {1024 * kib + 5, 1}}, 7, 4 * kib + 1024}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
