#pragma once

// The formats of revocation files, apart from the set they fill: the
// reader that takes a file line by line in bounded memory, the thumbprint
// lines, and the signs that tell a DER CRL, PEM blocks and a list apart.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "core/crypto/openssl/digest.hpp"
#include "core/iostreams/unique_fd.hpp"

namespace core::crypto::openssl::detail {

// Larger files are not revocation lists anyone keeps; a million thumbprints
// with times take under 100 MiB.
constexpr std::uintmax_t maximum_file_size = 1ull << 30;

// A thumbprint line is under 200 bytes with its time and a comment, a line
// of PEM or of `openssl crl -text` under 100.
constexpr std::size_t maximum_line_length = std::size_t{64} << 10;

// The refusal of a file: `Revocation list "<file>" <what>`.
std::runtime_error list_error(const boost::filesystem::path& file, const std::string& what);
// "line N: <what>", for list_error.
std::string line_error(std::size_t line_number, const std::string& what);

// 64 hex digits, or 32 colon-separated pairs as `openssl x509 -fingerprint` prints them.
std::optional<sha256_t> parse_thumbprint(std::string_view text);

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits a line at white space into at most `N` fields; returns how many
// there were in all.
template <std::size_t N>
std::size_t split_fields(std::string_view line, std::string_view (&fields)[N])
{
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && is_space(line[at]))
            ++at;
        const std::size_t from = at;
        while (at < line.size() && !is_space(line[at]))
            ++at;
        if (at > from) {
            if (count < N)
                fields[count] = line.substr(from, at - from);
            ++count;
        }
    }
    return count;
}

inline std::string_view trim_right(std::string_view line)
{
    while (!line.empty() && is_space(line.back()))
        line.remove_suffix(1);
    return line;
}

// A revocation file, read as it goes: a million-line list is parsed line by
// line from a buffer of a few hundred KiB rather than held whole. It is read
// with read(2), not mapped, since a file cut short while mapped would end the
// process with SIGBUS; a pipe or a process substitution reads alike.
class file_reader_t {
public:
    // Opens `file`; throws list_error when it cannot be opened, or is a
    // regular file larger than maximum_file_size.
    explicit file_reader_t(const boost::filesystem::path& file);
    // A file read whole before (revocation_data_t): held as if read to its end.
    file_reader_t(const boost::filesystem::path& file, std::string_view bytes)
        : file_(file),
          size_hint_(bytes.size()),
          buffer_(bytes.begin(), bytes.end()),
          end_(bytes.size()),
          total_(bytes.size()),
          at_end_(true)
    {
        if (total_ > maximum_file_size)
            throw list_error(file, "is larger than 1 GiB");
    }
    file_reader_t(const file_reader_t&) = delete;
    file_reader_t& operator=(const file_reader_t&) = delete;

    // The size of a regular file, 0 for anything else.
    std::size_t size_hint() const { return size_hint_; }

    // At least `count` bytes from the current place, or all that is left
    // when the file ends first.
    std::string_view peek(std::size_t count)
    {
        while (end_ - begin_ < count && fill()) {
        }
        return std::string_view(buffer_.data() + begin_, std::min(count, end_ - begin_));
    }

    // The next line without its line feed; false at the end of the file.
    // The view lasts until the next call. A line longer than
    // maximum_line_length refuses the file, naming the line, as soon as that
    // many bytes came without a line feed: /dev/zero, or a binary file that
    // is no CRL, is refused after 64 KiB rather than after 1 GiB.
    bool next_line(std::string_view& line)
    {
        std::size_t searched = begin_;
        for (;;) {
            const void* const found = std::memchr(buffer_.data() + searched, '\n', end_ - searched);
            if (found != nullptr) {
                const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
                check_line_length(at - begin_);
                line = std::string_view(buffer_.data() + begin_, at - begin_);
                begin_ = at + 1;
                ++lines_;
                return true;
            }
            check_line_length(end_ - begin_);
            searched = end_;
            const std::size_t offset = searched - begin_;
            if (!fill()) {
                if (begin_ == end_)
                    return false;
                line = std::string_view(buffer_.data() + begin_, end_ - begin_);
                begin_ = end_;
                ++lines_;
                return true;
            }
            searched = begin_ + offset;
        }
    }

private:
    static constexpr std::size_t chunk = std::size_t{1} << 18;

    void check_line_length(std::size_t length) const
    {
        if (length > maximum_line_length)
            throw list_error(file_, line_error(lines_ + 1, "longer than 64 KiB"));
    }

    // Reads one more chunk behind what is buffered, moving the unread bytes
    // to the front or growing the buffer for a long line. False at the end.
    bool fill();

    boost::filesystem::path file_;
    core::iostreams::unique_fd_t fd_;
    std::size_t size_hint_ = 0;
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;
    std::uintmax_t total_ = 0;
    std::size_t lines_ = 0;  // lines returned so far
    bool at_end_ = false;
};

// A DER CRL is one SEQUENCE that spans the whole file: the size of the
// file it would be, from its tag and length octets; none when the bytes
// cannot start one. A thumbprint list may start with "0", the SEQUENCE tag,
// but a hex digit after it reads as a short length, so at most a hundred
// bytes are looked at before such a list is read as a list.
std::optional<std::size_t> der_file_size(std::string_view head);

constexpr std::string_view pem_begin = "-----BEGIN X509 CRL-----";
constexpr std::string_view pem_end = "-----END X509 CRL-----";

// A line that `openssl crl -text` writes at the start of a line around the
// PEM blocks; everything else it writes is indented.
bool is_crl_text_heading(std::string_view line);

}  // namespace core::crypto::openssl::detail
