#include "tools/taggant_sign/output_file.hpp"

#include "core/pe/layout.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace taggant_sign {
namespace {

// The temporary file a signal must remove. The handler may only call
// async-signal-safe functions: the path waits in a fixed buffer, ready for
// unlink, and is marked in use only once it is in place. The tool writes one
// output at a time.
char temporary_path[PATH_MAX];
std::atomic<bool> temporary_in_use{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads the flag");

constexpr int cleanup_signals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};

extern "C" void remove_temporary_and_exit(int signal)
{
    if (temporary_in_use.load())
        ::unlink(temporary_path);
    ::_exit(128 + signal);
}

void install_handlers()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for (const int signal : cleanup_signals) {
        struct sigaction current {};
        // A signal ignored when the tool started (nohup) stays ignored.
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = remove_temporary_and_exit;
        sigemptyset(&action.sa_mask);
        for (const int other : cleanup_signals)
            sigaddset(&action.sa_mask, other);
        ::sigaction(signal, &action, nullptr);
    }
}

// Keeps the cleanup signals away while the temporary file comes into being
// or goes, so that none is left behind unlisted.
class signals_blocked_t {
public:
    signals_blocked_t()
    {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int signal : cleanup_signals)
            sigaddset(&blocked, signal);
        ::sigprocmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~signals_blocked_t() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    signals_blocked_t(const signals_blocked_t&) = delete;
    signals_blocked_t& operator=(const signals_blocked_t&) = delete;

private:
    sigset_t previous_;
};

// A descriptor closed when it goes.
class descriptor_t {
public:
    explicit descriptor_t(int fd) : fd_(fd) {}
    ~descriptor_t()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    descriptor_t(const descriptor_t&) = delete;
    descriptor_t& operator=(const descriptor_t&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string reason(int error) { return std::strerror(error); }

constexpr std::size_t read_block = 1 << 20;

// Appends up to `count` bytes of `fd` to `out`; fewer at the end of the file.
void read_some(int fd, bytes_t& out, std::uint64_t count, const std::string& path)
{
    while (count > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, read_block));
        const std::size_t old_size = out.size();
        out.resize(old_size + want);
        const ssize_t n = ::read(fd, out.data() + old_size, want);
        if (n < 0 && errno == EINTR) {
            out.resize(old_size);
            continue;
        }
        if (n < 0) {
            const int error = errno;
            throw sign_error("cannot read " + path + ": " + reason(error));
        }
        out.resize(old_size + static_cast<std::size_t>(n));
        if (n == 0)
            return;
        count -= static_cast<std::uint64_t>(n);
    }
}

int open_for_reading(const std::string& path, const std::string& what)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw sign_error("cannot open " + what + path + ": " + reason(error));
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        throw sign_error(what + path + " is a directory, not a file");
    }
    return fd;
}

std::string size_text(std::uint64_t bytes)
{
    return bytes % (1 << 30) == 0 ? std::to_string(bytes >> 30) + " GiB" : std::to_string(bytes >> 20) + " MiB";
}

}  // namespace

std::optional<file_id_t> identify_file(const std::string& path)
{
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return file_id_t{info.st_dev, info.st_ino};
}

mode_t created_file_mode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

mode_t mode_like(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return created_file_mode();
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return info.st_mode & 0777 & ~mask;
}

bytes_t read_file(const std::string& path, std::uint64_t limit, const std::string& what)
{
    const std::string named = what.empty() ? std::string() : what + " ";
    const descriptor_t fd(open_for_reading(path, named));
    bytes_t data;
    read_some(fd.get(), data, limit + 1, path);
    if (data.size() > limit)
        throw sign_error(named + path + " is larger than " + size_text(limit) + ", more than such a file holds");
    return data;
}

std::shared_ptr<const input_t> read_input(const std::string& path)
{
    namespace layout = core::pe::layout;
    // Past this no PE file offset reaches (they are 32 bits wide).
    constexpr std::uint64_t largest_pe = 0xFFFFFFFFull;
    descriptor_t fd(open_for_reading(path, "the input "));
    struct stat info {};
    const bool regular = ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode);
    // The MZ header and the "PE" signature it names come first: anything
    // else is refused before more of it is read.
    bytes_t bytes;
    read_some(fd.get(), bytes, layout::dos_header_size, path);
    const bool mz = bytes.size() == layout::dos_header_size && get_le<std::uint16_t>(bytes, 0) == layout::dos_magic;
    const std::uint64_t pe_offset = mz ? get_le<std::uint32_t>(bytes, layout::dos_e_lfanew) : 0;
    if (mz && pe_offset + 2 > bytes.size())
        read_some(fd.get(), bytes, pe_offset + 2 - bytes.size(), path);
    if (!mz || pe_offset + 2 > bytes.size() || bytes[pe_offset] != 'P' || bytes[pe_offset + 1] != 'E')
        throw sign_error(path + ": not a PE image (PE32 or PE32+) that the analyzer accepts: "
                         + (mz ? "no PE signature where the MZ header points" : "no MZ header"));
    if (regular && static_cast<std::uint64_t>(info.st_size) > largest_pe)
        throw sign_error(path + " is larger than 4 GiB, which PE file offsets cannot address");
    // A regular file is read where each pass needs it, in fixed blocks;
    // anything else (a pipe) can be read only once, so it is held whole.
    if (regular)
        return std::make_shared<const input_t>(fd.release(), static_cast<std::uint64_t>(info.st_size), path);
    read_some(fd.get(), bytes, largest_pe + 1 - bytes.size(), path);
    if (bytes.size() > largest_pe)
        throw sign_error(path + " is larger than 4 GiB, which PE file offsets cannot address");
    return std::make_shared<const input_t>(std::move(bytes));
}

output_file_t::output_file_t(const std::string& target, const std::string& what, mode_t new_mode)
    : target_(target),
      what_(what),
      destination_(target),
      new_mode_(new_mode)
{
    // A link to a file: the file it leads to is replaced, the link stays. A
    // dangling link: opening creates the file it names.
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        if (char* resolved = ::realpath(target.c_str(), nullptr)) {
            destination_ = resolved;
            std::free(resolved);
        } else {
            in_place_ = true;
        }
    }
    const bool exists = ::stat(destination_.c_str(), &info) == 0;
    if (exists) {
        if (S_ISDIR(info.st_mode))
            throw sign_error("the " + what + " " + target + " is a directory");
        // Renaming over a device node or a FIFO would replace it, not write
        // to it: a build step running as root would turn /dev/null into a
        // file.
        in_place_ = in_place_ || !S_ISREG(info.st_mode);
        // A file made read-only stays as it is, as cp leaves it. Root may
        // write any file, so the mode alone says it for root.
        if (S_ISREG(info.st_mode) && (::access(destination_.c_str(), W_OK) != 0 || (info.st_mode & 0222) == 0))
            throw sign_error("the " + what + " " + target + " is read-only; make it writable or name another file");
    }
    if (in_place_)
        return;
    const std::size_t slash = destination_.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : destination_.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? destination_ : destination_.substr(slash + 1);
    std::string pattern = folder + "." + name + ".XXXXXX";
    if (pattern.size() >= PATH_MAX)
        throw sign_error("cannot create a file beside " + target + ": " + reason(ENAMETOOLONG));
    install_handlers();
    int error = 0;
    {
        const signals_blocked_t blocked;
        descriptor_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        error = errno;
        if (descriptor_ >= 0) {
            std::memcpy(temporary_path, pattern.c_str(), pattern.size() + 1);
            temporary_in_use.store(true);
            temporary_ = pattern;
        }
    }
    if (descriptor_ < 0) {
        // A folder the user may not write, holding a file the user may: that
        // file is written in place.
        if (exists && (error == EACCES || error == EPERM)) {
            in_place_ = true;
            return;
        }
        throw sign_error("cannot create a file beside " + target + ": " + reason(error));
    }
    // An existing output keeps its permissions and, where the tool may set
    // them, its owner: signing a program in place leaves it executable.
    const mode_t mode = exists ? (info.st_mode & 0777) : new_mode_;
    // (Only root may give a file away; for others it stays theirs.)
    if (exists && (info.st_uid != ::geteuid() || info.st_gid != ::getegid())
        && ::fchown(descriptor_, info.st_uid, info.st_gid) != 0)
        errno = 0;
    if (::fchmod(descriptor_, mode) != 0) {
        const int chmod_error = errno;
        discard();
        throw sign_error("cannot create a file beside " + target + ": " + reason(chmod_error));
    }
}

output_file_t::~output_file_t() { discard(); }

void output_file_t::open_in_place()
{
    // As cp writes into an existing file: a FIFO or a device gets the bytes.
    descriptor_ = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, new_mode_);
    if (descriptor_ < 0) {
        const int error = errno;
        done_ = true;
        throw sign_error("cannot write the " + what_ + " " + target_ + ": " + reason(error));
    }
}

void output_file_t::write_all(const unsigned char* data, std::size_t size)
{
    if (done_)
        throw sign_error("internal error: the " + what_ + " is closed");
    if (descriptor_ < 0)
        open_in_place();
    for (std::size_t written = 0; written < size;) {
        const ssize_t n = ::write(descriptor_, data + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("write", n < 0 ? errno : EIO);
        written += static_cast<std::size_t>(n);
    }
    // The temporary file must be on the disk before it is renamed: start
    // its writeback now, while the rest is hashed and written, rather than
    // leave a gigabyte for the fsync in commit(). Only a hint: a file system
    // without it is synced in commit() all the same.
    if (!temporary_.empty())
        ::sync_file_range(descriptor_, static_cast<off_t>(written_), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
    written_ += size;
}

void output_file_t::write_at(std::uint64_t offset, const unsigned char* data, std::size_t size)
{
    if (!rewritable())
        throw sign_error("internal error: the " + what_ + " cannot be written at an offset");
    for (std::size_t written = 0; written < size;) {
        const ssize_t n = ::pwrite(descriptor_, data + written, size - written, static_cast<off_t>(offset + written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("write", n < 0 ? errno : EIO);
        written += static_cast<std::size_t>(n);
    }
}

void output_file_t::restart()
{
    if (!rewritable())
        throw sign_error("internal error: the " + what_ + " cannot be written again");
    if (::ftruncate(descriptor_, 0) != 0 || ::lseek(descriptor_, 0, SEEK_SET) != 0)
        fail("write", errno);
    written_ = 0;
}

void output_file_t::commit()
{
    if (done_)
        throw sign_error("internal error: the " + what_ + " is closed");
    if (descriptor_ < 0)
        open_in_place();
    // The data reaches the disk before the name does: a crash leaves the old
    // file or the new one, never a part.
    if (!temporary_.empty() && ::fsync(descriptor_) != 0)
        fail("write", errno);
    const int fd = descriptor_;
    descriptor_ = -1;
    if (::close(fd) != 0 && errno != EINTR)
        fail("write", errno);
    if (!temporary_.empty()) {
        const signals_blocked_t blocked;
        if (::rename(temporary_.c_str(), destination_.c_str()) != 0)
            fail("write", errno);
        temporary_in_use.store(false);
        temporary_.clear();
    }
    done_ = true;
}

void output_file_t::fail(const std::string& doing, int error)
{
    discard();
    throw sign_error("cannot " + doing + " the " + what_ + " " + target_ + ": " + reason(error));
}

void output_file_t::discard() noexcept
{
    done_ = true;
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
    if (!temporary_.empty()) {
        const signals_blocked_t blocked;
        ::unlink(temporary_.c_str());
        temporary_in_use.store(false);
        temporary_.clear();
    }
}

}  // namespace taggant_sign
