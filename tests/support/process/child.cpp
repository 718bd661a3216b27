/*
 * Starts a program with fork and exec, sends its output to files and polls until it ends or its
 * time is up. Using files instead of pipes means a child that writes a lot cannot block on a full
 * pipe while the parent only waits. The files are read and removed once the child has been reaped.
 */
#include "tests/support/process/child.hpp"

#include "tests/support/files.hpp"

#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

extern char** environ;

namespace test_support::process {

namespace fs = boost::filesystem;

namespace {

std::string take_file(const fs::path& path)
{
    std::string content = test_support::read_file(path);
    boost::system::error_code ignored;
    fs::remove(path, ignored);
    return content;
}

// The pointers refer into strings, which must outlive the result and stay unchanged. The closing
// null is what exec needs to find the end.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    p.reserve(strings.size() + 1);
    for (auto& s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

std::vector<std::string> environment_without(const std::vector<std::string>& prefixes)
{
    std::vector<std::string> kept;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool drop = false;
        // A plain prefix match on the whole entry: PATH also drops PATHEXT=x, while PATH= drops
        // only PATH.
        for (const auto& prefix : prefixes)
            drop = drop || entry.rfind(prefix, 0) == 0;
        if (!drop)
            kept.push_back(entry);
    }
    return kept;
}

result_t run(const command_t& command)
{
    result_t result;
    if (command.argv.empty()) {
        result.not_started = true;
        return result;
    }
    // Everything the child needs is made before the fork: between fork and
    // exec a threaded test may only make async-signal-safe calls.
    std::vector<std::string> args = command.argv;
    std::vector<std::string> env;
    if (command.environment)
        env = *command.environment;
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    const fs::path folder = command.capture.empty() ? command.directory : command.capture;
    const std::string out = (folder / ".stdout").string();
    const std::string err = (folder / ".stderr").string();
    const std::string directory = command.directory.string();
    const std::string input = command.standard_input.empty() ? "/dev/null" : command.standard_input.string();
    const bool drop = command.as_user.has_value();
    const uid_t user = command.as_user.value_or(0);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Opened before the change of directory and of user, so relative paths mean the same as in
        // the parent and the test's own rights apply.
        const int in_fd = ::open(input.c_str(), O_RDONLY);
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in_fd < 0 || out_fd < 0 || err_fd < 0 || (!directory.empty() && ::chdir(directory.c_str()) != 0))
            ::_exit(127);
        // The group goes first, because after setuid the process may no longer be allowed to
        // change it.
        if (drop && (::setgid(user) != 0 || ::setuid(user) != 0))
            ::_exit(126);
        ::dup2(in_fd, 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        if (command.environment)
            ::execve(argv[0], argv.data(), envp.data());
        else
            ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) {
        result.not_started = true;
        return result;
    }
    // A steady clock keeps the limit right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + command.timeout;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // SIGKILL cannot be caught, so the blocking wait that follows ends and reaps the
            // child.
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child ended by a signal keeps the default of -1.
    if (!result.timed_out && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    result.out = take_file(out);
    result.err = take_file(err);
    return result;
}

}  // namespace test_support::process
