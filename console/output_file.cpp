#include "console/output_file.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace console {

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

std::string describe(int error) { return error != 0 ? " (" + std::string(std::strerror(error)) + ")" : std::string(); }

// The permissions a file created with open(..., 0666) gets now.
mode_t created_file_mode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

std::optional<path_identity_t> identify_path(const fs::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0)
        return path_identity_t{{info.st_dev, info.st_ino}, {}};
    if (errno != ENOENT || !path.has_filename())
        return std::nullopt;
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (::stat(folder.c_str(), &info) != 0)
        return std::nullopt;
    return path_identity_t{{info.st_dev, info.st_ino}, path.filename().string()};
}

std::optional<path_identity_t> identify_standard_output()
{
    struct stat info {};
    if (::fstat(STDOUT_FILENO, &info) != 0)
        return std::nullopt;
    return path_identity_t{{info.st_dev, info.st_ino}, {}};
}

bool standard_output_is_regular_file()
{
    struct stat info {};
    return ::fstat(STDOUT_FILENO, &info) == 0 && S_ISREG(info.st_mode);
}

bool descriptor_buffer_t::drain()
{
    const char* at = pbase();
    const char* const end = pptr();
    while (error_ == 0 && at < end) {
        const ssize_t written = ::write(descriptor_, at, static_cast<std::size_t>(end - at));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            error_ = written < 0 ? errno : EIO;
        else
            at += written;
    }
    // What could not be written is dropped: the output has failed anyway.
    setp(buffer_, buffer_ + sizeof buffer_);
    return error_ == 0;
}

descriptor_buffer_t::int_type descriptor_buffer_t::overflow(int_type c)
{
    if (!drain())
        return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

output_file_t::output_file_t(const fs::path& target, const std::string& what)
    : target_(target),
      what_(what),
      stream_(&buffer_)
{
    // The classic locale keeps the process-wide one away from the bytes.
    stream_.imbue(std::locale::classic());
    const std::string create_failure = "Failed to create " + what + " " + target.string();

    // A link to a file: the file it leads to is replaced, the link stays.
    fs::path destination = target;
    bool in_place = false;
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        if (char* resolved = ::realpath(target.c_str(), nullptr)) {
            destination = resolved;
            std::free(resolved);
        } else {
            // A dangling link: opening creates the file it names, as ever.
            in_place = true;
        }
    }
    const bool exists = ::stat(destination.c_str(), &info) == 0;
    if (exists) {
        target_id_ = file_id_t{info.st_dev, info.st_ino};
        // Renaming over a device node or a FIFO would replace it, not write
        // to it.
        in_place = in_place || !S_ISREG(info.st_mode);
        // A file the user may not write stays as it is, as it did when it
        // was opened for writing.
        if (::access(destination.c_str(), W_OK) != 0)
            throw std::runtime_error(create_failure);
    }
    if (!in_place) {
        const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
        std::string pattern = (folder / ("." + destination.filename().string() + ".XXXXXX")).string();
        if (pattern.size() >= PATH_MAX)
            throw std::runtime_error(create_failure);
        const mode_t mode = exists ? (info.st_mode & 0777) : created_file_mode();
        int descriptor = -1;
        int error = 0;
        {
            const signals_blocked_t blocked;
            descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
            error = errno;
            if (descriptor >= 0)
                slot_ = take_slot(pattern);
        }
        if (descriptor < 0) {
            // A folder the user may not write, holding a file the user may:
            // that file is written in place, as before.
            if (!(exists && (error == EACCES || error == EPERM)))
                throw std::runtime_error(create_failure);
            in_place = true;
        } else {
            temporary_ = pattern;
            destination_ = destination;
            buffer_.attach(descriptor);
            if (::fchmod(descriptor, mode) != 0) {
                discard();
                throw std::runtime_error(create_failure);
            }
            static std::once_flag installed;
            std::call_once(installed, install_handlers);
        }
    }
    if (in_place) {
        const int descriptor = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (descriptor < 0)
            throw std::runtime_error(create_failure);
        buffer_.attach(descriptor);
        struct stat opened {};
        if (::fstat(descriptor, &opened) == 0)
            target_id_ = file_id_t{opened.st_dev, opened.st_ino};
    }
}

output_file_t::~output_file_t() { discard(); }

void output_file_t::fail(int error)
{
    discard();
    if (!failed_)
        error_ = error;
    failed_ = true;
    throw output_error_t("Failed to write " + what_ + " " + target_.string() + reason(), false);
}

std::string output_file_t::reason() const { return describe(error_); }

void output_file_t::check()
{
    if (failed_ || done_)
        fail(error_);
    if (buffer_.error() != 0 || !stream_)
        fail(buffer_.error());
}

void output_file_t::commit()
{
    check();
    stream_.flush();
    if (!buffer_.drain())
        fail(buffer_.error());
    const int descriptor = buffer_.descriptor();
    // The data reaches the disk before the name does: a crash leaves the old
    // file or the new one, never an empty one.
    if (!temporary_.empty() && ::fsync(descriptor) != 0)
        fail(errno);
    buffer_.attach(-1);
    if (::close(descriptor) != 0) {
        const int error = errno;
        if (error != EINTR)
            fail(error);
    }
    if (!temporary_.empty()) {
        const signals_blocked_t blocked;
        if (::rename(temporary_.c_str(), destination_.c_str()) != 0)
            fail(errno);
        release_slot(slot_);
    }
    done_ = true;
}

void output_file_t::discard() noexcept
{
    if (done_)
        return;
    done_ = true;
    if (buffer_.descriptor() >= 0) {
        ::close(buffer_.descriptor());
        // Later writes must not reach whatever file gets the number next.
        buffer_.attach(-1);
    }
    if (!temporary_.empty()) {
        const signals_blocked_t blocked;
        ::unlink(temporary_.c_str());
        release_slot(slot_);
    }
}

std::set<file_id_t> output_file_t::files() const
{
    std::set<file_id_t> files;
    if (target_id_)
        files.insert(*target_id_);
    struct stat info {};
    if (!temporary_.empty() && !done_ && ::stat(temporary_.c_str(), &info) == 0)
        files.emplace(info.st_dev, info.st_ino);
    return files;
}

}  // namespace console
