#pragma once
// The ordered scan that every face runs over a tree: files analysed by any
// number of workers, results handed over in walk order.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "core/analysis/analysis.hpp"
#include "core/analysis/file_report.hpp"
#include "core/analysis/walk.hpp"

namespace core::analysis {

// Where an ordered scan delivers its results: once per file, in walk order,
// on the thread that feeds the scan.
class scan_sink_t {
public:
    virtual ~scan_sink_t() = default;
    virtual void file(const file_report_t& entry, const boost::filesystem::path& path) = 0;
    // A file or directory left out under keep_going, with the message the
    // run would have ended with.
    virtual void skipped(const boost::filesystem::path& path, const std::string& reason) = 0;
};

// Told of each file as it is handed over (a status line, say): clear() just
// before, file_done() just after, with the file's size when it is a regular
// file.
class scan_progress_t {
public:
    virtual ~scan_progress_t() = default;
    virtual void clear() = 0;
    virtual void file_done(const boost::filesystem::path& path, std::uint64_t bytes) = 0;
};

// The walk (one thread) numbers each file by handing it to add_file in walk
// order; workers analyse files in any order; the feeding thread is also the
// only one that calls the sink, and hands each file over in its number's
// order. A failure at file k is met at k: everything before k is out,
// nothing after it, exactly as when one thread does it all.
class ordered_scan_t {
public:
    // jobs 1 (or 0) analyses each file on the feeding thread.
    ordered_scan_t(const analysis_context_t& context, scan_sink_t& sink, unsigned jobs, bool keep_going,
                   scan_progress_t* progress = nullptr, bool sha256 = false);
    // Workers stop after the file in hand; nothing they hold is handed over.
    ~ordered_scan_t();
    ordered_scan_t(const ordered_scan_t&) = delete;
    ordered_scan_t& operator=(const ordered_scan_t&) = delete;

    void add_file(walked_file_t file);
    // A failure of the walk itself at this point of the walk order: thrown
    // here (after every file before it) unless the scan keeps going.
    void add_failure(const boost::filesystem::path& path, std::exception_ptr error);
    // Hands over everything still in flight, in order.
    void finish();
    std::size_t skipped() const;

private:
    class implementation_t;
    std::unique_ptr<implementation_t> impl_;
};

// Hands every file the walk meets to the scan, and every failure of the
// walk at its place.
class scan_visitor_t : public walk_visitor_t {
public:
    explicit scan_visitor_t(ordered_scan_t& scan) : scan_(scan) {}
    void file(walked_file_t file) override;
    void failure(const boost::filesystem::path& path, std::exception_ptr error) override;

private:
    ordered_scan_t& scan_;
};

// Analyses every file under input (or input itself) with `jobs` workers and
// hands the results to the sink in walk order. Without keep_going the first
// failure is thrown after every file before it has reached the sink; an
// exception thrown by the sink ends the scan too.
void scan_files(const analysis_context_t& context, const boost::filesystem::path& input, unsigned jobs, bool keep_going,
                scan_sink_t& sink, bool sha256 = false);

// The walk alone, in the same order: each file's path, and under keep_going
// each failure of the walk itself at its place. Without keep_going a failure
// of the walk is thrown.
void walk_files(const boost::filesystem::path& input, bool keep_going,
                const std::function<void(const boost::filesystem::path&)>& on_file,
                const std::function<void(const boost::filesystem::path&, const std::string&)>& on_skipped);

// The message of a failure, as a run ends with it.
std::string what_of(const std::exception_ptr& error);

// The number of online processors, at least 1.
unsigned default_jobs();

}  // namespace core::analysis
