#include "core/analysis/walk.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <stdexcept>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>

namespace core::analysis {

namespace fs = boost::filesystem;

walked_directory_t::~walked_directory_t()
{
    if (descriptor_ != -1)
        ::close(descriptor_);  // read-only: a failure to close loses nothing
}

namespace {

boost::system::error_code system_error(int error)
{
    return boost::system::error_code(error, boost::system::system_category());
}

std::exception_ptr open_failure(const fs::path& directory, int error)
{
    return std::make_exception_ptr(
        std::runtime_error("Failed to open " + directory.string() + " (" + system_error(error).message() + ")"));
}

// A stacked directory, known by its name in its parent. Only names are kept
// along a chain, so a deep tree costs its names, not a full path per level.
struct node_t {
    node_t(std::shared_ptr<node_t> parent_node, std::string node_name)
        : parent(std::move(parent_node)),
          name(std::move(node_name))
    {}
    node_t(const node_t&) = delete;
    node_t& operator=(const node_t&) = delete;

    // A chain thousands of levels deep is let go one link at a time: a
    // destructor per level, nested, could run out of stack.
    ~node_t()
    {
        std::shared_ptr<node_t> link = std::move(parent);
        while (link && link.use_count() == 1)
            link = std::move(link->parent);
    }

    std::shared_ptr<node_t> parent;  // none at the root
    std::string name;                // the root's is its path as given
    // (device, inode) as met, then as opened; unknown when the root could
    // not be looked at.
    bool identified = false;
    std::pair<dev_t, ino_t> id;
    std::shared_ptr<walked_directory_t> open;  // while the cache holds it
};

// The directories the walk holds open, the least recently used given up
// first. However deep or wide the tree, the walk itself never holds more
// than walk_open_directories descriptors.
class directory_cache_t {
public:
    // The node's directory, opened from its nearest open ancestor (or from
    // the root's path) one level at a time, unless it or an ancestor is
    // reached more cheaply from below; null with errno's value in
    // `error` when a directory on the way cannot be opened.
    std::shared_ptr<walked_directory_t> open(const std::shared_ptr<node_t>& node, int& error)
    {
        if (node->open) {
            touch(node);
            return node->open;
        }
        std::vector<std::shared_ptr<node_t>> closed;
        std::shared_ptr<walked_directory_t> base;
        for (std::shared_ptr<node_t> at = node; at; at = at->parent) {
            if (at->open) {
                base = at->open;
                touch(at);
                break;
            }
            if ((base = open_from_below(at)))
                break;
            closed.push_back(at);
        }
        for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
            // The flags opendir(3) uses: O_NONBLOCK keeps a FIFO swapped in
            // for the directory from blocking, O_DIRECTORY then refuses it.
            const int descriptor = ::openat(base ? base->descriptor() : AT_FDCWD, (*it)->name.c_str(),
                                            O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            if (descriptor == -1) {
                error = errno;
                return nullptr;
            }
            auto opened = std::make_shared<walked_directory_t>(descriptor);
            (*it)->open = opened;
            keep(*it);
            base = std::move(opened);
        }
        return base;
    }

private:
    // Back from a deep branch, the next directory is usually an ancestor of
    // one still open: going up from there costs a step per level, where going
    // down from the nearest open ancestor could cost the whole depth each
    // time. ".." is taken only when it is the very directory the walk knows
    // (a directory reached through a link has another parent).
    std::shared_ptr<walked_directory_t> open_from_below(const std::shared_ptr<node_t>& node)
    {
        if (!node->identified)
            return nullptr;
        for (const auto& below : recent_) {
            const node_t* at = below->parent.get();
            for (std::size_t steps = 1; at != nullptr && at != node.get() && steps < walk_open_directories; ++steps)
                at = at->parent.get();
            if (at != node.get())
                continue;
            std::shared_ptr<walked_directory_t> current = below->open;
            for (node_t* up = below->parent.get();; up = up->parent.get()) {
                const int descriptor =
                    ::openat(current->descriptor(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
                if (descriptor == -1)
                    return nullptr;
                current = std::make_shared<walked_directory_t>(descriptor);
                struct stat info {};
                if (!up->identified || ::fstat(descriptor, &info) != 0
                    || up->id != std::pair<dev_t, ino_t>(info.st_dev, info.st_ino))
                    return nullptr;
                if (up == node.get())
                    break;
            }
            node->open = current;
            keep(node);
            return current;
        }
        return nullptr;
    }

    void touch(const std::shared_ptr<node_t>& node)
    {
        const auto it = std::find(recent_.begin(), recent_.end(), node);
        if (it != recent_.end())
            recent_.splice(recent_.begin(), recent_, it);
    }

    void keep(const std::shared_ptr<node_t>& node)
    {
        recent_.push_front(node);
        if (recent_.size() > walk_open_directories) {
            // Files in flight from it keep their own reference.
            recent_.back()->open.reset();
            recent_.pop_back();
        }
    }

    std::list<std::shared_ptr<node_t>> recent_;  // most recent first
};

struct dir_close {
    void operator()(DIR* stream) const noexcept { ::closedir(stream); }
};

struct pending_t {
    std::shared_ptr<node_t> node;
    fs::path path;
};

class walker_t {
public:
    walker_t(const file_ids_t& excluded, walk_visitor_t& visitor) : excluded_(excluded), visitor_(visitor) {}

    void run(const fs::path& root)
    {
        pending_t top;
        top.node = std::make_shared<node_t>(nullptr, root.string());
        top.path = root;
        struct stat info {};
        if (::stat(root.c_str(), &info) == 0) {
            top.node->identified = true;
            top.node->id = {info.st_dev, info.st_ino};
        }
        stack_.push_back(std::move(top));
        while (!stack_.empty()) {
            pending_t current = std::move(stack_.back());
            stack_.pop_back();
            // A directory that could not be identified is let through:
            // opening it reports the real error.
            node_t& node = *current.node;
            if (node.identified && !entered_.insert(node.id).second)
                continue;
            int error = 0;
            const auto directory = cache_.open(current.node, error);
            if (!directory) {
                visitor_.failure(current.path, open_failure(current.path, error));
                continue;
            }
            // What was opened is what gets walked: should the directory have
            // been swapped since it was met, the one opened is remembered,
            // so no swap can make the walk go round forever.
            if (::fstat(directory->descriptor(), &info) == 0) {
                const std::pair<dev_t, ino_t> id{info.st_dev, info.st_ino};
                if (!(node.identified && id == node.id) && !entered_.insert(id).second)
                    continue;
                node.identified = true;
                node.id = id;
            }
            list(current, directory);
        }
    }

private:
    void list(const pending_t& current, const std::shared_ptr<walked_directory_t>& directory)
    {
        // A descriptor of its own for the listing: the directory's stays for
        // opening what is in it, by this thread and by the workers.
        const int listing = ::dup(directory->descriptor());
        DIR* const stream = listing == -1 ? nullptr : ::fdopendir(listing);
        if (stream == nullptr) {
            const int error = errno;
            if (listing != -1)
                ::close(listing);
            visitor_.failure(current.path, open_failure(current.path, error));
            return;
        }
        const std::unique_ptr<DIR, dir_close> closer(stream);
        ::rewinddir(stream);
        bool first = true;
        std::string name;
        for (;;) {
            errno = 0;
            const dirent* const entry = ::readdir(stream);
            if (entry == nullptr) {
                const int error = errno;
                if (error == 0)
                    return;
                // Before the first entry the directory counts as not opened;
                // after it, the rest of it cannot be listed.
                if (first)
                    visitor_.failure(current.path, open_failure(current.path, error));
                else
                    visitor_.failure(current.path, std::make_exception_ptr(fs::filesystem_error(
                                                       "boost::filesystem::directory_iterator::operator++",
                                                       (current.path / name).parent_path(), system_error(error))));
                return;
            }
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            first = false;
            name = entry->d_name;
            visit(current, directory, name);
        }
    }

    void visit(const pending_t& current, const std::shared_ptr<walked_directory_t>& directory, const std::string& name)
    {
        fs::path path = current.path / name;
        struct stat info {};
        if (::fstatat(directory->descriptor(), name.c_str(), &info, 0) != 0) {
            const int error = errno;
            // A name that is gone, or a dangling link, is a file that cannot
            // be opened: opening it reports why. Anything else is the walk's.
            if (error != ENOENT && error != ENOTDIR) {
                visitor_.failure(path, std::make_exception_ptr(fs::filesystem_error("boost::filesystem::status", path,
                                                                                    system_error(error))));
                return;
            }
        } else if (S_ISDIR(info.st_mode)) {
            pending_t pending;
            pending.node = std::make_shared<node_t>(current.node, name);
            pending.node->identified = true;
            pending.node->id = {info.st_dev, info.st_ino};
            pending.path = std::move(path);
            stack_.push_back(std::move(pending));
            return;
        } else if (excluded_.count({info.st_dev, info.st_ino}) != 0) {
            return;
        }
        visitor_.file(walked_file_t{directory, name, std::move(path)});
    }

    const file_ids_t& excluded_;
    walk_visitor_t& visitor_;
    file_ids_t entered_;
    directory_cache_t cache_;
    std::vector<pending_t> stack_;
};

}  // namespace

void walk_tree(const fs::path& root, const file_ids_t& excluded, walk_visitor_t& visitor)
{
    walker_t(excluded, visitor).run(root);
}

}  // namespace core::analysis
