// libFuzzer entry point for the whole per-file analysis as the program runs
// it: the input is written to a temporary file, analysed, written into an XML
// report and printed with every output flag, both into streams that discard
// their bytes. The analysis may throw only where the program stops on it (a
// file that cannot be opened or read); any crash, leak, hang or UB is a
// fault. Set TAGGANT_ANCHOR and
// TAGGANT_ANCHOR_TSA to the anchors make_taggant_seeds wrote so that valid
// seeds verify end to end.

#include "console/analysis.hpp"
#include "console/anchors.hpp"
#include "console/options.hpp"
#include "console/printer.hpp"
#include "console/report.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Accepts and drops every byte, so that the printer formats all it would.
class discard_buffer_t : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::optional<std::string> environment(const char* variable)
{
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

// The file the analysis reads; removed at exit.
struct input_file_t {
    input_file_t()
    {
        const boost::filesystem::path directory = boost::filesystem::exists("/dev/shm")
                                                      ? boost::filesystem::path("/dev/shm")
                                                      : boost::filesystem::temp_directory_path();
        path = directory / boost::filesystem::unique_path("fuzz-analyze-%%%%%%%%%%%%.exe");
    }
    ~input_file_t() { ::unlink(path.c_str()); }

    void write(const std::uint8_t* data, std::size_t size) const
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::perror("fuzz_analyze: cannot write the input file");
            std::abort();
        }
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, data + done, size - done);
            if (n <= 0) {
                std::perror("fuzz_analyze: cannot write the input file");
                std::abort();
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }

    boost::filesystem::path path;
};

input_file_t* input = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    console::apply_anchors(environment("TAGGANT_ANCHOR"), environment("TAGGANT_ANCHOR_TSA"));
    static input_file_t file;
    input = &file;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    input->write(data, size);
    console::entry_t entry;
    try {
        console::analyze_file(entry, input->path);
    } catch (const std::exception&) {
        return 0;  // the program reports the error and stops
    }

    std::unique_ptr<console::report_t> report = console::open_report("/dev/null");
    console::write_entry(*report, entry, input->path);
    console::close_report(report);

    discard_buffer_t discard;
    std::ostream out(&discard);
    constexpr std::uint32_t everything = console::output_basic | console::output_packer_info
                                         | console::output_timestamp | console::output_certificates;
    for (const std::uint32_t flags :
         {console::output_minimal, everything, everything | console::output_certificates_verbose})
        console::print_entry(out, entry, input->path, flags);
    console::print_warnings(out, entry, input->path);
    return 0;
}
