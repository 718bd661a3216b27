// SPDX-License-Identifier: Apache-2.0
#include "core/crypto/openssl/revocation_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core::crypto::openssl::detail {

namespace {

// The value of each hex digit, 0xff for any other byte.
struct hex_digits_t {
    // Indexed by unsigned char, so 256 entries cover every byte and a look-up needs no range
    // check.
    unsigned char value[256];
    constexpr hex_digits_t() : value{}
    {
        // Runs before the digit loops, which overwrite their own entries; the other way round it
        // would wipe them.
        for (int c = 0; c < 256; ++c)
            value[c] = 0xff;
        for (int c = 0; c < 10; ++c)
            value['0' + c] = static_cast<unsigned char>(c);
        for (int c = 0; c < 6; ++c) {
            value['a' + c] = static_cast<unsigned char>(10 + c);
            value['A' + c] = static_cast<unsigned char>(10 + c);
        }
    }
};
constexpr hex_digits_t hex_digits;

}  // namespace

// Takes 64 hex digits, or 95 characters: 32 pairs with 31 colons between them. Either case of
// letter will do, but surrounding blanks give nullopt, so the caller has to trim.
std::optional<sha256_t> parse_thumbprint(std::string_view text)
{
    const bool paired = text.size() == 95;
    if (!paired && text.size() != 64)
        return std::nullopt;
    const std::size_t stride = paired ? 3 : 2;
    sha256_t out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::size_t at = i * stride;
        // The last pair has no colon after it; without the bound on i this would read text[95],
        // past the end.
        if (paired && i + 1 < out.size() && text[at + 2] != ':')
            return std::nullopt;
        const unsigned high = hex_digits.value[static_cast<unsigned char>(text[at])];
        const unsigned low = hex_digits.value[static_cast<unsigned char>(text[at + 1])];
        // Two valid digits never OR to more than 15, while the 0xff of a bad one always does, so
        // one test covers both.
        if ((high | low) > 15)
            return std::nullopt;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return out;
}

std::runtime_error list_error(const boost::filesystem::path& file, const std::string& what)
{
    return std::runtime_error("Revocation list \"" + file.string() + "\" " + what);
}

// Returns only text, in a form that fits as the `what` of list_error.
std::string line_error(std::size_t line_number, const std::string& what)
{
    return "line " + std::to_string(line_number) + ": " + what;
}
// Total size of the DER SEQUENCE that starts at head, header included: 30 82 01 0a gives 2 + 2 +
// 266 = 270. A head too short to hold the length octets gives nullopt, just as a wrong tag does.
std::optional<std::size_t> der_file_size(std::string_view head)
{
    if (head.size() < 2 || static_cast<unsigned char>(head[0]) != 0x30)
        return std::nullopt;
    const auto first = static_cast<unsigned char>(head[1]);
    if (first < 0x80)
        return 2 + std::size_t{first};
    const std::size_t octets = first & 0x7f;
    // Zero octets is the indefinite form, which DER forbids.
    if (octets == 0 || octets > 4 || head.size() < 2 + octets)
        return std::nullopt;
    std::size_t length = 0;
    for (std::size_t i = 0; i < octets; ++i)
        length = (length << 8) | static_cast<unsigned char>(head[2 + i]);
    return 2 + octets + length;
}

// What `openssl crl -text` writes at the start of a line around the PEM
// blocks; everything else it writes is indented.
constexpr std::string_view crl_text_headings[] = {
    "Certificate Revocation List (CRL):", "Revoked Certificates:", "No Revoked Certificates."};

// The whole line must match, so a trailing space or carriage return makes it no heading.
bool is_crl_text_heading(std::string_view line)
{
    for (const std::string_view heading : crl_text_headings)
        if (line == heading)
            return true;
    return false;
}

file_reader_t::file_reader_t(const boost::filesystem::path& file) : file_(file)
{
    fd_.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_)
        throw list_error(file, "cannot be read");
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0)
        throw list_error(file, "cannot be read");
    // Only a regular file has a meaningful st_size; for a pipe the limit is enforced in fill()
    // alone.
    if (S_ISREG(status.st_mode)) {
        if (static_cast<std::uintmax_t>(status.st_size) > maximum_file_size)
            throw list_error(file, "is larger than 1 GiB");
        size_hint_ = static_cast<std::size_t>(status.st_size);
    }
    buffer_.resize(chunk);
}

// Adds at least one byte after the unread ones and returns true, or returns false at the end of
// the file. Unread bytes move to the front of the buffer, which may also reallocate, so pointers
// and views into it do not survive a call.
bool file_reader_t::fill()
{
    if (at_end_)
        return false;
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Keeps room for a whole chunk, so read() is not asked for zero bytes, whose result of 0 would
    // pass for the end of the file.
    if (buffer_.size() - end_ < chunk)
        buffer_.resize(end_ + chunk);
    for (;;) {
        const ssize_t got = ::read(fd_.get(), buffer_.data() + end_, buffer_.size() - end_);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw list_error(file_, "cannot be read");
        if (got == 0) {
            at_end_ = true;
            return false;
        }
        end_ += static_cast<std::size_t>(got);
        total_ += static_cast<std::uintmax_t>(got);
        // Counts bytes really read, which also catches a file that grew after fstat().
        if (total_ > maximum_file_size)
            throw list_error(file_, "is larger than 1 GiB");
        return true;
    }
}

}  // namespace core::crypto::openssl::detail
