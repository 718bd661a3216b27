#include "console/progress.hpp"

#include <cstdio>
#include <iostream>

#include <sys/ioctl.h>
#include <unistd.h>

#include "report/console_text.hpp"

namespace console {

namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(200);

unsigned terminal_width()
{
    struct winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20)
        return size.ws_col;
    return 80;
}

std::string human_bytes(std::uint64_t bytes)
{
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof *units) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

// The last `room` bytes of text behind "...", never starting inside a UTF-8
// sequence.
std::string tail(const std::string& text, std::size_t room)
{
    if (text.size() <= room)
        return text;
    if (room <= 3)
        return std::string(room, '.');
    std::size_t from = text.size() - (room - 3);
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
        ++from;
    return "..." + text.substr(from);
}

}  // namespace

progress_t::progress_t(std::ostream& out, unsigned width, std::chrono::steady_clock::duration delay)
    : out_(out),
      width_(width != 0 ? width : terminal_width()),
      start_(std::chrono::steady_clock::now()),
      next_draw_(start_ + delay)
{}

progress_t::~progress_t() { clear(); }

void progress_t::clear()
{
    if (!shown_)
        return;
    out_ << "\r\x1b[K" << std::flush;
    shown_ = false;
    // Put back after the next file, not a redraw interval later.
    redraw_ = true;
}

void progress_t::file_done(const boost::filesystem::path& path, std::uint64_t bytes)
{
    ++files_;
    bytes_ += bytes;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_draw_ && !redraw_)
        return;
    redraw_ = false;
    next_draw_ = now + redraw_interval;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // Lines already written to standard output go first, so that the
    // status line ends up below them on a shared terminal.
    std::cout.flush();
    out_ << "\r\x1b[K" << format(files_, seconds, bytes_, path, width_) << std::flush;
    shown_ = true;
}

std::string progress_t::format(std::uint64_t files, double seconds, std::uint64_t bytes,
                               const boost::filesystem::path& path, unsigned width)
{
    char figures[128];
    const double rate = seconds > 0 ? static_cast<double>(files) / seconds : 0.0;
    std::snprintf(figures, sizeof figures,
                  "%llu files, %.0f files/s, %s read: ", static_cast<unsigned long long>(files), rate,
                  human_bytes(bytes).c_str());
    std::string line = figures;
    // One column is left free: writing the last one wraps on some terminals.
    const std::size_t room = width > line.size() + 1 ? width - line.size() - 1 : 0;
    // A line feed in a name would break the one line apart.
    std::string shown = report::console_safe(path.string());
    for (std::size_t at = 0; (at = shown.find('\n', at)) != std::string::npos; at += 4)
        shown.replace(at, 1, "\\x0a");
    line += tail(shown, room);
    return line;
}

}  // namespace console
