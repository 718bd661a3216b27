// Output files and the program's outputs: nothing an output writes may
// destroy an input or an earlier output, and no failed write may pass as
// success. The program runs in a forked child (main_program closes standard
// output and may be ended by a signal), with its own standard streams.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "console/options.hpp"
#include "console/output_file.hpp"
#include "tests/support/files.hpp"

namespace {

namespace fs = boost::filesystem;

// An earlier report at an output's path: a run replaces only a report.
const std::string old_report = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<entries>\n</entries>";

using test_support::read_file;

// The temporary stream closes at the end of the statement, so the bytes are in the file when this
// returns. An existing file is truncated first.
void write_file(const fs::path& path, const std::string& text)
{
    std::ofstream(path.string(), std::ios::binary) << text;
}

// Runs `body` in a forked child and returns its wait status.
int in_child(const std::function<int()>& body)
{
    // fork copies unflushed buffers, and text left in them could be written once by each process.
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    // _exit skips destructors and exit handlers, so the child neither removes the parent's
    // temporary folder nor goes on into the test framework.
    if (child == 0)
        ::_exit(body());
    // The raw status is returned, so callers need WIFEXITED before WEXITSTATUS: a child killed by
    // a signal has no exit code.
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

struct program_result_t {
    int exit_code = -1;  // -1 when ended by a signal
    std::string out, err;
};

// Where the child's standard output goes.
enum class standard_output { file, full, closed };

// Gives each test its own folder and a way to run the whole program in it. The child makes this
// folder its working directory, so the tables can use short relative paths and expect them
// unchanged in messages.
class output_file_test : public ::testing::Test {
protected:
    // Temporary files left in a folder (their names start with a dot).
    std::vector<std::string> leftovers(const fs::path& folder) const
    {
        // Looks at one level and skips names without a leading dot; a temporary in a subfolder
        // would not be seen.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name[0] == '.')
                names.push_back(name);
        }
        return names;
    }

    // main_program in the test folder; `before` runs in the child first.
    program_result_t run(std::vector<std::string> args, standard_output out = standard_output::file,
                         const std::function<void()>& before = {})
    {
        args.insert(args.begin(), "taggant");
        const fs::path out_file = dir_ / "stdout.txt";
        const fs::path err_file = dir_ / "stderr.txt";
        // The child works on its own copy of the captured variables. What comes back is the exit
        // status and the files it wrote, not changes made to args.
        const int status = in_child([&] {
            if (::chdir(dir_.c_str()) != 0)
                return 125;
            const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, STDERR_FILENO);
            // Writes to /dev/full fail as on a full disk. With closed, descriptor 1 is free, and
            // since open returns the lowest free number, the next file opened can land on it.
            switch (out) {
            case standard_output::file:
                ::dup2(::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
                break;
            case standard_output::full: ::dup2(::open("/dev/full", O_WRONLY), STDOUT_FILENO); break;
            case standard_output::closed: ::close(STDOUT_FILENO); break;
            }
            // Runs after the redirection and in the child alone, so a size limit or signal setting
            // made here cannot touch the test process.
            if (before)
                before();
            // The pointers refer to the strings in args, which must stay unchanged until
            // main_program returns. The null at the end follows the C rule for argv and is not
            // counted in argc.
            std::vector<char*> argv;
            for (auto& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            const int code = console::main_program(static_cast<int>(args.size()), argv.data());
            // The _exit in in_child flushes nothing, so pending error text has to go out here.
            std::cerr.flush();
            return code;
        });
        program_result_t result;
        if (WIFEXITED(status))
            result.exit_code = WEXITSTATUS(status);
        // Read and then removed, so the captures of one run are not lying in the folder when the
        // next row of a table runs.
        result.out = read_file(out_file);
        result.err = read_file(err_file);
        fs::remove(out_file);
        fs::remove(err_file);
        return result;
    }

    // Must stay above dir_, which is initialised from it; members are built in the order declared.
    const test_support::temp_directory_t scratch_{"console-output"};
    const fs::path dir_ = scratch_.path();
};

TEST_F(output_file_test, TargetIsReplacedOnlyByCommit)
{
    const fs::path target = dir_ / "out.xml";
    write_file(target, "old");
    std::string temporary;
    {
        console::output_file_t file(target, "report file");
        temporary = file.temporary();
        // A temporary beside its target is on the same filesystem, which rename needs to replace a
        // file in one step.
        EXPECT_EQ(fs::path(temporary).parent_path(), dir_);
        EXPECT_EQ(fs::path(temporary).filename().string().rfind(".out.xml.", 0), 0u) << temporary;
        file.stream() << "new";
        file.stream().flush();
        EXPECT_EQ(read_file(target), "old");
        EXPECT_EQ(read_file(temporary), "new");
        file.commit();
    }
    EXPECT_EQ(read_file(target), "new");
    EXPECT_TRUE(leftovers(dir_).empty());
}

TEST_F(output_file_test, DiscardedFileLeavesNothingBehind)
{
    const fs::path existing = dir_ / "existing.xml";
    const fs::path missing = dir_ / "missing.xml";
    write_file(existing, "old");
    {
        // Neither file is committed. One outgrows its buffer and so has bytes on disk, the other's
        // few bytes may still be in memory; leaving the scope must remove both temporaries.
        console::output_file_t replacing(existing, "report file");
        console::output_file_t creating(missing, "JSON file");
        replacing.stream() << std::string(20000, 'x');  // past the buffer
        creating.stream() << "partial";
    }
    EXPECT_EQ(read_file(existing), "old");
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(leftovers(dir_).empty());
}

struct mode_case {
    const char* name;
    mode_t umask;
    std::optional<mode_t> existing;  // the target's mode, when there is one
    mode_t expected;
};

TEST_F(output_file_test, ModeIsThatOfACreatedFileOrOfTheFileReplaced)
{
    // A new file gets 0666 less the umask: 0666 without 022 is 0644, without 077 it is 0600. The
    // last row keeps 0640, where the umask alone would give 0644. The names also serve as file
    // names, so each row has its own target.
    const mode_case cases[] = {
        {"new, umask 022", 022, std::nullopt, 0644},
        {"new, umask 077", 077, std::nullopt, 0600},
        {"new, umask 0", 0, std::nullopt, 0666},
        {"replacing 0640", 022, 0640, 0640},
    };
    for (const auto& c : cases) {
        const fs::path target = dir_ / c.name;
        if (c.existing) {
            write_file(target, "old");
            ::chmod(target.c_str(), *c.existing);
        }
        // The umask belongs to the whole process, so it is put back before the next row; setting
        // it after write_file keeps it off the fixture.
        const mode_t previous = ::umask(c.umask);
        {
            console::output_file_t file(target, "report file");
            file.commit();
        }
        ::umask(previous);
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0) << c.name;
        EXPECT_EQ(info.st_mode & 07777, c.expected) << c.name;
    }
}

TEST_F(output_file_test, LinkStaysAndTheFileItLeadsToIsReplaced)
{
    const fs::path real = dir_ / "real.xml";
    const fs::path link = dir_ / "link.xml";
    write_file(real, "old");
    fs::create_symlink(real, link);
    {
        console::output_file_t file(link, "report file");
        file.stream() << "new";
        file.commit();
    }
    // A rename onto the link's own path would leave a regular file here and the old text in
    // real.xml.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(real), "new");
}

TEST_F(output_file_test, DeviceIsWrittenInPlace)
{
    console::output_file_t file("/dev/null", "report file");
    // An empty name means that no temporary was made. The type check after the commit would notice
    // if a regular file had taken the device's place.
    EXPECT_TRUE(file.temporary().empty());
    file.stream() << "anything";
    file.commit();
    struct stat info {};
    ASSERT_EQ(::stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}

// A file size limit stands in for a full disk: writes past it fail (EFBIG).
TEST_F(output_file_test, WriteFailureIsAnErrorAndKeepsTheOldFile)
{
    const fs::path target = dir_ / "out.xml";
    const fs::path message = dir_ / "message";
    write_file(target, "old");
    const int status = in_child([&] {
        std::string what;
        int code = 0;
        {
            console::output_file_t file(target, "report file");
            // SIGXFSZ ends a process by default; ignored, it lets the write return EFBIG instead.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            file.stream() << std::string(10000, 'x');
            try {
                // The code stays 0 if check throws, is 2 if the failure waits for commit, and 3 if
                // both return.
                file.check();
                code = 2;  // past the buffer: the failure shows at once
                file.commit();
                code = 3;
            } catch (const console::output_error_t& error) {
                what = error.what();
            }
        }
        std::ofstream(message.string()) << what;
        return code;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no failure before commit, 3: none at all";
    EXPECT_EQ(read_file(message), "Failed to write report file " + target.string() + " (File too large)");
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
}

TEST_F(output_file_test, SignalRemovesTheTemporaryAndExitsWith128PlusIt)
{
    for (const int signal : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) {
        const fs::path target = dir_ / "out.xml";
        write_file(target, "old");
        const int status = in_child([&] {
            // The object is still alive when the signal arrives, so its destructor cannot do the
            // cleaning: the removal has to come from the signal handling. The 20000 bytes are past
            // the buffer, so the temporary already has content.
            console::output_file_t file(target, "report file");
            file.stream() << std::string(20000, 'x');
            ::raise(signal);
            return 0;
        });
        // The process must exit by itself, not be killed. SIGINT is 2, so it gives 130; SIGTERM is
        // 15 and gives 143.
        ASSERT_TRUE(WIFEXITED(status)) << signal;
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
        EXPECT_EQ(read_file(target), "old") << signal;
        EXPECT_EQ(leftovers(dir_), std::vector<std::string>{}) << signal;
    }
}

struct refusal_case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
    standard_output out = standard_output::file;
};

// Every path that names an input or another output is refused before
// anything is written: the input and the earlier outputs keep their bytes.
TEST_F(output_file_test, OutputThatSharesAFileIsRefused)
{
    write_file(dir_ / "one.exe", "MZ input");
    write_file(dir_ / "r.xml", old_report);
    fs::create_symlink("one.exe", dir_ / "link.exe");
    fs::create_directories(dir_ / "sub");
    // The same file is spelled in different ways, so comparing text is not enough. new.xml does
    // not exist yet and has no inode to compare; its sameness has to come from the resolved folder
    // and name. The last row works because run sends standard output to stdout.txt in this folder.
    const refusal_case cases[] = {
        {"report over the input",
         {"-i", "one.exe", "-r", "one.exe"},
         "Error: Report file one.exe is the same file as the input one.exe\n"},
        {"JSON over the input",
         {"-i", "one.exe", "--json", "./one.exe"},
         "Error: JSON file ./one.exe is the same file as the input one.exe\n"},
        {"report through a link",
         {"-i", "one.exe", "-r", "link.exe"},
         "Error: Report file link.exe is the same file as the input one.exe\n"},
        {"input through a link",
         {"-i", "link.exe", "--json", "one.exe"},
         "Error: JSON file one.exe is the same file as the input link.exe\n"},
        {"both outputs, existing",
         {"-i", "sub", "-r", "r.xml", "--json", "sub/../r.xml"},
         "Error: JSON file sub/../r.xml is the same file as the report file r.xml\n"},
        {"both outputs, new",
         {"-i", "sub", "-r", "new.xml", "--json", "sub/../new.xml"},
         "Error: JSON file sub/../new.xml is the same file as the report file new.xml\n"},
        {"report on the JSON lines' standard output",
         {"-i", "sub", "-r", "stdout.txt", "--json", "-"},
         "Error: Report file stdout.txt is the same file as standard output\n"},
    };
    for (const auto& c : cases) {
        const auto result = run(c.args, c.out);
        EXPECT_EQ(result.exit_code, 1) << c.name;
        const std::string& err = result.err;
        // Compares the end of the text, as a warning may come first. The min keeps the subtraction
        // from wrapping: with 10 characters of error text and a message of 60 it starts at 0.
        EXPECT_EQ(err.substr(err.size() - std::min(err.size(), c.message.size())), c.message) << c.name << ": " << err;
        EXPECT_EQ(read_file(dir_ / "one.exe"), "MZ input") << c.name;
        EXPECT_EQ(read_file(dir_ / "r.xml"), old_report) << c.name;
        EXPECT_FALSE(fs::exists(dir_ / "new.xml")) << c.name;
        EXPECT_EQ(leftovers(dir_), std::vector<std::string>{}) << c.name;
    }
}

TEST_F(output_file_test, OutputsInTheScannedTreeAreNotScanned)
{
    fs::create_directories(dir_ / "tree");
    write_file(dir_ / "tree" / "a.txt", "not a PE image");
    const std::vector<std::string> args = {"-i", "tree", "-r", "tree/r.xml", "--json", "tree/j.jsonl", "--exit-code"};
    // The second run finds the first run's outputs in place.
    for (int round = 0; round < 2; ++round) {
        const auto result = run(args);
        EXPECT_EQ(result.exit_code, 3) << round << result.err;
        EXPECT_EQ(result.out.find("\"tree/a.txt\" [Invalid PE]\n") != std::string::npos, true) << result.out;
        // Each listed file has its path in quotes, so 2 quotes mean that one file was listed.
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '"'), 2) << result.out;
        const std::string report = read_file(dir_ / "tree" / "r.xml");
        EXPECT_EQ(report.find("<path>tree/a.txt</path>") != std::string::npos, true) << report;
        EXPECT_EQ(report.find("r.xml</path>"), std::string::npos) << report;
        EXPECT_EQ(report.find("j.jsonl</path>"), std::string::npos) << report;
        EXPECT_EQ(read_file(dir_ / "tree" / "j.jsonl").find("j.jsonl"), std::string::npos);
    }
}

TEST_F(output_file_test, RunEndedByAnAnalysisErrorKeepsItsPartialReport)
{
    fs::create_directories(dir_ / "tree" / "sub");
    write_file(dir_ / "tree" / "a.txt", "not a PE image");
    // The link leads nowhere, so opening it fails. It sits one folder below a.txt, which is
    // therefore analysed before the run ends.
    fs::create_symlink("nowhere", dir_ / "tree" / "sub" / "dangling");
    write_file(dir_ / "r.xml", old_report);
    const auto result = run({"-i", "tree", "-r", "r.xml", "--json", "j.jsonl"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("Error: bad open"), std::string::npos) << result.err;
    // The old report is replaced although the run failed, and the closing tag makes the partial
    // one well-formed.
    EXPECT_EQ(read_file(dir_ / "r.xml"), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<entries>\n    <entry>\n"
                                         "        <path>tree/a.txt</path>\n        <validPE>False</validPE>\n"
                                         "    </entry>\n</entries>");
    const std::string json = read_file(dir_ / "j.jsonl");
    // The size 14 is the length of "not a PE image". The count of one line break below shows that
    // the failing file left no record.
    EXPECT_EQ(json.rfind("{\"path\":\"tree/a.txt\",\"verdict\":\"invalid_pe\",\"size\":14,\"valid_pe\":false,", 0), 0u)
        << json;
    EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 1) << json;
    EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
}

struct write_failure_case {
    const char* name;
    std::vector<std::string> args;
    standard_output out;
    std::string message;
    bool limit_file_size;
};

// Whatever output fails, the run says so and exits 1, even when every
// verdict was VALID-or-unknown and --exit-code would say 3; the output that
// failed leaves the earlier file at its path.
TEST_F(output_file_test, OutputThatCannotBeWrittenEndsInError)
{
    fs::create_directories(dir_ / "tree");
    // The outputs have to pass the 4096 byte limit. A minimal report entry for tree/file-0.txt is
    // 95 bytes, so 120 entries come to at least 11,400.
    for (int i = 0; i < 120; ++i)
        write_file(dir_ / "tree" / ("file-" + std::to_string(i) + ".txt"), "not a PE image");
    write_file(dir_ / "r.xml", old_report);
    const write_failure_case cases[] = {
        {"standard output full",
         {"-i", "tree", "--exit-code"},
         standard_output::full,
         "Error: Failed to write to standard output\n",
         false},
        {"standard output closed",
         {"-i", "tree", "-s", "--exit-code"},
         standard_output::closed,
         "Error: Failed to write to standard output\n",
         false},
        {"JSON lines on a full standard output",
         {"-i", "tree", "--json", "-", "--exit-code"},
         standard_output::full,
         "Error: Failed to write JSON lines on standard output\n",
         false},
        {"report too large",
         {"-i", "tree", "-s", "-r", "r.xml", "--exit-code"},
         standard_output::file,
         "Error: Failed to write report file r.xml (File too large)\n",
         true},
        {"JSON file too large",
         {"-i", "tree", "-s", "--json", "j.jsonl", "--exit-code"},
         standard_output::file,
         "Error: Failed to write JSON lines to j.jsonl (File too large)\n",
         true},
    };
    for (const auto& c : cases) {
        const auto result = run(c.args, c.out, [&] {
            // The limit holds for each regular file the child writes, the captured streams
            // included, not just the output under test.
            if (c.limit_file_size) {
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{4096, 4096};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
        });
        EXPECT_EQ(result.exit_code, 1) << c.name;
        const std::string& err = result.err;
        EXPECT_EQ(err.substr(err.size() - std::min(err.size(), c.message.size())), c.message) << c.name << ": " << err;
        // The comparison adds 1 when the text starts with the warning, so two lines are expected
        // then and one otherwise.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1 + (err.rfind("Warning: no taggant root", 0) == 0))
            << c.name << ": one message\n"
            << err;
        EXPECT_EQ(read_file(dir_ / "r.xml"), old_report) << c.name;
        EXPECT_FALSE(fs::exists(dir_ / "j.jsonl")) << c.name;
        EXPECT_EQ(leftovers(dir_), std::vector<std::string>{}) << c.name;
    }
}

}  // namespace
