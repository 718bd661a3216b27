// Taggant files read from disk come through the file source's blocks: the
// entry-point stub, the container (header, padding, footer, then the CMS a
// few bytes at a time) and the hashed ranges each land on pages of their
// own. Whatever the layout, the file must give the verdicts that the same
// bytes give from memory, for few read calls.

#include "core/iostreams/device.hpp"
#include "core/iostreams/file_source.hpp"
#include "core/pe/image.hpp"
#include "core/pe/reader.hpp"
#include "core/taggant/locator.hpp"
#include "core/taggant/verification.hpp"
#include "taggant_fixture.hpp"
#include "tests/support/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>

namespace {

using namespace taggant_test;
namespace tpe = test_support::pe;

// The verdicts of one analysis, as text, so that two analyses compare in one
// assertion that shows where they differ.
std::string analyse(core::iostreams::callback_device_source_t device)
{
    core::pe::reader_t reader(device);
    std::ostringstream out;
    if (!reader.parse()) {
        out << "not a PE image: " << reader.error().message();
        return out.str();
    }
    core::pe::image_base_t& image = *reader.image();
    std::error_code why;
    const std::optional<core::taggant::taggant_t> taggant = core::taggant::locate_taggant(image, why);
    if (!taggant) {
        out << "no taggant: " << why.message();
        return out.str();
    }
    core::taggant::verification_record_t record;
    const bool valid = core::taggant::verify_taggant(test_trust(), image, *taggant, record);
    out << "taggant at " << taggant->offset << " length " << taggant->length << " valid " << valid << " signers "
        << record.signers << " full hash " << record.full_hash << " time stamp "
        << (record.timestamp ? std::to_string(*record.timestamp) : "none") << " hash map "
        << (record.hash_map ? std::to_string(*record.hash_map) : "none") << " complete " << record.complete << " error "
        << record.error.value();
    return out.str();
}

std::string analyse_memory(const bytes_t& bytes)
{
    memory_source_t source(bytes);
    return analyse(core::iostreams::make_callback_device(source));
}

std::string analyse_file(const boost::filesystem::path& path)
{
    core::iostreams::file_source_t source(path);
    return analyse(core::iostreams::make_callback_device(source));
}

void write(const boost::filesystem::path& path, const bytes_t& bytes)
{
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

struct file_case_t {
    const char* name;
    std::function<taggant_recipe_t()> recipe;
    std::function<void(taggant_file_t&)> change;  // may be empty
    const char* verdict;                          // how the analysis starts
};

std::ostream& operator<<(std::ostream& out, const file_case_t& c) { return out << c.name; }

const file_case_t file_cases[] = {
    {"container_in_the_overlay", [] { return taggant_recipe_t{}; }, nullptr, "taggant at"},
    {"large_padding_and_data_after_the_container",
     [] {
         taggant_recipe_t r;
         r.padding = 0x5000;
         r.trailing = bytes_t(100 * 1024, 0x7E);
         return r;
     },
     nullptr, "taggant at"},
    {"container_inside_a_section",
     [] {
         taggant_recipe_t r;
         r.place = place_t::section;
         return r;
     },
     nullptr, "taggant at"},
    {"pe32plus_with_time_stamp_and_hash_map",
     [] {
         taggant_recipe_t r;
         r.format = tpe::format_t::pe32plus;
         r.timestamp = true;
         r.hash_map = {{0, 0x400}, {0x1000, 0x300}};
         return r;
     },
     nullptr, "taggant at"},
    {"hashed_byte_changed_after_the_first_page",
     [] {
         taggant_recipe_t r;
         r.trailing = bytes_t(20 * 1024, 0x11);
         return r;
     },
     [](taggant_file_t& f) { f.bytes[f.bytes.size() - 5000] ^= 1; }, "taggant at"},
    {"container_cut_in_its_padding", [] { return taggant_recipe_t{}; },
     [](taggant_file_t& f) { f.bytes.resize(f.padding() + 10); }, "no taggant"},
    {"container_cut_in_its_cms", [] { return taggant_recipe_t{}; },
     [](taggant_file_t& f) { f.bytes.resize(f.cms() + 1000); }, "no taggant"},
};

class file_reads_test : public ::testing::TestWithParam<file_case_t> {
protected:
    const test_support::temp_directory_t scratch_{"taggant-file-reads"};
};

TEST_P(file_reads_test, file_gives_the_verdicts_of_memory_for_few_reads)
{
    taggant_file_t file = make_taggant_file(GetParam().recipe());
    if (GetParam().change)
        GetParam().change(file);
    const std::string memory = analyse_memory(file.bytes);
    ASSERT_EQ(memory.rfind(GetParam().verdict, 0), 0u) << memory;

    const boost::filesystem::path path = scratch_ / "file.exe";
    write(path, file.bytes);
    const test_support::read_accounting_t before = test_support::thread_read_accounting();
    EXPECT_EQ(analyse_file(path), memory);
    const test_support::read_accounting_t after = test_support::thread_read_accounting();
    // A page or two for the headers and the stub, blocks growing through the
    // container, the hash in large reads, and the accounting file's own two
    // calls; a read call per field or per CMS chunk would be dozens.
    if (before.calls != 0) {
        EXPECT_LE(after.calls - before.calls, 8u);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, file_reads_test, ::testing::ValuesIn(file_cases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
