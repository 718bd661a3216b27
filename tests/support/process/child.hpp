#pragma once
// Runs a program as a child process without a shell, its standard input
// /dev/null and its standard output and error captured, and waits for it
// with a deadline: a program that hangs fails its test instead of stopping
// the whole test run.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <boost/filesystem/path.hpp>

namespace test_support::process {

struct command_t {
    // argv[0] is the program's path; no PATH search.
    std::vector<std::string> argv;
    // "NAME=value" entries; nullopt passes the test's own environment on.
    std::optional<std::vector<std::string>> environment;
    // The file the child reads as standard input (opened before it changes
    // directory); empty gives it /dev/null.
    boost::filesystem::path standard_input;
    // The child's working directory; empty keeps the test's.
    boost::filesystem::path directory;
    // Folder of the capture files (.stdout and .stderr, removed afterwards);
    // empty means the working directory.
    boost::filesystem::path capture;
    // The child drops to this user and group id before it starts the program.
    std::optional<uid_t> as_user;
    std::chrono::seconds timeout{120};
};

struct result_t {
    std::string out, err;
    // The exit status, or -1 when the program did not exit normally (a
    // signal, a time-out, a failed start).
    int exit_code = -1;
    bool timed_out = false;
    // The child could not be created at all.
    bool not_started = false;
};

result_t run(const command_t& command);

// The test's own environment less every entry whose name starts with one of
// `prefixes`.
std::vector<std::string> environment_without(const std::vector<std::string>& prefixes);

}  // namespace test_support::process
