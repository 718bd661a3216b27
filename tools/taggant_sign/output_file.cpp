/*
 * Opens, checks and reads the signer's input files and wraps its output, turning system and run
 * library failures into sign_error messages that name the path. Whole-file reads and the first
 * look at a PE input share one descriptor path: open_for_reading, then read_some into a growing
 * buffer. read_input then hands on either the opened descriptor or that of a temporary copy. On
 * the output side a run::output_file_t does the work: the constructor opens it, writes and
 * restarts follow, and commit() comes last.
 */
#include "tools/taggant_sign/output_file.hpp"

#include "core/pe/layout.hpp"
#include "run/environment.hpp"
#include "run/spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace taggant_sign {
namespace {

std::string reason(int error) { return std::strerror(error); }

constexpr std::size_t read_block = 1 << 20;

// Appends up to `count` bytes of `fd` to `out`; fewer at the end of the file.
void read_some(int fd, bytes_t& out, std::uint64_t count, const std::string& path)
{
    // The buffer grows by one block per pass, so a large `count` costs memory only for bytes that
    // arrive. With 2.5 MiB asked for and present, full reads take 1 MiB, 1 MiB and 0.5 MiB. A
    // short read just lowers `count` and the loop goes on.
    while (count > 0) {
        // The minimum is taken in 64 bits before the cast, so a count too large for size_t is not
        // cut down to a wrong size.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, read_block));
        const std::size_t old_size = out.size();
        out.resize(old_size + want);
        const ssize_t n = ::read(fd, out.data() + old_size, want);
        if (n < 0 && errno == EINTR) {
            // Drops the unfilled block; otherwise the retry would append behind a megabyte of
            // zeros.
            out.resize(old_size);
            continue;
        }
        if (n < 0) {
            // errno is saved before the message is built, because the string work may change it.
            const int error = errno;
            throw sign_error("cannot read " + path + ": " + reason(error));
        }
        out.resize(old_size + static_cast<std::size_t>(n));
        if (n == 0)
            return;
        count -= static_cast<std::uint64_t>(n);
    }
}

// `what` goes straight in front of the path, so it must be empty or end with a space.
core::iostreams::unique_fd_t open_for_reading(const std::string& path, const std::string& what)
{
    core::iostreams::unique_fd_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        const int error = errno;
        throw sign_error("cannot open " + what + path + ": " + reason(error));
    }
    struct stat info {};
    // open() accepts a directory for reading and the failure would come only at the first read, so
    // it is named here. If fstat fails, the descriptor is passed on and a later read reports the
    // trouble.
    if (::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode))
        throw sign_error(what + path + " is a directory, not a file");
    return fd;
}

std::string size_text(std::uint64_t bytes)
{
    // Meant for limits of whole MiB, since the shift drops the rest: 2 << 30 gives "2 GiB", 1536
    // << 20 gives "1536 MiB".
    return bytes % (1 << 30) == 0 ? std::to_string(bytes >> 30) + " GiB" : std::to_string(bytes >> 20) + " MiB";
}

}  // namespace

std::optional<file_id_t> identify_file(const std::string& path)
{
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    // An inode number is unique only within its device, so both are needed to tell whether two
    // paths reach the same file.
    return file_id_t{info.st_dev, info.st_ino};
}

mode_t mode_like(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return created_file_mode();
    // The umask can be read only by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // 0777 drops the set-user-ID, set-group-ID and sticky bits: a file of mode 04775 under umask
    // 022 gives 0755.
    return info.st_mode & 0777 & ~mask;
}

bytes_t read_file(const std::string& path, std::uint64_t limit, const std::string& what)
{
    const std::string named = what.empty() ? std::string() : what + " ";
    const core::iostreams::unique_fd_t fd = open_for_reading(path, named);
    bytes_t data;
    // One byte past the limit is enough to tell a file that is too large from one that just fits:
    // with a limit of 10, a longer file yields 11 bytes and is refused without reading the rest.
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
    core::iostreams::unique_fd_t fd = open_for_reading(path, "the input ");
    struct stat info {};
    // If fstat fails, the input counts as not regular and takes the copying route below, which
    // does not need its size beforehand.
    const bool regular = ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode);
    // The MZ header and the "PE" signature it names come first: anything
    // else is refused before more of it is read.
    bytes_t bytes;
    read_some(fd.get(), bytes, layout::dos_header_size, path);
    // The size test comes first, so a file shorter than the header is never read past its end.
    const bool mz = bytes.size() == layout::dos_header_size && get_le<std::uint16_t>(bytes, 0) == layout::dos_magic;
    // Held in 64 bits so that adding 2 cannot wrap, even for an offset of 0xFFFFFFFF.
    const std::uint64_t pe_offset = mz ? get_le<std::uint32_t>(bytes, layout::dos_e_lfanew) : 0;
    // Reads just as far as the two signature letters: an offset of 0x80 needs 130 bytes in all,
    // less those already held. An offset inside the header needs no further read.
    if (mz && pe_offset + 2 > bytes.size())
        read_some(fd.get(), bytes, pe_offset + 2 - bytes.size(), path);
    // The length is tested again because the file may have ended before the signature; the
    // indexing after it relies on that.
    if (!mz || pe_offset + 2 > bytes.size() || bytes[pe_offset] != 'P' || bytes[pe_offset + 1] != 'E')
        throw sign_error(path + ": not a PE image (PE32 or PE32+) that the analyzer accepts: "
                         + (mz ? "no PE signature where the MZ header points" : "no MZ header"));
    if (regular && static_cast<std::uint64_t>(info.st_size) > largest_pe)
        throw sign_error(path + " is larger than 4 GiB, which PE file offsets cannot address");
    // A regular file is read where each pass needs it, in fixed blocks;
    // anything else (a pipe) can be read only once: it is copied to a file
    // without a name first, in fixed pieces, and read from there.
    if (regular)
        return std::make_shared<const input_t>(std::move(fd), static_cast<std::uint64_t>(info.st_size), path);
    const std::string folder = run::environment_t::folders().temporary_directory;
    core::iostreams::unique_fd_t copy;
    try {
        // The bytes read for the header check are gone from a pipe, so they are passed along to go
        // in front of what is still to come.
        copy = run::spool_to_temporary_file(
            fd.get(), folder, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), largest_pe);
    } catch (const run::spool_error_t& error) {
        // A failed read is the input's fault; other steps concern the copy, so their message names
        // the temporary folder instead.
        if (error.step() == run::spool_error_t::step_t::read)
            throw sign_error("cannot read " + path + ": " + reason(error.error()));
        throw sign_error("cannot copy " + path + " to a temporary file in " + folder + ": " + reason(error.error()));
    }
    struct stat copied {};
    if (::fstat(copy.get(), &copied) != 0) {
        const int error = errno;
        throw sign_error("cannot read " + path + ": " + reason(error));
    }
    // A pipe's length is known only once it has been copied, so the size check made above for
    // regular files is made here on the copy.
    if (static_cast<std::uint64_t>(copied.st_size) > largest_pe)
        throw sign_error(path + " is larger than 4 GiB, which PE file offsets cannot address");
    return std::make_shared<const input_t>(std::move(copy), static_cast<std::uint64_t>(copied.st_size), path);
}

namespace {

run::output_file_t open_output(const std::string& target, const std::string& what, mode_t new_mode)
{
    run::output_policy_t policy;
    policy.new_mode = new_mode;
    // cp's rules: the file replaced keeps its owner; a file made read-only
    // stays as it is, for root too; a FIFO is opened once there is something
    // to write; and a gigabyte output starts for the disk while it is written.
    policy.keep_owner = true;
    policy.read_only_by_mode = true;
    policy.open_in_place_lazily = true;
    policy.write_back_early = true;
    try {
        return run::output_file_t(target, policy);
    } catch (const run::output_file_error_t& error) {
        switch (error.failure()) {
        case run::output_failure_t::directory: throw sign_error("the " + what + " " + target + " is a directory");
        case run::output_failure_t::read_only:
            throw sign_error("the " + what + " " + target + " is read-only; make it writable or name another file");
        case run::output_failure_t::create:
            throw sign_error("cannot create a file beside " + target + ": " + reason(error.error()));
        case run::output_failure_t::open:
        case run::output_failure_t::write: break;
        }
        // Reached by the cases that break out of the switch, which need no wording of their own
        // beyond the system's reason.
        throw sign_error("cannot write the " + what + " " + target + ": " + reason(error.error()));
    }
}

}  // namespace

// A refused target throws from the initialiser of file_, so no object ever exists without an
// opened output.
output_file_t::output_file_t(const std::string& target, const std::string& what, mode_t new_mode)
    : target_(target),
      what_(what),
      file_(open_output(target, what, new_mode))
{}

// Runs one operation on file_ and rewords its failure with the output's role and path. Other
// exceptions pass through unchanged.
template <class Step>
void output_file_t::guarded(const Step& step)
{
    try {
        step();
    } catch (const run::output_file_error_t& error) {
        throw sign_error("cannot write the " + what_ + " " + target_ + ": " + reason(error.error()));
    }
}

void output_file_t::write_all(const unsigned char* data, std::size_t size)
{
    // Writing to a finished output is a mistake in the calling code, not a disk failure, hence the
    // separate "internal error" wording.
    if (file_.done())
        throw sign_error("internal error: the " + what_ + " is closed");
    guarded([&] { file_.write(data, size); });
}

void output_file_t::write_at(std::uint64_t offset, const unsigned char* data, std::size_t size)
{
    // Callers must ask rewritable() first: bytes already sent to a device or FIFO cannot be taken
    // back.
    if (!rewritable())
        throw sign_error("internal error: the " + what_ + " cannot be written at an offset");
    guarded([&] { file_.write_at(offset, data, size); });
}

void output_file_t::restart()
{
    if (!rewritable())
        throw sign_error("internal error: the " + what_ + " cannot be written again");
    guarded([&] { file_.restart(); });
}

void output_file_t::commit()
{
    if (file_.done())
        throw sign_error("internal error: the " + what_ + " is closed");
    // Finishing can fail too, so the output counts as written only once this returns without
    // throwing.
    guarded([&] { file_.commit(); });
}

}  // namespace taggant_sign
