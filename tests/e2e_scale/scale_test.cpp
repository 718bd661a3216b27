// The analyzer at scale: runs with several workers give the same bytes as one
// thread (standard output, standard error, report, exit status), a failure
// keeps its place in the walk order, --keep-going skips what cannot be read,
// and a certificate met again under another chain keeps its own verdict.
// The taggant files come from the demo generator (own PKI, taggant-sign).

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/files.hpp"
#include "tests/support/process/child.hpp"

namespace {

namespace fs = boost::filesystem;
namespace process = test_support::process;

struct result_t {
    std::string out, err, report;
    int exit_code = -1;
};

using test_support::read_file;

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

// Demo PKI and files, made once for the whole program.
fs::path demo;

class demo_environment_t : public ::testing::Environment {
public:
    void SetUp() override
    {
        directory_.emplace("taggant-scale");
        demo = directory_->path();
        const std::string command =
            std::string("bash '") + MAKE_DEMO_FILES + "' '" + TAGGANT_SIGN_EXE + "' '" + demo.string() + "' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    void TearDown() override { directory_.reset(); }

private:
    std::optional<test_support::temp_directory_t> directory_;
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new demo_environment_t);

class scale_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(dir_ / "anchors");
        // Copies the run can read whoever runs it.
        fs::copy_file(demo / "pki/root.pem", dir_ / "anchors/root.pem");
        fs::copy_file(demo / "pki/tsa-root.pem", dir_ / "anchors/tsa-root.pem");
    }
    void TearDown() override
    {
        boost::system::error_code ignored;
        fs::permissions(dir_ / "tree/locked", fs::owner_all, ignored);
    }

    // The analyzer over `input` with a report, from the case directory.
    result_t run(const std::vector<std::string>& options, std::optional<uid_t> as_user = std::nullopt,
                 const std::string& input = "tree")
    {
        std::vector<std::string> args{
            TAGGANT_EXE, "--anchor", "anchors/root.pem", "--anchor-tsa", "anchors/tsa-root.pem", "-i", input,
            "-r",        "r.xml"};
        args.insert(args.end(), options.begin(), options.end());
        process::command_t command;
        command.argv = args;
        command.directory = dir_;
        command.as_user = as_user;
        const auto r = process::run(command);
        // A hang is a failure, not a stuck test run.
        if (r.timed_out)
            ADD_FAILURE() << "the analyzer did not end";
        result_t result;
        result.exit_code = r.exit_code;
        result.out = r.out;
        result.err = r.err;
        result.report = read_file(dir_ / "r.xml");
        fs::remove(dir_ / "r.xml");
        return result;
    }

    const test_support::temp_directory_t scratch_{"taggant-scale-case"};
    const fs::path dir_ = scratch_.path();
};

const std::vector<std::string> demo_files = {"valid-pe32.exe",
                                             "valid-pe32plus-in-section.exe",
                                             "timestamped.exe",
                                             "timestamp-untrusted.exe",
                                             "hash-map.exe",
                                             "hash-map-tampered.exe",
                                             "timestamped-hash-map.exe",
                                             "tampered.exe",
                                             "hash-map-code-tampered.exe",
                                             "rogue-signer.exe",
                                             "no-taggant-pe32.exe",
                                             "no-taggant-pe32plus.exe",
                                             "not-a-pe.txt"};

// ------------------------------------------------------------ -j N = -j 1

void copy_demo(const std::string& name, const fs::path& to)
{
    fs::create_directories(to.parent_path());
    fs::copy_file(demo / "files" / name, to, fs::copy_options::overwrite_existing);
}

// Directories of demo files in several copies: enough files that workers
// finish out of order.
void mixed_tree(const fs::path& tree)
{
    for (int d = 0; d < 6; ++d)
        for (int copy = 0; copy < 3; ++copy)
            for (const auto& name : demo_files)
                copy_demo(name, tree / ("d" + std::to_string(d)) / (std::to_string(copy) + "-" + name));
}

// The same tree with a dangling link in one directory and a FIFO in another:
// the run ends at whichever the walk meets first, after the files before it.
void tree_with_failure(const fs::path& tree)
{
    mixed_tree(tree);
    fs::create_symlink("nowhere", tree / "d3/1-m-dangling");
    ASSERT_EQ(::mkfifo((tree / "d1/fifo").c_str(), 0600), 0);
}

void empty_tree(const fs::path& tree) { fs::create_directories(tree); }

void single_file(const fs::path& tree) { copy_demo("timestamped-hash-map.exe", tree / "only.exe"); }

struct tree_case_t {
    const char* name;
    void (*build)(const fs::path& tree);
    int exit_code;
    std::size_t min_entries, max_entries;  // in the report of a one-thread run
};

void PrintTo(const tree_case_t& row, std::ostream* out) { *out << row.name; }

class same_output_test : public scale_test, public ::testing::WithParamInterface<tree_case_t> {};

TEST_P(same_output_test, AnyWorkerCountGivesTheOneThreadBytes)
{
    const auto& row = GetParam();
    row.build(dir_ / "tree");
    for (const auto& flags : std::vector<std::vector<std::string>>{{"-b", "-p", "-c"}, {"-s"}, {"-v"}}) {
        auto options = flags;
        options.insert(options.end(), {"-j", "1"});
        const result_t one = run(options);
        EXPECT_EQ(one.exit_code, row.exit_code) << one.err;
        EXPECT_GE(count(one.report, "<entry>"), row.min_entries);
        EXPECT_LE(count(one.report, "<entry>"), row.max_entries);
        // Ended well-formed, whether the run ended early or not.
        const bool ended = one.report.size() >= 10
                           && (one.report.compare(one.report.size() - 10, 10, "<entries/>") == 0
                               || one.report.compare(one.report.size() - 10, 10, "</entries>") == 0);
        EXPECT_TRUE(ended) << one.report;
        for (const char* jobs : {"2", "8"}) {
            options.back() = jobs;
            const result_t many = run(options);
            const std::string label = std::string("-j ") + jobs + " " + flags.front();
            EXPECT_EQ(many.out, one.out) << label;
            EXPECT_EQ(many.err, one.err) << label;
            EXPECT_EQ(many.report, one.report) << label;
            EXPECT_EQ(many.exit_code, one.exit_code) << label;
        }
    }
}

const std::size_t mixed_count = 6 * 3 * demo_files.size();

INSTANTIATE_TEST_SUITE_P(trees, same_output_test,
                         ::testing::Values(tree_case_t{"mixed", mixed_tree, 0, mixed_count, mixed_count},
                                           tree_case_t{"failure_midway", tree_with_failure, 1, 0, mixed_count - 1},
                                           tree_case_t{"empty", empty_tree, 0, 0, 0},
                                           tree_case_t{"single_file", single_file, 0, 1, 1}),
                         [](const auto& test) { return std::string(test.param.name); });

// ------------------------------------------------------------ --keep-going

// A dangling link, a FIFO and a directory nobody may list, among readable
// files: each is skipped with a warning in its place, every other file is
// reported, and the exit status says something was skipped. Root lists every
// directory, so as root the analyzer runs as an unprivileged user.
TEST_F(scale_test, KeepGoingSkipsWhatCannotBeReadAndReportsTheRest)
{
    std::vector<std::string> readable;
    for (const char* d : {"a", "b", "c"})
        for (const auto& name : {"valid-pe32.exe", "not-a-pe.txt", "rogue-signer.exe"}) {
            readable.push_back(std::string("tree/") + d + "/" + name);
            copy_demo(name, dir_ / readable.back());
        }
    fs::create_symlink("nowhere", dir_ / "tree/a/dangling");
    ASSERT_EQ(::mkfifo((dir_ / "tree/b/fifo").c_str(), 0644), 0);
    copy_demo("valid-pe32.exe", dir_ / "tree/locked/hidden.exe");
    fs::permissions(dir_, fs::all_all);  // the report is written by whoever runs
    fs::permissions(dir_ / "tree/locked", fs::no_perms);
    std::optional<uid_t> user;
    if (::geteuid() == 0)
        user = 65534;  // nobody

    const std::vector<std::string> warnings = {
        "Warning: skipped \"tree/a/dangling\": bad open: No such file or directory: \"tree/a/dangling\"\n",
        "Warning: skipped \"tree/b/fifo\": boost::filesystem::file_size: Operation not permitted: "
        "\"tree/b/fifo\"\n",
        "Warning: skipped \"tree/locked\": Failed to open tree/locked (Permission denied)\n"};
    std::optional<result_t> first;
    for (const char* jobs : {"1", "2"}) {
        const result_t r = run({"--keep-going", "-j", jobs}, user);
        if (user && r.exit_code == 127 && r.out.empty())
            GTEST_SKIP() << "the unprivileged user cannot run " << TAGGANT_EXE;
        EXPECT_EQ(r.exit_code, 1) << r.err;
        for (const auto& warning : warnings)
            EXPECT_EQ(count(r.err, warning), 1u) << warning << "in\n" << r.err;
        EXPECT_EQ(count(r.err, "Warning: skipped"), 3u);
        EXPECT_EQ(count(r.err, "Error:"), 0u);
        for (const auto& path : readable) {
            EXPECT_EQ(count(r.out, "\"" + path + "\" ["), 1u) << path;
            EXPECT_EQ(count(r.report, "<path>" + path + "</path>"), 1u) << path;
        }
        EXPECT_EQ(count(r.report, "<entry>"), readable.size());
        EXPECT_EQ(count(r.out, "hidden.exe") + count(r.report, "hidden.exe"), 0u);
        if (first) {
            EXPECT_EQ(r.out, first->out);
            EXPECT_EQ(r.err, first->err);
            EXPECT_EQ(r.report, first->report);
        } else {
            first = r;
        }
    }
    // Without the option the first of them ends the run, as before.
    const result_t stop = run({"-j", "2"}, user);
    EXPECT_EQ(stop.exit_code, 1);
    EXPECT_EQ(count(stop.err, "Warning: skipped"), 0u);
    EXPECT_EQ(count(stop.err, "Error: "), 1u);
}

// ------------------------------------------------------------ repeated certificates

// The console blocks of a run, one per file, keyed by the file's path.
std::vector<std::pair<std::string, std::string>> blocks(const std::string& out)
{
    std::vector<std::pair<std::string, std::string>> result;
    std::size_t at = out.find("\n\"");
    while (at != std::string::npos) {
        const std::size_t start = at + 1;
        const std::size_t close = out.find("\" [", start);
        at = out.find("\n\"", close);
        const std::size_t end = at == std::string::npos ? out.size() : at + 1;
        result.emplace_back(out.substr(start + 1, close - start - 1), out.substr(close + 1, end - close - 1));
    }
    return result;
}

// A feed repeats the same SPV and User certificates under different chains
// and time stamps: the genuine SPV beside a rogue self-signed User, a trusted
// and an untrusted time-stamp authority. Every copy keeps the verdict and
// the certificate details that a run over that file alone gives.
TEST_F(scale_test, RepeatedCertificatesKeepEachFileItsOwnVerdict)
{
    const std::vector<std::string> names = {"valid-pe32.exe", "rogue-signer.exe", "timestamped.exe",
                                            "timestamp-untrusted.exe", "tampered.exe"};
    std::map<std::string, std::string> alone;  // name -> its block from a run of its own
    for (const auto& name : names) {
        copy_demo(name, dir_ / "single" / name);
        const result_t r = run({"-v", "-b", "-p"}, std::nullopt, "single/" + name);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto b = blocks(r.out);
        ASSERT_EQ(b.size(), 1u);
        alone[name] = b.front().second;
    }
    EXPECT_NE(alone["valid-pe32.exe"], alone["rogue-signer.exe"]);
    EXPECT_NE(alone["timestamped.exe"], alone["timestamp-untrusted.exe"]);

    for (int copy = 0; copy < 12; ++copy)
        for (const auto& name : names)
            copy_demo(name, dir_ / "tree" / (std::to_string(copy) + "-" + name));
    for (const char* jobs : {"1", "2"}) {
        const result_t r = run({"-v", "-b", "-p", "-j", jobs});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto b = blocks(r.out);
        EXPECT_EQ(b.size(), 12 * names.size());
        for (const auto& [path, block] : b) {
            const std::string name = path.substr(path.find('-') + 1);
            EXPECT_EQ(block, alone[name]) << path << " with -j " << jobs;
        }
    }
}

}  // namespace
