#pragma once
// A status line on a terminal for long runs: files done, files per second,
// bytes read, and the file last done.

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include <boost/filesystem/path.hpp>

#include "core/analysis/scan.hpp"

namespace console {

class progress_t : public core::analysis::scan_progress_t {
public:
    // out must be a terminal; the caller checks. width: the terminal's
    // columns, 0 asks the terminal on standard error.
    explicit progress_t(std::ostream& out, unsigned width = 0,
                        std::chrono::steady_clock::duration delay = std::chrono::seconds(1));
    ~progress_t() override;

    progress_t(const progress_t&) = delete;
    progress_t& operator=(const progress_t&) = delete;

    // Erases the status line when one is shown. Called before every other
    // output line, and at the end.
    void clear() override;

    // Counts a file; redraws the line a few times a second once the run has
    // taken longer than the delay.
    void file_done(const boost::filesystem::path& path, std::uint64_t bytes) override;

    // The line for these figures, shortened to width columns (no newline).
    static std::string format(std::uint64_t files, double seconds, std::uint64_t bytes,
                              const boost::filesystem::path& path, unsigned width);

private:
    std::ostream& out_;
    unsigned width_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point next_draw_;
    std::uint64_t files_ = 0;
    std::uint64_t bytes_ = 0;
    bool shown_ = false;
    bool redraw_ = false;  // cleared for other output while shown
};

}  // namespace console
