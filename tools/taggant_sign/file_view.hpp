// The output as the writer builds it: pieces of the input, runs of zeros,
// and a few rewritten bytes, never the whole file in memory. Inputs run to
// gigabytes; the writer keeps only the headers, the section table and the
// container, and reads the input again for each pass (digests, CheckSum,
// writing).
#pragma once

#include "core/iostreams/device.hpp"
#include "tools/taggant_sign/common.hpp"

#include "core/iostreams/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace taggant_sign {

// The input's bytes: a file read where needed (a regular file, or the copy
// of an input that can be read only once, such as a pipe), or bytes held in
// memory (an image the tool made).
class input_t {
public:
    // Takes the open descriptor of a file of `size` bytes; `path` names it
    // in messages.
    input_t(core::iostreams::unique_fd_t fd, std::uint64_t size, std::string path);
    explicit input_t(bytes_t bytes);

    std::uint64_t size() const { return size_; }
    // Exactly `count` bytes at `offset`, which the caller keeps inside
    // size(). A file that shrank since it was opened is an error.
    void read(std::uint64_t offset, unsigned char* out, std::size_t count) const;

private:
    core::iostreams::unique_fd_t fd_;
    std::uint64_t size_ = 0;
    std::string path_;
    bytes_t bytes_;
};

class file_view_t {
public:
    explicit file_view_t(std::shared_ptr<const input_t> input);

    std::uint64_t size() const { return size_; }
    void read(std::uint64_t offset, unsigned char* out, std::size_t count) const;
    // `count` zero bytes go in at `pos`; what was there moves up.
    void insert_zeros(std::uint64_t pos, std::uint64_t count);
    // Rewrites bytes already in the view.
    void write(std::uint64_t offset, const unsigned char* data, std::size_t count);
    // Every byte in order, in blocks of at most `block` bytes (even, so that
    // 16-bit words never straddle two blocks).
    void stream(const std::function<void(const unsigned char*, std::size_t)>& sink,
                std::size_t block = default_block) const;

    static constexpr std::size_t default_block = 1 << 20;

private:
    struct piece_t {
        std::uint64_t length = 0;
        bool from_input = false;
        std::uint64_t input_offset = 0;
    };
    std::shared_ptr<const input_t> input_;
    std::vector<piece_t> pieces_;
    // Rewritten bytes by output offset: header fields, the stub, the
    // container; at most some tens of kilobytes.
    std::map<std::uint64_t, unsigned char> patches_;
    std::uint64_t size_ = 0;
};

inline bool fits(const file_view_t& file, std::uint64_t offset, std::uint64_t width)
{
    return offset <= file.size() && width <= file.size() - offset;
}

template <class T>
T get_le(const file_view_t& file, std::uint64_t offset)
{
    if (!fits(file, offset, sizeof(T)))
        throw sign_error("internal error: access past the end of the image");
    unsigned char bytes[sizeof(T)];
    file.read(offset, bytes, sizeof(T));
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return static_cast<T>(value);
}

template <class T>
void put_le(file_view_t& file, std::uint64_t offset, T value)
{
    unsigned char bytes[sizeof(T)];
    const auto wide = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = static_cast<unsigned char>(wide >> (8 * i));
    file.write(offset, bytes, sizeof(T));
}

// A read-only byte source over a view (which must outlive it), for
// core::iostreams::make_callback_device: the analyzer's reader and digests
// read the output through it.
class view_source_t {
public:
    explicit view_source_t(const file_view_t& view) : view_(view) {}
    std::int64_t read(char* buffer, std::int64_t count);
    std::int64_t read_at(std::int64_t offset, char* buffer, std::int64_t count) const;
    std::int64_t seek(std::int64_t offset, core::iostreams::seek_origin_t origin);
    std::uint64_t size() const { return view_.size(); }

private:
    const file_view_t& view_;
    std::int64_t position_ = 0;
};

}  // namespace taggant_sign
