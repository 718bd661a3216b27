/*
 * Hands out the inputs of a run one at a time, from a lone path or from a mix of paths, standard
 * input and lists of names. command_inputs_t goes through its sources in order and, for a list,
 * pulls names through a name_reader_t kept until that list ends. A failure tied to one input
 * travels in input.error with a true result, so the caller can decide whether to go on. A list
 * that cannot be opened, or an exception from the check of listed paths, leaves next() directly.
 */
#include "console/inputs.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "run/environment.hpp"
#include "run/spool.hpp"

namespace console {

namespace {

// A listed name longer than this is no path the system could open; reading
// on would only let one endless line fill the memory.
constexpr std::size_t longest_listed_name = 1 << 20;

std::string reason(int error) { return std::error_code(error, std::generic_category()).message(); }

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

// Searches the buffered bytes between begin_ and end_ for the separator and gathers a name piece
// by piece across refills, so one that spans three reads is appended in three parts. A last name
// without a separator still counts. Once the end is reached the buffer stays empty, and further
// calls return false.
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
            // Counted before check(), so that record() already gives this name's number when
            // check() throws, and empty names keep the count in step with the list.
            ++record_;
            if (!check(name))
                continue;
            return true;
        }
        if (!skipping_)
            name.append(begin, end);
        begin_ = end_ = 0;
        // Tested before each refill, so an unfinished name never holds more than the limit plus
        // one buffer: 1048576 + 65536 bytes.
        if (!skipping_ && name.size() > longest_listed_name) {
            // The next call goes on after this name's separator.
            skipping_ = true;
            ++record_;
            throw std::system_error(ENAMETOOLONG, std::generic_category());
        }
        if (at_end_) {
            // A name being skipped was refused and counted earlier, so the end of the list adds
            // nothing for it.
            if (skipping_ || name.empty())
                return false;
            ++record_;
            return check(name);
        }
        const ssize_t got = run::read_some(descriptor_, buffer_.data(), buffer_.size());
        if (got < 0)
            throw std::system_error(errno, std::generic_category());
        // The loop runs once more after the end, to hand out a last name that no separator closed.
        if (got == 0)
            at_end_ = true;
        else
            end_ = static_cast<std::size_t>(got);
    }
}

bool name_reader_t::check(const std::string& name)
{
    // A name can pass the limit in the same piece that brings its separator, which the test on
    // unfinished names in next() does not see.
    if (name.size() > longest_listed_name)
        throw std::system_error(ENAMETOOLONG, std::generic_category());
    // No path holds a NUL: between line feeds one means a list of
    // NUL-terminated names (find -print0) read without -0, whose first
    // "name" would hide every other one.
    if (separator_ != '\0' && name.find('\0') != std::string::npos)
        throw nul_in_list_error_t("a name holds a NUL byte");
    return !name.empty();
}

core::iostreams::unique_fd_t spool_to_temporary_file(int from, const std::string& directory)
{
    try {
        return run::spool_to_temporary_file(from, directory);
    } catch (const run::spool_error_t& error) {
        const std::string why = " (" + reason(error.error()) + ")";
        switch (error.step()) {
        case run::spool_error_t::step_t::create:
            throw std::runtime_error("Failed to copy standard input: no temporary file in " + directory + why);
        case run::spool_error_t::step_t::read: throw std::runtime_error("Failed to read standard input" + why);
        // A failed write leaves the switch for the last throw, which names the directory because
        // the trouble lies there and not with standard input.
        case run::spool_error_t::step_t::write: break;
        }
        throw std::runtime_error("Failed to copy standard input to a temporary file in " + directory + why);
    }
}

command_inputs_t::command_inputs_t(std::vector<input_source_t> sources, char separator,
                                   std::function<bool(const boost::filesystem::path&)> check_listed)
    : sources_(std::move(sources)),
      separator_(separator),
      check_listed_(std::move(check_listed)),
      list_descriptors_(sources_.size(), -1)
{}

command_inputs_t::~command_inputs_t() = default;

void command_inputs_t::open_lists()
{
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        const input_source_t& source = sources_[i];
        // Lists that already have a descriptor are passed over, so calling this again opens
        // nothing twice.
        if (source.kind != input_source_t::list || list_descriptors_[i] != -1)
            continue;
        if (source.name == standard_input_name) {
            // Borrowed, not owned: it stays out of opened_lists_, so destroying this object does
            // not close standard input.
            list_descriptors_[i] = STDIN_FILENO;
            continue;
        }
        core::iostreams::unique_fd_t list(::open(source.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!list)
            throw std::runtime_error("Failed to open file list " + source.name + " (" + reason(errno) + ")");
        // The number stays valid after the owner moves into opened_lists_, which keeps the file
        // open for the reader.
        list_descriptors_[i] = list.get();
        opened_lists_.push_back(std::move(list));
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
                spooled_ = spool_to_temporary_file(STDIN_FILENO, run::environment_t::folders().temporary_directory);
                // The copy has no name: it is opened again through its
                // descriptor, like any file in its directory.
                if (!descriptors_) {
                    const int directory = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    if (directory == -1)
                        throw std::runtime_error("Failed to open /proc/self/fd (" + reason(errno) + ")");
                    descriptors_ = std::make_shared<walked_directory_t>(directory);
                }
                input.file.directory = descriptors_;
                // With the copy on descriptor 7, the file to open is "7" in /proc/self/fd, while
                // path still shows "-". spooled_ has to keep that descriptor open until the file
                // has been read.
                input.file.name = std::to_string(spooled_.get());
            } catch (...) {
                input.error = std::current_exception();
            }
            return true;
        }
        // Covers a caller that did not call open_lists() first; a list that cannot be opened then
        // throws out of next().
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
                // reader_ and current_ are left alone, so the next call resumes the same list
                // after the refused name.
                return true;
            }
            failure("Failed to read file list " + source.name + " (" + error.code().message() + ")");
            more = false;
        }
        if (!more) {
            reader_.reset();
            ++current_;
            // The reader is dropped and the source passed before the error is handed over, so the
            // next call starts at the following source instead of meeting this failure again.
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
