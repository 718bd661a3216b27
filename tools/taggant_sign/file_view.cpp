/*
 * Presents an input as an editable image without copying or changing it. An ordered list of pieces
 * says which ranges come from the input and which are inserted zeros, and a map of single-byte
 * patches, keyed by current image offset, lies on top. Reads assemble the pieces first and then
 * overlay the patches, so block streaming and the signed, positioned source adapter both see the
 * edited image.
 */
#include "tools/taggant_sign/file_view.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

namespace taggant_sign {

input_t::input_t(core::iostreams::unique_fd_t fd, std::uint64_t size, std::string path)
    : fd_(std::move(fd)),
      size_(size),
      path_(std::move(path))
{}

// Members are initialised in declaration order, so size_ has to be declared before bytes_;
// otherwise it would measure a vector already moved from.
input_t::input_t(bytes_t bytes) : size_(bytes.size()), bytes_(std::move(bytes)) {}

void input_t::read(std::uint64_t offset, unsigned char* out, std::size_t count) const
{
    // Subtracting after the first test avoids the wraparound that offset + count could have.
    if (offset > size_ || count > size_ - offset)
        throw sign_error("internal error: read past the end of the input");
    if (!fd_) {
        std::memcpy(out, bytes_.data() + offset, count);
        return;
    }
    // The input is read once per pass; one that changes in between would
    // give an output whose digests describe other bytes.
    for (std::size_t done = 0; done < count;) {
        const ssize_t n = ::pread(fd_.get(), out + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            throw sign_error("cannot read " + path_ + ": " + std::strerror(error));
        }
        // The range was checked against size_, so end of file here means the file shrank; without
        // this test the loop would never advance.
        if (n == 0)
            throw sign_error("cannot read " + path_ + ": it became shorter while it was being signed");
        done += static_cast<std::size_t>(n);
    }
}

file_view_t::file_view_t(std::shared_ptr<const input_t> input) : input_(std::move(input)), size_(input_->size())
{
    if (size_ != 0)
        pieces_.push_back({size_, true, 0});
}

void file_view_t::read(std::uint64_t offset, unsigned char* out, std::size_t count) const
{
    if (offset > size_ || count > size_ - offset)
        throw sign_error("internal error: access past the end of the image");
    std::uint64_t start = 0;
    std::size_t done = 0;
    // With pieces of 100 input bytes, 8 zeros and 50 input bytes, reading 16 bytes at 96 takes 4
    // from the input, the 8 zeros, then 4 from input offset 100.
    for (const piece_t& piece : pieces_) {
        if (done == count)
            break;
        const std::uint64_t at = offset + done;
        if (at - start >= piece.length) {  // at >= start: the pieces before it were passed whole
            start += piece.length;
            continue;
        }
        const std::uint64_t within = at - start;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.length - within, count - done));
        if (piece.from_input)
            input_->read(piece.input_offset + within, out + done, n);
        else
            std::memset(out + done, 0, n);
        done += n;
        start += piece.length;
    }
    // Patches go last so that they override both input bytes and inserted zeros.
    for (auto it = patches_.lower_bound(offset); it != patches_.end() && it->first - offset < count; ++it)
        out[it->first - offset] = it->second;
}

void file_view_t::insert_zeros(std::uint64_t pos, std::uint64_t count)
{
    if (pos > size_)
        throw sign_error("internal error: insertion past the end of the image");
    if (count == 0)
        return;
    if (count > std::numeric_limits<std::uint64_t>::max() - size_)
        throw sign_error("internal error: the image grows too large");
    std::uint64_t start = 0;
    auto it = pieces_.begin();
    // Stops at the piece holding pos, or at the end when pos equals size_. A pos on a boundary
    // lands on the next piece's start and needs no split.
    while (it != pieces_.end() && pos - start >= it->length) {
        start += it->length;
        ++it;
    }
    if (it != pieces_.end() && pos != start) {
        // Split the piece that holds pos.
        const std::uint64_t head = pos - start;
        piece_t tail = *it;
        tail.length -= head;
        if (tail.from_input)
            tail.input_offset += head;
        it->length = head;
        // Inserting may invalidate iterators, so the returned one is kept; it points at the tail,
        // and the zeros then go in before it.
        it = pieces_.insert(it + 1, tail);
    }
    pieces_.insert(it, piece_t{count, false, 0});
    size_ += count;

    // Patches at or after pos move with their bytes. Collecting them separately keeps shifted keys
    // from colliding with ones not yet moved, and the merge meets no duplicates.
    std::map<std::uint64_t, unsigned char> moved;
    for (auto p = patches_.lower_bound(pos); p != patches_.end();)
        moved.emplace(p->first + count, p->second), p = patches_.erase(p);
    patches_.merge(moved);
}

// Overwrites bytes without changing the size; a later write to the same offset wins.
void file_view_t::write(std::uint64_t offset, const unsigned char* data, std::size_t count)
{
    if (offset > size_ || count > size_ - offset)
        throw sign_error("internal error: access past the end of the image");
    for (std::size_t i = 0; i < count; ++i)
        patches_[offset + i] = data[i];
}

// The block size must be nonzero for the loop to advance. The buffer is reused, so the sink must
// consume the data before returning.
void file_view_t::stream(const std::function<void(const unsigned char*, std::size_t)>& sink, std::size_t block) const
{
    std::vector<unsigned char> buffer(block);
    for (std::uint64_t at = 0; at < size_;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block, size_ - at));
        read(at, buffer.data(), n);
        sink(buffer.data(), n);
        at += n;
    }
}

std::int64_t view_source_t::read(char* buffer, std::int64_t count)
{
    const std::int64_t n = read_at(position_, buffer, count);
    if (n > 0)
        position_ += n;
    return n;
}

std::int64_t view_source_t::read_at(std::int64_t offset, char* buffer, std::int64_t count) const
{
    const auto size = static_cast<std::int64_t>(view_.size());
    // End of data gives -1 rather than 0, as does a count of zero.
    if (count <= 0 || offset < 0 || offset >= size)
        return -1;
    const std::int64_t n = std::min(count, size - offset);
    view_.read(static_cast<std::uint64_t>(offset), reinterpret_cast<unsigned char*>(buffer),
               static_cast<std::size_t>(n));
    return n;
}

std::int64_t view_source_t::seek(std::int64_t offset, core::iostreams::seek_origin_t origin)
{
    using core::iostreams::seek_origin_t;
    const std::int64_t base = origin == seek_origin_t::current ? position_
                              : origin == seek_origin_t::end   ? static_cast<std::int64_t>(view_.size())
                                                               : 0;
    // Rejects a negative result and signed overflow. Positions past the end are accepted, and
    // reads from there return -1.
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset))
        return -1;
    position_ = base + offset;
    return position_;
}

}  // namespace taggant_sign
