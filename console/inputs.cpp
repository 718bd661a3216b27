#include "console/inputs.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace console {

namespace {

// A listed name longer than this is no path the system could open; reading
// on would only let one endless line fill the memory.
constexpr std::size_t longest_listed_name = 1 << 20;

// Copies in pieces of this size, so standard input of any size costs the
// same memory.
constexpr std::size_t spool_piece = 1 << 16;

std::string reason(int error) { return std::error_code(error, std::generic_category()).message(); }

// Waits until a descriptor opened without blocking (a pipe another program
// set so, say) has something to read or has ended.
void wait_readable(int descriptor)
{
    pollfd request{descriptor, POLLIN, 0};
    while (::poll(&request, 1, -1) == -1 && errno == EINTR) {
    }
}

// read(2) past interruptions and non-blocking descriptors: the count read,
// 0 at the end, or -1 with errno set.
ssize_t read_some(int descriptor, char* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, size);
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_readable(descriptor);
            continue;
        }
        return -1;
    }
}

bool write_all(int descriptor, const char* data, std::size_t size)
{
    while (size != 0) {
        const ssize_t written = ::write(descriptor, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// A temporary file without a name, so that nothing is left behind however
// the run ends: O_TMPFILE, or on a file system without it a named file
// removed at once.
int create_unnamed_file(const std::string& directory)
{
    int descriptor = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor != -1)
        return descriptor;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return -1;
    std::string name = directory + "/.taggant-stdin.XXXXXX";
    descriptor = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor != -1)
        ::unlink(name.c_str());
    return descriptor;
}

}  // namespace

bool single_input_t::next(input_t& input)
{
    if (done_)
        return false;
    done_ = true;
    input = input_t{};
    input.file.name = path_.string();
    input.file.path = path_;
    return true;
}

bool name_reader_t::next(std::string& name)
{
    name.clear();
    for (;;) {
        const char* const begin = buffer_.data() + begin_;
        const char* const end = buffer_.data() + end_;
        const auto* const separator = static_cast<const char*>(std::memchr(begin, separator_, end_ - begin_));
        if (separator != nullptr) {
            if (!skipping_)
                name.append(begin, separator);
            begin_ = static_cast<std::size_t>(separator - buffer_.data()) + 1;
            if (skipping_) {
                // The rest of a name too long (counted when it was refused)
                // ends here; the list goes on.
                skipping_ = false;
                continue;
            }
            ++record_;
            if (!check(name))
                continue;
            return true;
        }
        if (!skipping_)
            name.append(begin, end);
        begin_ = end_ = 0;
        if (!skipping_ && name.size() > longest_listed_name) {
            // The next call goes on after this name's separator.
            skipping_ = true;
            ++record_;
            throw std::system_error(ENAMETOOLONG, std::generic_category());
        }
        if (at_end_) {
            if (skipping_ || name.empty())
                return false;
            ++record_;
            return check(name);
        }
        const ssize_t got = read_some(descriptor_, buffer_.data(), buffer_.size());
        if (got < 0)
            throw std::system_error(errno, std::generic_category());
        if (got == 0)
            at_end_ = true;
        else
            end_ = static_cast<std::size_t>(got);
    }
}

bool name_reader_t::check(const std::string& name)
{
    if (name.size() > longest_listed_name)
        throw std::system_error(ENAMETOOLONG, std::generic_category());
    // No path holds a NUL: between line feeds one means a list of
    // NUL-terminated names (find -print0) read without -0, whose first
    // "name" would hide every other one.
    if (separator_ != '\0' && name.find('\0') != std::string::npos)
        throw nul_in_list_error_t("a name holds a NUL byte");
    return !name.empty();
}

std::string temporary_directory()
{
    const char* const directory = std::getenv("TMPDIR");
    return directory != nullptr && *directory != '\0' ? directory : "/tmp";
}

int spool_to_temporary_file(int from, const std::string& directory)
{
    const int descriptor = create_unnamed_file(directory);
    if (descriptor == -1) {
        throw std::runtime_error("Failed to copy standard input: no temporary file in " + directory + " ("
                                 + reason(errno) + ")");
    }
    std::vector<char> piece(spool_piece);
    for (;;) {
        const ssize_t got = read_some(from, piece.data(), piece.size());
        if (got == 0)
            return descriptor;
        if (got < 0) {
            const int read_error = errno;
            ::close(descriptor);
            throw std::runtime_error("Failed to read standard input (" + reason(read_error) + ")");
        }
        if (!write_all(descriptor, piece.data(), static_cast<std::size_t>(got))) {
            const int write_error = errno;
            ::close(descriptor);
            throw std::runtime_error("Failed to copy standard input to a temporary file in " + directory + " ("
                                     + reason(write_error) + ")");
        }
    }
}

command_inputs_t::command_inputs_t(std::vector<input_source_t> sources, char separator,
                                   std::function<bool(const boost::filesystem::path&)> check_listed)
    : sources_(std::move(sources)),
      separator_(separator),
      check_listed_(std::move(check_listed)),
      list_descriptors_(sources_.size(), -1)
{}

command_inputs_t::~command_inputs_t()
{
    // Read-only lists and a copy nobody else sees: closing them loses nothing.
    for (const int descriptor : list_descriptors_) {
        if (descriptor > STDIN_FILENO)
            ::close(descriptor);
    }
    if (spooled_ != -1)
        ::close(spooled_);
}

void command_inputs_t::open_lists()
{
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        const input_source_t& source = sources_[i];
        if (source.kind != input_source_t::list || list_descriptors_[i] != -1)
            continue;
        if (source.name == standard_input_name) {
            list_descriptors_[i] = STDIN_FILENO;
            continue;
        }
        const int descriptor = ::open(source.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (descriptor == -1)
            throw std::runtime_error("Failed to open file list " + source.name + " (" + reason(errno) + ")");
        list_descriptors_[i] = descriptor;
    }
}

bool command_inputs_t::next(input_t& input)
{
    input = input_t{};
    while (current_ < sources_.size()) {
        const input_source_t& source = sources_[current_];
        if (source.kind == input_source_t::path) {
            ++current_;
            input.file.name = source.name;
            input.file.path = source.name;
            return true;
        }
        if (source.kind == input_source_t::standard_input) {
            ++current_;
            input.file.name = standard_input_name;
            input.file.path = standard_input_name;
            try {
                spooled_ = spool_to_temporary_file(STDIN_FILENO, temporary_directory());
                // The copy has no name: it is opened again through its
                // descriptor, like any file in its directory.
                if (!descriptors_) {
                    const int directory = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    if (directory == -1)
                        throw std::runtime_error("Failed to open /proc/self/fd (" + reason(errno) + ")");
                    descriptors_ = std::make_shared<walked_directory_t>(directory);
                }
                input.file.directory = descriptors_;
                input.file.name = std::to_string(spooled_);
            } catch (...) {
                input.error = std::current_exception();
            }
            return true;
        }
        if (list_descriptors_[current_] == -1)
            open_lists();
        if (!reader_)
            reader_ = std::make_unique<name_reader_t>(list_descriptors_[current_], separator_);
        std::string name;
        bool more = false;
        const auto failure = [&](const std::string& message) {
            input.file.name = source.name;
            input.file.path = source.name;
            input.error = std::make_exception_ptr(std::runtime_error(message));
        };
        try {
            more = reader_->next(name);
        } catch (const nul_in_list_error_t&) {
            failure("File list " + source.name
                    + " holds a NUL byte: for names that end with a NUL (find -print0), give -0 (--null)");
            more = false;
        } catch (const std::system_error& error) {
            if (error.code() == std::errc::filename_too_long) {
                // That name alone: under --keep-going the list goes on after
                // it, as du --files0-from does.
                failure("Failed to read file list " + source.name + " (" + error.code().message() + ": "
                        + (separator_ == '\n' ? "line " : "name ") + std::to_string(reader_->record())
                        + " is longer than 1 MiB)");
                return true;
            }
            failure("Failed to read file list " + source.name + " (" + error.code().message() + ")");
            more = false;
        }
        if (!more) {
            reader_.reset();
            ++current_;
            if (input.error)
                return true;
            continue;
        }
        if (check_listed_ && !check_listed_(name))
            continue;
        input.file.name = name;
        input.file.path = name;
        return true;
    }
    return false;
}

}  // namespace console
