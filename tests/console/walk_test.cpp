// The directory walk: its order and failures against the path-based walk it
// replaces, the files it leaves out, and trees deeper than any path the
// system accepts, walked with few descriptors.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <climits>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "console/run.hpp"
#include "core/analysis/analysis.hpp"
#include "core/analysis/walk.hpp"
#include "report/output_flags.hpp"
#include "tests/support/files.hpp"

namespace {

namespace fs = boost::filesystem;

std::string what_of(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// A scratch folder removed with everything below it, however deep.
struct scratch_t : test_support::temp_directory_t {
    explicit scratch_t(const fs::path& base = fs::temp_directory_path()) : temp_directory_t("walk-test", base) {}
};

void write_file(const fs::path& path, const std::string& bytes = "not an executable")
{
    std::ofstream(path.string(), std::ios::binary) << bytes;
}

// The walk every run made before directories were walked by descriptor, kept
// here as the reference for the order and the failure texts.
std::vector<std::string> path_walk(const fs::path& root)
{
    std::vector<std::string> events;
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        const fs::path directory = stack.back();
        stack.pop_back();
        struct stat info {};
        if (::stat(directory.c_str(), &info) == 0 && !seen.emplace(info.st_dev, info.st_ino).second)
            continue;
        boost::system::error_code error;
        fs::directory_iterator it(directory, error);
        if (error) {
            events.push_back("failure " + directory.string() + ": Failed to open " + directory.string() + " ("
                             + error.message() + ")");
            continue;
        }
        for (; it != fs::directory_iterator(); ++it) {
            const fs::path path = it->path();
            try {
                if (fs::is_directory(fs::status(path)))
                    stack.push_back(path);
                else
                    events.push_back("file " + path.string());
            } catch (const std::exception& e) {
                events.push_back("failure " + path.string() + ": " + e.what());
            }
        }
    }
    return events;
}

// Records what the walk meets; failures do not stop it (as under keep_going).
class recorder_t : public core::analysis::walk_visitor_t {
public:
    void file(core::analysis::walked_file_t file) override
    {
        // The name opens the file in its directory.
        struct stat info {};
        const bool reachable = ::fstatat(file.directory->descriptor(), file.name.c_str(), &info, 0) == 0;
        const bool named = (file.path.parent_path() / file.name) == file.path;
        events.push_back("file " + file.path.string() + (named ? "" : " (wrong name)")
                         + (reachable || errno == ENOENT ? "" : " (unreachable)"));
    }
    void failure(const fs::path& path, std::exception_ptr error) override
    {
        events.push_back("failure " + path.string() + ": " + what_of(error));
    }

    std::vector<std::string> events;
};

std::vector<std::string> walk(const fs::path& root, const core::analysis::file_ids_t& excluded = {})
{
    recorder_t recorder;
    core::analysis::walk_tree(root, excluded, recorder);
    return recorder.events;
}

std::pair<dev_t, ino_t> id_of(const fs::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        throw std::runtime_error("cannot stat " + path.string());
    return {info.st_dev, info.st_ino};
}

TEST(walk_tree, OrderAndFailuresAsThePathWalk)
{
    scratch_t scratch;
    const fs::path root = scratch.path() / "tree";
    for (const char* folder : {"d1/d11/d111", "d2", "d3", "locked/inner", "unsearchable"})
        fs::create_directories(root / folder);
    for (const char* file : {"a.bin", "b.bin", "c.bin", "d1/x.bin", "d1/x2.bin", "d1/d11/y.bin", "d1/d11/d111/w.bin",
                             "d2/z.bin", "locked/inner/hidden.bin", "unsearchable/listed.bin"})
        write_file(root / file);
    // A cycle back to the top, a second way into d1, a link to nowhere, a
    // link to itself.
    fs::create_directory_symlink("..", root / "d1/up");
    fs::create_directory_symlink("../d1", root / "d2/again");
    fs::create_symlink("nowhere", root / "dangling");
    fs::create_symlink("loop", root / "loop");
    // Cannot be opened; can be listed but its entries cannot be looked at
    // (both only when not run as root, which passes every permission check).
    fs::permissions(root / "locked", fs::no_perms);
    fs::permissions(root / "unsearchable", fs::owner_read);

    const auto expected = path_walk(root);
    const auto walked = walk(root);
    const auto expected_slash = path_walk(root.string() + "/");
    const auto walked_slash = walk(root.string() + "/");
    fs::permissions(root / "locked", fs::owner_all);
    fs::permissions(root / "unsearchable", fs::owner_all);
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(walked_slash, expected_slash);
    // The fixture shows what it should: every file once, the failures there.
    EXPECT_EQ(std::count_if(expected.begin(), expected.end(),
                            [](const std::string& e) { return e.find("/x.bin") != std::string::npos; }),
              1);
    EXPECT_NE(std::find(expected.begin(), expected.end(), "file " + (root / "dangling").string()), expected.end());
    EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [&](const std::string& e) {
        return e
               == "failure " + (root / "loop").string()
                      + ": boost::filesystem::status: Too many levels of "
                        "symbolic links: \""
                      + (root / "loop").string() + "\"";
    }));
    if (::geteuid() != 0) {
        EXPECT_NE(std::find(expected.begin(), expected.end(),
                            "failure " + (root / "locked").string() + ": Failed to open " + (root / "locked").string()
                                + " (Permission denied)"),
                  expected.end());
    }
}

TEST(walk_tree, ExcludedFilesAreLeftOutWhateverTheWayToThem)
{
    scratch_t scratch;
    const fs::path root = scratch.path();
    fs::create_directories(root / "sub");
    write_file(root / "a.bin");
    write_file(root / "report.xml");
    write_file(root / "sub/c.bin");
    fs::create_hard_link(root / "report.xml", root / "sub/hard.xml");
    fs::create_symlink("../report.xml", root / "sub/soft.xml");

    auto events = walk(root, {id_of(root / "report.xml")});
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events,
              (std::vector<std::string>{"file " + (root / "a.bin").string(), "file " + (root / "sub/c.bin").string()}));
}

// The run with the excluded file given directly analyses it: only a walk
// filters.
TEST(run_analysis, AnExcludedFileGivenDirectlyIsAnalysed)
{
    scratch_t scratch;
    const fs::path file = scratch.path() / "given.bin";
    write_file(file);
    console::run_options_t options;
    options.excluded = {id_of(file)};
    testing::internal::CaptureStdout();
    console::run_analysis(file, "", report::output_minimal, options);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\"" + file.string() + "\" [Invalid PE]\n");
}

// --- trees deeper than a path reaches ---------------------------------------

enum class shape_t {
    chain,  // 4,000 levels of "ab", one folder each
    comb,   // 1,400 levels of "abc", a side folder at each: 1,400 pending at once
    wide,   // 300 folders side by side
};

struct deep_case_t {
    const char* name;
    shape_t shape;
    unsigned jobs;
};

void PrintTo(const deep_case_t& c, std::ostream* out) { *out << c.name; }

void check(int result, const char* what)
{
    if (result == -1)
        throw std::runtime_error(std::string(what) + " failed");
}

void write_file_at(int directory, const char* name)
{
    const int fd = ::openat(directory, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd, "openat");
    const char bytes[] = "MZ but no more";
    const bool written = ::write(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    ::close(fd);
    if (!written)
        throw std::runtime_error("write failed");
}

// Builds the tree by descriptors and returns the full paths of its files.
std::vector<std::string> build_tree(const fs::path& root, shape_t shape)
{
    std::vector<std::string> files;
    fs::create_directories(root);
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(fd, "open");
    write_file_at(fd, "top.bin");
    files.push_back((root / "top.bin").string());
    if (shape == shape_t::wide) {
        for (int i = 0; i < 300; ++i) {
            const std::string name = "w" + std::to_string(i);
            check(::mkdirat(fd, name.c_str(), 0755), "mkdirat");
            write_file_at(fd, (name + "/f.bin").c_str());
            files.push_back((root / name / "f.bin").string());
        }
        ::close(fd);
        return files;
    }
    const int levels = shape == shape_t::chain ? 4000 : 1400;
    const char* const level_name = shape == shape_t::chain ? "ab" : "abc";
    std::string path = root.string();
    for (int level = 1; level <= levels; ++level) {
        if (shape == shape_t::comb) {
            check(::mkdirat(fd, "side", 0755), "mkdirat");
            if (level % 100 == 0) {
                write_file_at(fd, "side/f.bin");
                files.push_back(path + "/side/f.bin");
            }
        }
        check(::mkdirat(fd, level_name, 0755), "mkdirat");
        const int next = ::openat(fd, level_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        check(fd = next, "openat");
        path += std::string("/") + level_name;
    }
    write_file_at(fd, "bottom.bin");
    files.push_back(path + "/bottom.bin");
    ::close(fd);
    return files;
}

struct tree_t {
    fs::path root;
    std::vector<std::string> files;  // the bottom file last
};

// Removing thousands of nested folders from a busy disk takes seconds: the
// trees live in memory where the system offers a place for it, and each is
// built once for all the tests of a process.
fs::path deep_base()
{
    const fs::path memory = "/dev/shm";
    return ::access(memory.c_str(), W_OK | X_OK) == 0 && fs::is_directory(memory) ? memory : fs::temp_directory_path();
}

const tree_t& shared_tree(shape_t shape)
{
    static scratch_t scratch(deep_base());
    static std::map<shape_t, tree_t> trees;
    auto it = trees.find(shape);
    if (it == trees.end()) {
        const fs::path root = scratch.path() / std::to_string(static_cast<int>(shape));
        it = trees.emplace(shape, tree_t{root, build_tree(root, shape)}).first;
    }
    return it->second;
}

class deep_tree_test : public testing::TestWithParam<deep_case_t> {};

// The run happens in a child process whose descriptors are limited to 64:
// the walk must neither hold a descriptor per level nor one per pending
// folder. Every file is analysed and shown by its full path on the console
// and in the report.
TEST_P(deep_tree_test, EveryFileAnalysedWithFewDescriptors)
{
    const auto& param = GetParam();
    scratch_t scratch;
    const auto& tree = shared_tree(param.shape);
    const fs::path& root = tree.root;
    const auto& files = tree.files;
    if (param.shape != shape_t::wide) {
        ASSERT_GT(files.back().size(), static_cast<std::size_t>(PATH_MAX));
    }
    const fs::path out = scratch.path() / "out.txt";
    const fs::path err = scratch.path() / "err.txt";
    const fs::path report = scratch.path() / "report.xml";

    std::cout.flush();
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        int status = 0;
        if (std::freopen(out.c_str(), "w", stdout) == nullptr || std::freopen(err.c_str(), "w", stderr) == nullptr)
            ::_exit(3);
        const rlimit limit{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::_exit(4);
        try {
            console::run_options_t options;
            options.jobs = param.jobs;
            console::run_analysis(root, report, report::output_minimal, options);
        } catch (const std::exception& e) {
            std::cerr << "Error: " << e.what() << "\n";
            status = 1;
        }
        std::cout.flush();
        std::cerr.flush();
        ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string errors = test_support::read_file(err);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << errors.substr(0, 500);
    EXPECT_EQ(errors, "");

    std::ifstream out_stream(out.string());
    std::vector<std::string> lines;
    for (std::string line; std::getline(out_stream, line);)
        lines.push_back(line);
    std::vector<std::string> expected;
    for (const auto& file : files)
        expected.push_back("\"" + file + "\" [Invalid PE]");
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);

    const std::string xml = test_support::read_file(report);
    EXPECT_NE(xml.find(">" + files.back() + "<"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(walk_tree, deep_tree_test,
                         testing::Values(deep_case_t{"chain_j1", shape_t::chain, 1},
                                         deep_case_t{"chain_j4", shape_t::chain, 4},
                                         deep_case_t{"comb_j1", shape_t::comb, 1},
                                         deep_case_t{"comb_j4", shape_t::comb, 4},
                                         deep_case_t{"wide_j4", shape_t::wide, 4}),
                         [](const testing::TestParamInfo<deep_case_t>& test) { return test.param.name; });

// A file that cannot be opened in a deep folder is named in full in the error.
TEST(walk_tree, OpenErrorNamesTheFullPath)
{
    const auto& tree = shared_tree(shape_t::chain);
    struct keep_t : core::analysis::walk_visitor_t {
        std::vector<core::analysis::walked_file_t> files;
        void file(core::analysis::walked_file_t file) override { files.push_back(std::move(file)); }
        void failure(const fs::path&, std::exception_ptr error) override { std::rethrow_exception(error); }
    } visitor;
    core::analysis::walk_tree(tree.root, {}, visitor);
    const auto deepest = std::find_if(visitor.files.begin(), visitor.files.end(),
                                      [&](const auto& file) { return file.path == tree.files.back(); });
    ASSERT_NE(deepest, visitor.files.end());
    const int directory = deepest->directory->descriptor();
    const fs::path folder = deepest->path.parent_path();
    ASSERT_EQ(::mkfifoat(directory, "pipe", 0600), 0);
    const struct {
        const char* name;
        std::string message;
    } cases[] = {
        {"missing.bin", "bad open: No such file or directory: \"" + (folder / "missing.bin").string() + "\""},
        {"pipe", "boost::filesystem::file_size: Operation not permitted: \"" + (folder / "pipe").string() + "\""},
    };
    const core::analysis::analysis_context_t context;
    for (const auto& c : cases) {
        try {
            core::analysis::analyze(context, directory, c.name, folder / c.name);
            ADD_FAILURE() << c.name << " opened";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    ::unlinkat(directory, "pipe", 0);
}

}  // namespace
