#pragma once
// The inputs of a run in the order the command line gives them: paths,
// standard input (one file, copied to an unlinked temporary file so that it
// can be read like any other), and lists of paths read as they stream.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "core/analysis/walk.hpp"
#include "core/iostreams/unique_fd.hpp"

namespace console {

// The walk is the analysis library's: every face scans a tree the same way.
using core::analysis::file_ids_t;
using core::analysis::walk_tree;
using core::analysis::walk_visitor_t;
using core::analysis::walked_directory_t;
using core::analysis::walked_file_t;

// The name standard input is shown and reported under.
inline const std::string standard_input_name = "-";

// One input for the scan: a path to walk or analyse, or the failure met
// while getting it (standard input that could not be copied, a list that
// could not be read) under the name it concerns.
struct input_t {
    // Without a directory, `name` and `path` are the path as given; with one,
    // `name` is opened in it and `path` is what the outputs show.
    walked_file_t file;
    std::exception_ptr error;
};

// Where a run takes its inputs from, one at a time.
class input_list_t {
public:
    virtual ~input_list_t() = default;
    // The next input; false after the last. Throws for a failure that must
    // end the run even when it keeps going past unreadable files.
    virtual bool next(input_t& input) = 0;
};

// The inputs of a single path.
class single_input_t : public input_list_t {
public:
    explicit single_input_t(const boost::filesystem::path& path) : path_(path) {}
    bool next(input_t& input) override;

private:
    boost::filesystem::path path_;
    bool done_ = false;
};

// A list split at line feeds that holds a NUL byte: no path holds one, so
// the list is most likely one of NUL-terminated names given without -0.
class nul_in_list_error_t : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One source of inputs as given on the command line.
struct input_source_t {
    enum kind_t { path, standard_input, list };
    kind_t kind = path;
    // The path; for a list, the list file's path, or "-" for standard input.
    std::string name;
    bool operator==(const input_source_t& other) const { return kind == other.kind && name == other.name; }
};

// Names read one at a time from a descriptor, split at `separator`; empty
// names are skipped, and every other byte (a carriage return too) is part
// of a name. Only the name being read is held, whatever the list's size.
class name_reader_t {
public:
    name_reader_t(int descriptor, char separator) : descriptor_(descriptor), separator_(separator) {}
    // False at the end. Throws std::system_error when a read fails, or with
    // ENAMETOOLONG for a name longer than 1 MiB: the next call then goes on
    // after that name. Throws nul_in_list_error_t for a name that holds a NUL
    // when the separator is not NUL.
    bool next(std::string& name);
    // The number of the record (line, or NUL-terminated name) last read or
    // refused, from 1; empty ones count.
    std::size_t record() const { return record_; }

private:
    // Throws for a name no list may hold; false for an empty one.
    bool check(const std::string& name);

    int descriptor_;
    char separator_;
    std::vector<char> buffer_ = std::vector<char>(65536);
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t record_ = 0;
    bool at_end_ = false;
    bool skipping_ = false;  // the rest of a name too long
};

// Copies everything readable from `from` into a new temporary file in
// `directory` that has no name (O_TMPFILE, else mkstemp and unlink), in
// fixed-size pieces. Returns the temporary file's descriptor. Throws
// std::runtime_error naming standard input when a read, the creation or a
// write (a full file system) fails; nothing is left behind.
core::iostreams::unique_fd_t spool_to_temporary_file(int from, const std::string& directory);

// The inputs of a command line, in its order. Standard input is copied when
// its turn comes; lists are opened up front and read as the scan asks.
class command_inputs_t : public input_list_t {
public:
    // `check_listed` sees every listed path before it is handed on: a path
    // for which it returns false is left out. It may throw to end the run.
    // A name too long is a failure at its place, and the list goes on after
    // it; a NUL in a list split at line feeds, or a read that fails, is a
    // failure at its place that ends the list.
    command_inputs_t(std::vector<input_source_t> sources, char separator,
                     std::function<bool(const boost::filesystem::path&)> check_listed = {});
    ~command_inputs_t() override;
    command_inputs_t(const command_inputs_t&) = delete;
    command_inputs_t& operator=(const command_inputs_t&) = delete;

    // Opens every list file. Throws std::runtime_error
    // "Failed to open file list X (reason)" for the first that cannot be.
    void open_lists();
    bool next(input_t& input) override;

private:
    std::vector<input_source_t> sources_;
    char separator_;
    std::function<bool(const boost::filesystem::path&)> check_listed_;
    std::vector<int> list_descriptors_;  // one per source, -1 for others
    // The lists opened here (read-only: closing them loses nothing).
    std::vector<core::iostreams::unique_fd_t> opened_lists_;
    std::size_t current_ = 0;
    std::unique_ptr<name_reader_t> reader_;  // of the current list
    core::iostreams::unique_fd_t spooled_;   // standard input's copy
    std::shared_ptr<walked_directory_t> descriptors_;
};

}  // namespace console
