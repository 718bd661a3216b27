// SPDX-License-Identifier: Apache-2.0
#include "run/output_file.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace run {

namespace fs = boost::filesystem;

namespace {

// The temporary files that a signal must remove. A handler may only call
// async-signal-safe functions: the paths are kept in fixed buffers, ready
// for unlink, and a slot is marked used only once its path is in place.
constexpr int slot_count = 8;
char slot_paths[slot_count][PATH_MAX];
std::atomic<bool> slot_used[slot_count];
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads the slots");

constexpr int cleanup_signals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};

extern "C" void remove_temporaries_and_exit(int signal)
{
    for (int i = 0; i < slot_count; ++i) {
        if (slot_used[i].load())
            ::unlink(slot_paths[i]);
    }
    ::_exit(128 + signal);
}

void install_handlers()
{
    for (const int signal : cleanup_signals) {
        struct sigaction current {};
        // A signal ignored when the program started (nohup, a parent that
        // ignores SIGPIPE) stays ignored: the caller chose that.
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = remove_temporaries_and_exit;
        sigemptyset(&action.sa_mask);
        for (const int other : cleanup_signals)
            sigaddset(&action.sa_mask, other);
        ::sigaction(signal, &action, nullptr);
    }
}

// Keeps the cleanup signals away from this thread while a temporary file
// comes into being or goes, so that none is left behind unlisted.
class signals_blocked_t {
public:
    signals_blocked_t()
    {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int signal : cleanup_signals)
            sigaddset(&blocked, signal);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~signals_blocked_t() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    signals_blocked_t(const signals_blocked_t&) = delete;
    signals_blocked_t& operator=(const signals_blocked_t&) = delete;

private:
    sigset_t previous_;
};

std::mutex slots_mutex;

int take_slot(const std::string& path)
{
    std::lock_guard<std::mutex> lock(slots_mutex);
    for (int i = 0; i < slot_count; ++i) {
        if (!slot_used[i].load()) {
            std::memcpy(slot_paths[i], path.c_str(), path.size() + 1);
            slot_used[i].store(true);
            return i;
        }
    }
    return -1;
}

void release_slot(int& slot)
{
    if (slot >= 0)
        slot_used[slot].store(false);
    slot = -1;
}

std::string describe(output_failure_t failure, int error)
{
    static const char* const steps[] = {"is a directory", "is read-only", "cannot create a temporary file",
                                        "cannot open", "cannot write"};
    std::string text = steps[static_cast<int>(failure)];
    if (error != 0)
        text += std::string(": ") + std::strerror(error);
    return text;
}

}  // namespace

mode_t created_file_mode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

output_file_error_t::output_file_error_t(output_failure_t failure, int error)
    : std::runtime_error(describe(failure, error)),
      failure_(failure),
      error_(error)
{}

output_file_t::output_file_t(const fs::path& target, const output_policy_t& policy)
    : target_(target),
      policy_(policy),
      destination_(target)
{
    // A link to a file: the file it leads to is replaced, the link stays.
    bool in_place = false;
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        if (char* resolved = ::realpath(target.c_str(), nullptr)) {
            destination_ = resolved;
            std::free(resolved);
        } else {
            // A dangling link: opening creates the file it names, as ever.
            in_place = true;
        }
    }
    target_exists_ = ::stat(destination_.c_str(), &info) == 0;
    if (target_exists_) {
        target_id_ = file_id_t{info.st_dev, info.st_ino};
        if (S_ISDIR(info.st_mode))
            throw output_file_error_t(output_failure_t::directory, 0);
        // Renaming over a device node or a FIFO would replace it, not write
        // to it: a program running as root would turn /dev/null into a file.
        in_place = in_place || !S_ISREG(info.st_mode);
        // A file the user may not write stays as it is, as it did when it
        // was opened for writing. Root may write any file: to cp, the mode
        // alone says it is read-only.
        const bool read_only =
            policy.read_only_by_mode
                ? S_ISREG(info.st_mode) && (::access(destination_.c_str(), W_OK) != 0 || (info.st_mode & 0222) == 0)
                : ::access(destination_.c_str(), W_OK) != 0;
        if (read_only)
            throw output_file_error_t(output_failure_t::read_only, 0);
    }
    if (!in_place) {
        const fs::path folder = destination_.has_parent_path() ? destination_.parent_path() : fs::path();
        std::string pattern = (folder / ("." + destination_.filename().string() + ".XXXXXX")).string();
        if (pattern.size() >= PATH_MAX)
            throw output_file_error_t(output_failure_t::create, ENAMETOOLONG);
        static std::once_flag installed;
        std::call_once(installed, install_handlers);
        int error = 0;
        {
            const signals_blocked_t blocked;
            descriptor_.reset(::mkostemp(pattern.data(), O_CLOEXEC));
            error = errno;
            if (descriptor_) {
                slot_ = take_slot(pattern);
                temporary_ = pattern;
            }
        }
        if (!descriptor_) {
            // A folder the user may not write, holding a file the user may:
            // that file is written in place.
            if (!(target_exists_ && (error == EACCES || error == EPERM)))
                throw output_file_error_t(output_failure_t::create, error);
            in_place = true;
        } else {
            // An existing output keeps its permissions and, where asked and
            // the process may give it, its owner: signing a program in place
            // leaves it executable. (Only root may give a file away.)
            if (target_exists_ && policy.keep_owner && (info.st_uid != ::geteuid() || info.st_gid != ::getegid())
                && ::fchown(descriptor_.get(), info.st_uid, info.st_gid) != 0)
                errno = 0;
            const mode_t mode = target_exists_ ? (info.st_mode & 0777) : policy.new_mode;
            if (::fchmod(descriptor_.get(), mode) != 0) {
                const int chmod_error = errno;
                discard();
                throw output_file_error_t(output_failure_t::create, chmod_error);
            }
        }
    }
    if (in_place && !policy.open_in_place_lazily)
        open_in_place();
}

output_file_t::~output_file_t() { discard(); }

void output_file_t::open_in_place()
{
    // As cp writes into an existing file: a FIFO or a device gets the bytes.
    descriptor_.reset(::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, policy_.new_mode));
    if (!descriptor_) {
        const int error = errno;
        done_ = true;
        throw output_file_error_t(output_failure_t::open, error);
    }
    struct stat opened {};
    if (::fstat(descriptor_.get(), &opened) == 0) {
        target_exists_ = true;
        target_id_ = file_id_t{opened.st_dev, opened.st_ino};
    }
}

void output_file_t::fail(output_failure_t failure, int error)
{
    discard();
    throw output_file_error_t(failure, error);
}

void output_file_t::write(const void* data, std::size_t size)
{
    if (done_)
        fail(output_failure_t::write, EBADF);
    if (!descriptor_)
        open_in_place();
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t written = 0; written < size;) {
        const ssize_t n = ::write(descriptor_.get(), bytes + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(output_failure_t::write, n < 0 ? errno : EIO);
        written += static_cast<std::size_t>(n);
    }
    // Only a hint: a file system without it is synced in commit() all the
    // same.
    if (policy_.write_back_early && !temporary_.empty())
        ::sync_file_range(descriptor_.get(), static_cast<off_t>(written_), static_cast<off_t>(size),
                          SYNC_FILE_RANGE_WRITE);
    written_ += size;
}

void output_file_t::write_at(std::uint64_t offset, const void* data, std::size_t size)
{
    if (!rewritable())
        fail(output_failure_t::write, EBADF);
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t written = 0; written < size;) {
        const ssize_t n =
            ::pwrite(descriptor_.get(), bytes + written, size - written, static_cast<off_t>(offset + written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(output_failure_t::write, n < 0 ? errno : EIO);
        written += static_cast<std::size_t>(n);
    }
}

void output_file_t::restart()
{
    if (!rewritable())
        fail(output_failure_t::write, EBADF);
    if (::ftruncate(descriptor_.get(), 0) != 0 || ::lseek(descriptor_.get(), 0, SEEK_SET) != 0)
        fail(output_failure_t::write, errno);
    written_ = 0;
}

void output_file_t::commit()
{
    if (done_)
        fail(output_failure_t::write, EBADF);
    if (!descriptor_)
        open_in_place();
    // The data reaches the disk before the name does: a crash leaves the old
    // file or the new one, never a part.
    if (!temporary_.empty() && ::fsync(descriptor_.get()) != 0)
        fail(output_failure_t::write, errno);
    if (descriptor_.close() != 0 && errno != EINTR)
        fail(output_failure_t::write, errno);
    if (!temporary_.empty()) {
        const signals_blocked_t blocked;
        if (::rename(temporary_.c_str(), destination_.c_str()) != 0)
            fail(output_failure_t::write, errno);
        release_slot(slot_);
    }
    done_ = true;
}

void output_file_t::discard() noexcept
{
    if (done_)
        return;
    done_ = true;
    // Later writes must not reach whatever file gets the number next.
    descriptor_.reset();
    if (!temporary_.empty()) {
        const signals_blocked_t blocked;
        ::unlink(temporary_.c_str());
        release_slot(slot_);
    }
}

std::set<file_id_t> output_file_t::files() const
{
    std::set<file_id_t> files;
    if (target_exists_)
        files.insert(target_id_);
    struct stat info {};
    if (!temporary_.empty() && !done_ && ::stat(temporary_.c_str(), &info) == 0)
        files.emplace(info.st_dev, info.st_ino);
    return files;
}

}  // namespace run
