/*
 * Sends an output's text through a stream and a fixed buffer to a descriptor that the underlying
 * file object owns, and compares files by identity so that two outputs or an input cannot collide.
 * The first write error stays in the buffer until a check or the commit turns it into an
 * exception. The buffer must be detached before the descriptor is closed.
 */
#include "console/output_file.hpp"

#include <cerrno>
#include <cstring>
#include <locale>

#include <sys/stat.h>
#include <unistd.h>

namespace console {

namespace fs = boost::filesystem;

namespace {

std::string describe(int error) { return error != 0 ? " (" + std::string(std::strerror(error)) + ")" : std::string(); }

// A function, so that the constructor can reword the error while it initialises file_.
run::output_file_t open_output(const fs::path& target, const std::string& what)
{
    try {
        return run::output_file_t(target, run::output_policy_t{});
    } catch (const run::output_file_error_t&) {
        throw std::runtime_error("Failed to create " + what + " " + target.string());
    }
}

}  // namespace

// stat follows links, so a link and its target compare equal.
std::optional<path_identity_t> identify_path(const fs::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0)
        return path_identity_t{{info.st_dev, info.st_ino}, {}};
    if (errno != ENOENT || !path.has_filename())
        return std::nullopt;
    // "out.xml" has no parent and is looked up in ".", so it equals "./out.xml".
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

// A write may take only part: the loop advances and tries again. A write of 0 bytes counts as EIO,
// so the loop cannot spin.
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

// Draining empties the buffer, which makes room for c.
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
      file_(open_output(target, what)),
      stream_(&buffer_)
{
    // The classic locale keeps the process-wide one away from the bytes.
    stream_.imbue(std::locale::classic());
    buffer_.attach(file_.descriptor());
}

output_file_t::~output_file_t() { discard(); }

// Only the first failure sets the error number, so later calls repeat the same reason.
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
    if (failed_ || file_.done())
        fail(error_);
    // A stream that went bad without a failed write passes 0, and the message then has no reason.
    if (buffer_.error() != 0 || !stream_)
        fail(buffer_.error());
}

void output_file_t::commit()
{
    check();
    stream_.flush();
    // flush() reports through the stream's state; drain() also catches what is left and keeps the
    // error number.
    if (!buffer_.drain())
        fail(buffer_.error());
    // Detached first, because the commit closes the descriptor.
    buffer_.attach(-1);
    try {
        file_.commit();
    } catch (const run::output_file_error_t& error) {
        fail(error.error());
    }
}

void output_file_t::discard() noexcept
{
    // Later writes must not reach whatever file gets the number next.
    buffer_.attach(-1);
    file_.discard();
}

}  // namespace console
