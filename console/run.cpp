#include "console/run.hpp"

#include <iostream>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>

#include "console/analysis.hpp"
#include "console/printer.hpp"

namespace console {

namespace fs = boost::filesystem;

namespace {

// Directories are remembered by (device, inode) so that a link cycle, or two
// links to one directory, never make the walk enter a directory twice.
class visited_directories_t {
public:
    // False when the directory was entered before. A directory that cannot be
    // identified is let through: listing it reports the real error.
    bool enter(const fs::path& directory)
    {
        struct stat info {};
        if (::stat(directory.c_str(), &info) != 0)
            return true;
        return seen_.emplace(info.st_dev, info.st_ino).second;
    }

private:
    std::set<std::pair<dev_t, ino_t>> seen_;
};

void walk(const fs::path& root, report_t* report, std::uint32_t flags, run_outputs_t* outputs)
{
    visited_directories_t visited;
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        const fs::path directory = std::move(stack.back());
        stack.pop_back();
        if (!visited.enter(directory))
            continue;
        boost::system::error_code error;
        fs::directory_iterator it(directory, error);
        if (error)
            throw std::runtime_error("Failed to open " + directory.string() + " ("
                                     + error.message() + ")");
        for (; it != fs::directory_iterator(); ++it) {
            const fs::path path = it->path();
            if (fs::is_directory(fs::status(path)))
                stack.push_back(path);
            else
                process_file(path, report, flags, outputs);
        }
    }
}

} // namespace

void process_file(const fs::path& path, report_t* report, std::uint32_t flags,
                  run_outputs_t* outputs)
{
    entry_t entry;
    analyze_file(entry, path);
    if (report)
        write_entry(*report, entry, path);
    if (flags != 0)
        print_entry(entry, path, flags);
    if (!entry.warnings.empty()) {
        // After the file's own lines when both streams share a terminal.
        std::cout.flush();
        print_warnings(std::cerr, entry, path);
    }
    if (outputs)
        outputs->emit(entry, path);
}

void run_analysis(const fs::path& input, const fs::path& report_path, std::uint32_t flags,
                  run_outputs_t* outputs)
{
    std::unique_ptr<report_t> report;
    if (!report_path.empty())
        report = open_report(report_path);
    if (fs::is_directory(fs::status(input)))
        walk(input, report.get(), flags, outputs);
    else
        process_file(input, report.get(), flags, outputs);
    close_report(report);
}

} // namespace console
