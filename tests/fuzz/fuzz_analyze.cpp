// libFuzzer entry point for the whole per-file analysis as the program runs
// it: the input is analysed in memory (the same pipeline a file goes
// through, without the file), written into an XML report and printed with
// every output flag, both into streams that discard their bytes. Over bytes
// in memory the analysis has no reason to throw; any exception, crash, leak,
// hang or UB is a fault. Set TAGGANT_ANCHOR and TAGGANT_ANCHOR_TSA to the
// anchors make_taggant_seeds wrote so that valid seeds verify end to end.

#include "console/anchors.hpp"
#include "console/report.hpp"
#include "report/console_text.hpp"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>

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

// The name the outputs show for the input.
const boost::filesystem::path input_name("fuzz-input.exe");

// The context of every input, made before the first one.
std::optional<core::analysis::analysis_context_t> context;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    context = console::make_context(
        console::read_anchors(environment("TAGGANT_ANCHOR"), environment("TAGGANT_ANCHOR_TSA")), {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const core::analysis::file_report_t entry = core::analysis::analyze(*context, data, size);

    std::unique_ptr<console::xml_output_t> report = console::open_report("/dev/null");
    console::write_entry(*report, entry, input_name);
    console::close_report(report);

    discard_buffer_t discard;
    std::ostream out(&discard);
    constexpr std::uint32_t everything =
        report::output_basic | report::output_packer_info | report::output_timestamp | report::output_certificates;
    for (const std::uint32_t flags :
         {report::output_minimal, everything, everything | report::output_certificates_verbose})
        report::print_entry(out, entry, input_name, flags);
    report::print_warnings(out, entry, input_name);
    return 0;
}
