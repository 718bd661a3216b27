#include <cerrno>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "console/inputs.hpp"
#include "tests/support/files.hpp"

namespace {

using console::input_source_t;

// A pipe whose write end is fed `bytes` (then closed) by a thread, so that
// the reader sees them arrive in pieces as from another program.
class pipe_t {
public:
    explicit pipe_t(std::string bytes)
    {
        if (::pipe(ends_) != 0)
            throw std::runtime_error("pipe");
        writer_ = std::thread([this, bytes = std::move(bytes)] {
            // Blocked on this thread alone: a write after the reader has
            // gone fails with EPIPE, and the process's own disposition of
            // SIGPIPE (which other tests check) stays as it is.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            std::size_t done = 0;
            while (done < bytes.size()) {
                // Small writes: names cross the reader's buffer boundaries.
                const std::size_t piece = std::min<std::size_t>(bytes.size() - done, 7);
                const ssize_t written = ::write(ends_[1], bytes.data() + done, piece);
                if (written <= 0)
                    break;
                done += static_cast<std::size_t>(written);
            }
            ::close(ends_[1]);
        });
    }
    // A reader that stopped early must not leave the writer blocked: the
    // read end goes first, and the writer's next write fails.
    ~pipe_t()
    {
        ::close(ends_[0]);
        writer_.join();
    }
    pipe_t(const pipe_t&) = delete;
    pipe_t& operator=(const pipe_t&) = delete;
    int read_end() const { return ends_[0]; }

private:
    int ends_[2] = {-1, -1};
    std::thread writer_;
};

std::vector<std::string> read_names(const std::string& bytes, char separator)
{
    pipe_t pipe(bytes);
    console::name_reader_t reader(pipe.read_end(), separator);
    std::vector<std::string> names;
    std::string name;
    while (reader.next(name))
        names.push_back(name);
    return names;
}

struct names_case {
    const char* label;
    std::string bytes;
    char separator;
    std::vector<std::string> expected;
};

// Only the separator splits: a carriage return, a space or the other
// separator is part of a name; empty names are skipped; the last name needs
// no separator after it.
TEST(name_reader, SplitsAtTheSeparatorAlone)
{
    const std::string long_name(100000, 'x');  // longer than one buffer
    const names_case cases[] = {
        {"lines", "a\nb c\n", '\n', {"a", "b c"}},
        {"carriage return kept", "a\r\nb\r\n", '\n', {"a\r", "b\r"}},
        {"empty lines skipped", "\n\na\n\n\nb", '\n', {"a", "b"}},
        {"empty list", "", '\n', {}},
        {"only separators", "\n\n", '\n', {}},
        {"nul", std::string("a\nb\0c\0\0", 7), '\0', {"a\nb", "c"}},
        {"nul last name unterminated", std::string("a\0b", 3), '\0', {"a", "b"}},
        {"long name", long_name + "\nz\n", '\n', {long_name, "z"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_names(c.bytes, c.separator), c.expected) << c.label;
}

TEST(name_reader, AnEndlessNameIsAnErrorNotAMemoryHog)
{
    const std::string endless(3 << 20, 'x');
    try {
        read_names(endless, '\n');
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENAMETOOLONG);
    }
}

// Reads every name, recording a refused one as "<error N>" with the
// reader's record number, and going on after it as a caller under
// --keep-going does.
std::vector<std::string> read_names_past_errors(const std::string& bytes, char separator)
{
    pipe_t pipe(bytes);
    console::name_reader_t reader(pipe.read_end(), separator);
    std::vector<std::string> names;
    std::string name;
    for (;;) {
        try {
            if (!reader.next(name))
                return names;
            names.push_back(name);
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), ENAMETOOLONG);
            names.push_back("<too long " + std::to_string(reader.record()) + ">");
        } catch (const console::nul_in_list_error_t&) {
            names.push_back("<nul " + std::to_string(reader.record()) + ">");
            return names;
        }
    }
}

// A name too long is refused alone, and the names after it still come; a NUL
// between line feeds (find -print0 read without -0) is refused, where a
// NUL-separated list takes it as the separator it is.
TEST(name_reader, ARefusedNameIsNamedByItsRecord)
{
    const std::string too_long((1 << 20) + 1, 'x');
    const std::string longest(1 << 20, 'y');
    const names_case cases[] = {
        {"too long, then more", "a\n\n" + too_long + "\nb\n", '\n', {"a", "<too long 3>", "b"}},
        {"too long across buffers, nul",
         std::string("a\0", 2) + too_long + too_long + std::string("\0b", 2),
         '\0',
         {"a", "<too long 2>", "b"}},
        {"too long, last", "a\n" + too_long, '\n', {"a", "<too long 2>"}},
        {"longest kept", longest + "\nb", '\n', {longest, "b"}},
        {"nul in lines", std::string("./a.exe\0./b.exe\0", 16), '\n', {"<nul 1>"}},
        {"nul on a later line", std::string("a\nb\0c\nd\n", 8), '\n', {"a", "<nul 2>"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_names_past_errors(c.bytes, c.separator), c.expected) << c.label;
}

std::string read_all(int descriptor)
{
    std::string bytes;
    char buffer[4096];
    ssize_t got = 0;
    ::lseek(descriptor, 0, SEEK_SET);
    while ((got = ::read(descriptor, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<std::size_t>(got));
    return bytes;
}

// The copy holds every byte, in a file no directory lists.
TEST(spool, CopiesEverythingIntoAnUnnamedFile)
{
    const test_support::temp_directory_t scratch("taggant-spool");
    std::string bytes(300000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + 3);
    pipe_t pipe(bytes);
    core::iostreams::unique_fd_t copy = console::spool_to_temporary_file(pipe.read_end(), scratch.path().string());
    ASSERT_TRUE(copy);
    EXPECT_EQ(read_all(copy.get()), bytes);
    copy.reset();
    EXPECT_TRUE(boost::filesystem::is_empty(scratch.path()));
}

TEST(spool, AFailureNamesStandardInput)
{
    const test_support::temp_directory_t scratch("taggant-spool");
    pipe_t pipe("MZ");
    const std::string missing = (scratch / "missing").string();
    try {
        console::spool_to_temporary_file(pipe.read_end(), missing);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Failed to copy standard input: no temporary file in " + missing + " (No such file or directory)");
    }
    const int directory = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
    try {
        console::spool_to_temporary_file(directory, scratch.path().string());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Failed to read standard input (Is a directory)");
    }
    ::close(directory);
    EXPECT_TRUE(boost::filesystem::is_empty(scratch.path()));
}

struct listed_t {
    std::string path;
    bool error = false;
    bool operator==(const listed_t& other) const { return path == other.path && error == other.error; }
};

std::vector<listed_t> drain(console::input_list_t& inputs)
{
    std::vector<listed_t> listed;
    console::input_t input;
    while (inputs.next(input))
        listed.push_back({input.file.path.string(), input.error != nullptr});
    return listed;
}

// Paths and lists in their order; every listed path goes past the check
// first, which may leave it out or end the run.
TEST(command_inputs, ListsStreamInTheirPlace)
{
    const test_support::temp_directory_t scratch("taggant-inputs");
    std::ofstream(scratch / "one.list") << "a\nout\nb\n";
    std::ofstream(scratch / "two.list") << "c\n";
    std::vector<std::string> checked;
    console::command_inputs_t inputs({{input_source_t::path, "x"},
                                      {input_source_t::list, (scratch / "one.list").string()},
                                      {input_source_t::path, "y"},
                                      {input_source_t::list, (scratch / "two.list").string()}},
                                     '\n', [&](const boost::filesystem::path& path) {
                                         checked.push_back(path.string());
                                         if (path == "c")
                                             throw std::runtime_error("c ends the run");
                                         return path != "out";
                                     });
    inputs.open_lists();
    console::input_t input;
    std::vector<std::string> seen;
    EXPECT_THROW(
        {
            while (inputs.next(input))
                seen.push_back(input.file.path.string());
        },
        std::runtime_error);
    EXPECT_EQ(seen, (std::vector<std::string>{"x", "a", "b", "y"}));
    EXPECT_EQ(checked, (std::vector<std::string>{"a", "out", "b", "c"}));
}

// A name too long is a failure in its place and the list goes on; a NUL in a
// list of lines is a failure that ends that list, with the fix in its text.
TEST(command_inputs, ARefusedNameIsAFailureInItsPlace)
{
    const test_support::temp_directory_t scratch("taggant-inputs");
    const std::string long_list = (scratch / "long.list").string();
    const std::string nul_list = (scratch / "nul.list").string();
    std::ofstream(long_list) << "a\n" << std::string((1 << 20) + 1, 'x') << "\nb\n";
    std::ofstream(nul_list) << std::string("c\0d\0", 4) << "\ne\n";
    console::command_inputs_t inputs(
        {{input_source_t::list, long_list}, {input_source_t::list, nul_list}, {input_source_t::path, "y"}}, '\n');
    inputs.open_lists();
    std::vector<listed_t> listed;
    std::vector<std::string> messages;
    console::input_t input;
    while (inputs.next(input)) {
        listed.push_back({input.file.path.string(), input.error != nullptr});
        if (input.error) {
            try {
                std::rethrow_exception(input.error);
            } catch (const std::exception& error) {
                messages.push_back(error.what());
            }
        }
    }
    EXPECT_EQ(listed,
              (std::vector<listed_t>{{"a", false}, {long_list, true}, {"b", false}, {nul_list, true}, {"y", false}}));
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "Failed to read file list " + long_list + " (File name too long: line 2 is longer than 1 MiB)",
                  "File list " + nul_list
                      + " holds a NUL byte: for names that end with a NUL (find -print0), give -0 (--null)"}));
}

TEST(command_inputs, AListThatCannotBeOpenedStopsBeforeAnyInput)
{
    const test_support::temp_directory_t scratch("taggant-inputs");
    const std::string missing = (scratch / "missing.list").string();
    console::command_inputs_t inputs({{input_source_t::path, "x"}, {input_source_t::list, missing}}, '\n');
    try {
        inputs.open_lists();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Failed to open file list " + missing + " (No such file or directory)");
    }
}

// A list that breaks off while read is a failure at its place, and the
// inputs after it still come.
TEST(command_inputs, AListThatCannotBeReadIsAFailureInItsPlace)
{
    const test_support::temp_directory_t scratch("taggant-inputs");
    const std::string directory = scratch.path().string();
    console::command_inputs_t inputs({{input_source_t::list, directory}, {input_source_t::path, "y"}}, '\n');
    inputs.open_lists();
    EXPECT_EQ(drain(inputs), (std::vector<listed_t>{{directory, true}, {"y", false}}));
}

}  // namespace
