#pragma once
// The walk of a directory tree. Directories are opened by descriptor, each
// relative to its parent, so a tree of any depth is walked whole: a full path
// longer than the system's limit is only ever shown, never opened.

#include <cstddef>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <sys/types.h>

#include <boost/filesystem/path.hpp>

namespace core::analysis {

// Files and directories by (device, inode).
using file_ids_t = std::set<std::pair<dev_t, ino_t>>;

// One open directory of the walk. The files found in it share it until each
// is opened, so it outlives the walk's own use of it when it must.
class walked_directory_t {
public:
    explicit walked_directory_t(int descriptor) noexcept : descriptor_(descriptor) {}
    ~walked_directory_t();
    walked_directory_t(const walked_directory_t&) = delete;
    walked_directory_t& operator=(const walked_directory_t&) = delete;

    int descriptor() const { return descriptor_; }

private:
    int descriptor_;
};

// A file met by the walk: its name in its directory, and the full path shown
// for it. Without a directory the name is a path of its own (an input given
// directly).
struct walked_file_t {
    std::shared_ptr<const walked_directory_t> directory;
    std::string name;
    boost::filesystem::path path;
};

// Where the walk goes, in walk order.
class walk_visitor_t {
public:
    virtual ~walk_visitor_t() = default;
    virtual void file(walked_file_t file) = 0;
    // A failure of the walk itself at this place. The walk goes on after it
    // returns; a visitor that must stop throws.
    virtual void failure(const boost::filesystem::path& path, std::exception_ptr error) = 0;
};

// At most this many directories are held open by the walk itself (files in
// flight hold their own directory besides). A directory whose descriptor was
// given up is opened again from its nearest open ancestor.
constexpr std::size_t walk_open_directories = 16;

// Walks the directory root. Directories are a last-in first-out stack: a
// directory's files come in listing order, its subdirectories are stacked as
// met and walked after it, the last met first. Links are followed; a
// directory already entered (a link cycle, two links to one directory) is not
// entered again. Files in `excluded` are left out silently.
//
// A directory that cannot be opened or listed fails with
// "Failed to open <path> (<reason>)"; an entry whose kind cannot be read, or
// a listing broken off midway, fails with the file system's error.
void walk_tree(const boost::filesystem::path& root, const file_ids_t& excluded, walk_visitor_t& visitor);

}  // namespace core::analysis
