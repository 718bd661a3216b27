// SPDX-License-Identifier: Apache-2.0
// The JSON Lines file and the verdict tally behind --exit-code.

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "console/json_lines.hpp"
#include "console/run_outputs.hpp"
#include "tests/report/fixtures.hpp"
#include "tests/support/files.hpp"

namespace {

namespace fs = boost::filesystem;
using json = nlohmann::ordered_json;

using test_support::read_file;

TEST(json_lines, WriterPutsOneLinePerFileOnDiskAtOnce)
{
    const test_support::temp_directory_t scratch("json-lines");
    const fs::path& dir = scratch.path();
    const fs::path file = dir / "out.jsonl";
    {
        // The unnamed stream is destroyed at the end of this statement, so the old text is in the
        // file before the writer opens.
        std::ofstream(file.string()) << "old\n";
        console::json_lines_writer_t writer(file.string());
        const fs::path temporary = writer.file()->temporary();
        // Beside the target, since a rename can replace a file in one step only within one file
        // system.
        EXPECT_EQ(temporary.parent_path(), dir);
        writer.write_entry(core::analysis::file_report_t{}, "a");
        // Flushed before the next file is analysed: a full disk shows at the
        // file that met it. The file at the path is replaced only at close.
        EXPECT_EQ(read_file(temporary),
                  "{\"path\":\"a\",\"verdict\":\"invalid_pe\",\"size\":0,\"valid_pe\":false,\"taggant\":null}\n");
        EXPECT_EQ(read_file(file), "old\n");
        writer.write_entry(console_test::make_full_entry(), "b");
        writer.close();
        EXPECT_FALSE(fs::exists(temporary));
        const std::string text = read_file(file);
        ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
        // The text after the first newline is the second line, so b must follow a.
        EXPECT_EQ(json::parse(text.substr(text.find('\n') + 1)).at("path"), "b");
    }
    // The constructor itself must fail, and its message names the requested path, not a temporary
    // one.
    try {
        console::json_lines_writer_t writer((dir / "missing" / "out.jsonl").string());
        ADD_FAILURE() << "a JSON file in a missing directory was created";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Failed to create JSON file " + (dir / "missing" / "out.jsonl").string());
    }
}

TEST(json_lines, WriteFailureIsAnErrorNotSuccess)
{
    // /dev/full opens normally and fails each write with ENOSPC; systems without that device skip
    // the test.
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    console::json_lines_writer_t writer("/dev/full");
    try {
        // The error must come from this call, not from a later close(), so that it is tied to the
        // entry being written.
        writer.write_entry(core::analysis::file_report_t{}, "a");
        ADD_FAILURE() << "a line written to a full device passed as success";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Failed to write JSON lines to /dev/full (No space left on device)");
    }
}

enum class verdict { valid, invalid, no_taggant, invalid_pe };

// Sets just the three fields that tell the verdicts apart. For invalid that is a valid PE with a
// taggant whose valid flag is false; for no_taggant, a valid PE without one.
core::analysis::file_report_t entry_of(verdict v)
{
    core::analysis::file_report_t e;
    e.valid_pe = v != verdict::invalid_pe;
    e.has_taggant = v == verdict::valid || v == verdict::invalid;
    e.taggant.valid = v == verdict::valid;
    return e;
}

struct tally_case {
    const char* name;
    std::vector<verdict> files;
    bool error;
    int expected;
};

// The strongest finding decides, and the numbers are not in order of strength: an invalid file
// gives 2, then an error 1, then a file without taggant, an invalid PE or no file at all 3, and 0
// is left for runs where every file is valid.
TEST(json_lines, TallyGivesTheVerdictExitStatus)
{
    using v = verdict;
    const tally_case cases[] = {
        {"all valid", {v::valid, v::valid}, false, 0},
        {"one invalid among valid", {v::valid, v::invalid, v::valid}, false, 2},
        {"invalid wins over no taggant", {v::no_taggant, v::invalid, v::invalid_pe}, false, 2},
        {"no taggant", {v::valid, v::no_taggant}, false, 3},
        {"invalid PE", {v::invalid_pe, v::valid}, false, 3},
        {"no file at all", {}, false, 3},
        {"an error wins over valid and no taggant", {v::valid, v::no_taggant}, true, 1},
        {"an error does not hide an invalid file", {v::valid, v::invalid}, true, 2},
        {"an error with nothing analysed", {}, true, 1},
    };
    for (const auto& c : cases) {
        console::verdict_tally_t tally;
        for (const auto file : c.files)
            tally.count(entry_of(file));
        if (c.error)
            tally.count_error();
        EXPECT_EQ(tally.exit_code(), c.expected) << c.name;
    }
}

}  // namespace
