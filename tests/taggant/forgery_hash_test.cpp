// Forgeries of the full-file hash coverage, next to the legitimate layouts
// that must keep their verdict. Every file is laid out here the way a packer
// lays it out (a last section holding the entry-point stub, the container in
// the overlay or inside that section), signed by a signer written
// independently of the verifier, and then changed the way an attacker
// without a key would change it.

#include "core/pe/image.hpp"
#include "core/taggant/verification.hpp"
#include "oracle.hpp"
#include "taggant_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace taggant_test;
namespace tpe = test_support::pe;
using tpe::format_t;

constexpr std::uint32_t container_length = 0x2000;
constexpr std::uint64_t payload_size = 0x400;  // an installer's payload at the overlay start
constexpr std::uint64_t container_in_section = 0x100;
constexpr std::uint64_t jump_offset = 10;  // E9 rel32 after "EB 08 <T:u64>"

std::uint64_t get(const bytes_t& b, std::uint64_t at, unsigned width)
{
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v |= std::uint64_t{b.at(at + i)} << (8 * i);
    return v;
}

// ------------------------------------------------------------------ layout

// What a case changes in the layout: the builder (alignment, directory
// entries, SizeOfImage), the section that holds the stub, and the bytes once
// built (header tricks, a file cut short).
struct shape_t {
    std::function<void(tpe::pe_builder_t&)> configure;
    std::function<void(tpe::section_layout_t&)> stub_section;
    std::function<void(bytes_t&, const tpe::built_pe_t&)> patch;
    bool payload = true;  // overlay payload (in front of an overlay container)
    // Sections after the stub's, in table and file order.
    std::function<void(tpe::pe_builder_t&)> after_stub = nullptr;
};

// The stub's section comes right after .text.
constexpr std::size_t stub_index = 1;

struct laid_out_t {
    bytes_t bytes;
    tpe::built_pe_t pe;
    std::uint64_t container = 0;
    std::uint64_t stub = 0;  // file offset of the stub (start of the last section's raw data)
};

laid_out_t lay_out(format_t format, place_t place, const shape_t& shape)
{
    tpe::section_layout_t stub_section;
    stub_section.name = ".taggant";
    stub_section.data.assign(place == place_t::section ? container_in_section + container_length + 0x40 : 0x10, 0);
    if (shape.stub_section)
        shape.stub_section(stub_section);

    auto builder = [&](std::uint32_t entry) {
        tpe::pe_builder_t b(format);
        if (shape.configure)
            shape.configure(b);
        b.add_section(
            {".text", bytes_t(0x200, 0x90), std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0x60000020});
        b.add_section(stub_section);
        if (shape.after_stub)
            shape.after_stub(b);
        if (entry != 0)
            b.address_of_entry_point(entry);
        bytes_t overlay;
        if (shape.payload)
            overlay.assign(payload_size, 0x9A);
        if (place == place_t::overlay)
            overlay.resize(overlay.size() + container_length, 0);
        b.overlay(overlay);
        return b.build();
    };
    // Once to learn where the stub section goes, then with the entry point on it.
    const std::uint32_t stub_rva = builder(0).section_rva.at(stub_index);
    laid_out_t out;
    out.pe = builder(stub_rva);
    out.bytes = out.pe.bytes;
    out.stub = out.pe.section_raw.at(stub_index);
    out.container = place == place_t::section ? out.stub + container_in_section
                                              : out.pe.overlay + (shape.payload ? payload_size : 0);
    tpe::put_u16(out.bytes, out.stub, 0x08EB);
    tpe::put_u64(out.bytes, out.stub + 2, out.container);
    out.bytes.at(out.stub + jump_offset) = 0xE9;
    if (shape.patch)
        shape.patch(out.bytes, out.pe);
    return out;
}

// ------------------------------------------------------------------ signer

enum class end_t { not_stated, file_size, overlay_start, before_jump };
enum class holes_t {
    always,       // CheckSum and table + 32 left out whatever they are (the rule the forgeries of class 3 exploit)
    where_fields  // only where they are those fields
};

struct signer_t {
    end_t end = end_t::not_stated;
    holes_t holes = holes_t::where_fields;
};

// The model's overlay start, the one value the signer takes from the reader.
std::optional<std::uint64_t> overlay_start(const bytes_t& bytes)
{
    analysis_t analysis(bytes);
    return analysis.image().overlay_start();
}

// Signs what a packer signs: the digests over the file, by plain loops, then
// the blob in a CMS by the test PKI.
void sign(laid_out_t& file, const signer_t& signer)
{
    const bytes_t& b = file.bytes;
    const std::uint64_t size = b.size();
    const std::optional<std::uint64_t> overlay = overlay_start(b);
    std::uint64_t physical_end = 0;
    switch (signer.end) {
    case end_t::not_stated: break;
    case end_t::file_size: physical_end = size; break;
    case end_t::overlay_start: physical_end = overlay.value(); break;
    case end_t::before_jump: physical_end = file.stub + jump_offset; break;
    }
    const std::uint64_t hash_end = physical_end != 0 ? physical_end : size;

    const std::uint64_t pe = get(b, 60, 4), opt = pe + 24;
    const std::uint64_t size_of_optional_header = get(b, pe + 4 + 16, 2);
    const bool plus = get(b, opt, 2) == 0x20B;
    const std::uint64_t directory = opt + (plus ? 112 : 96);
    const std::uint64_t entries = get(b, opt + (plus ? 108 : 92), 4);
    const std::uint64_t checksum = opt + 64;
    std::vector<span_t> holes{{file.container, file.container + container_length}};
    if (signer.holes == holes_t::always || checksum + 4 <= opt + size_of_optional_header)
        holes.push_back({checksum, checksum + 4});
    if (signer.holes == holes_t::always || (entries >= 5 && directory + 40 <= opt + size_of_optional_header))
        holes.push_back({directory + 32, directory + 40});

    const std::string data(b.begin(), b.end());
    const std::string image = collect(data, 0, overlay ? *overlay : hash_end, holes);
    const std::string extended = overlay ? image + collect(data, *overlay, hash_end, holes) : image;
    const std::string record = full_hash_record(sha256(image), sha256(extended), physical_end);

    bytes_t blob(144, 0);
    put16(blob, 0, 144);
    put32(blob, 4, 7);
    std::copy(record.begin(), record.end(), blob.begin() + 16);
    seal(file.bytes, file.container, container_length, blob);
}

struct verdict_t {
    bool valid = false;
    core::taggant::verification_record_t record;
};

verdict_t verify(const bytes_t& bytes)
{
    analysis_t analysis(bytes);
    verdict_t v;
    v.valid = analysis.verify_taggant(v.record);
    return v;
}

// ------------------------------------------------------------------ shapes

const shape_t plain{};

// The last section's raw size rounded only to 0x200 while the header says
// FileAlignment 0x1000: the loader maps up to a page of what follows.
const shape_t real_file_alignment{[](tpe::pe_builder_t& b) { b.file_alignment(0x1000); },
                                  [](tpe::section_layout_t& s) {
                                      s.size_of_raw_data =
                                          static_cast<std::uint32_t>((s.data.size() + 0x1FF) & ~0x1FFu);
                                  },
                                  nullptr, true};

// The stub section's raw pointer (0xA00) off the header's FileAlignment
// (0x400), its raw size padded to 0x200 only: the model ends the section
// with 0x200 rounding, the loader rounds its size with 0x400.
const shape_t unaligned_pointer{[](tpe::pe_builder_t& b) { b.file_alignment(0x400); },
                                [](tpe::section_layout_t& s) {
                                    s.size_of_raw_data =
                                        static_cast<std::uint32_t>((s.data.size() + 0x1FF) & ~0x1FFu) | 0x200;
                                    s.pointer_to_raw_data = 0xA00;
                                },
                                nullptr, true};

// A last section whose raw pointer lies 0x100 off the 0x200 grid, with 0x200
// bytes of raw data: the model ends it (and starts the overlay) at the
// rounded-down pointer plus 0x200; a loader that reads from the pointer
// itself maps up to the next 0x200 boundary past pointer + 0x200.
const shape_t pointer_off_the_sector_grid{nullptr, nullptr, nullptr, true, [](tpe::pe_builder_t& b) {
                                              // The raw data so far ends on the grid: .text and the stub's section
                                              // are padded to FileAlignment, and the builder sizes them first.
                                              const tpe::built_pe_t so_far = tpe::pe_builder_t(b).build();
                                              tpe::section_layout_t s;
                                              s.name = ".data";
                                              s.data.assign(0x200, 0xD7);
                                              s.size_of_raw_data = 0x200;
                                              s.pointer_to_raw_data =
                                                  static_cast<std::uint32_t>(so_far.raw_end + 0x100);
                                              s.characteristics = 0xC0000040;
                                              b.add_section(s);
                                          }};

// The stub section's raw data cut by the end of the file (its raw size says
// more): the model counts all of it as overlay.
const shape_t unpadded_stub_section{
    nullptr, [](tpe::section_layout_t& s) { s.size_of_raw_data = static_cast<std::uint32_t>(s.data.size() + 0x100); },
    [](bytes_t& b, const tpe::built_pe_t& pe) {
        b.resize(pe.section_raw.back() + container_in_section + container_length + 0x40);
    },
    false};

// FileAlignment = SectionAlignment = 0x200 and SizeOfImage past the last
// section: the loader maps the file one to one up to SizeOfImage.
const shape_t low_alignment{
    [](tpe::pe_builder_t& b) { b.section_alignment(0x200).file_alignment(0x200).size_of_image(0x8000); }, nullptr,
    nullptr, true};

// Two data directory entries: the 8 bytes at table + 32 are the first
// section header's SizeOfRawData and PointerToRawData.
const shape_t two_directory_entries{[](tpe::pe_builder_t& b) { b.number_of_rva_and_sizes(2); }, nullptr, nullptr, true};

// SizeOfOptionalHeader 48: the section table starts inside the fixed part,
// and the CheckSum slot (optional header + 64) is the first section's
// SizeOfRawData. No data directory entries.
const shape_t checksum_outside_optional_header{
    [](tpe::pe_builder_t& b) { b.number_of_rva_and_sizes(0); }, nullptr,
    [](bytes_t& b, const tpe::built_pe_t& pe) {
        const bytes_t table(b.begin() + static_cast<std::ptrdiff_t>(pe.section_table),
                            b.begin() + static_cast<std::ptrdiff_t>(pe.section_table_end));
        std::fill(b.begin() + static_cast<std::ptrdiff_t>(pe.section_table),
                  b.begin() + static_cast<std::ptrdiff_t>(pe.section_table_end), 0);
        tpe::put_bytes(b, pe.optional_header + 48, table);
        tpe::put_u16(b, pe.coff_header + 16, 48);
    },
    true};

// ------------------------------------------------------------------ forgeries

struct change_t {
    const laid_out_t& file;
    std::optional<std::uint64_t> overlay;  // before the change
};

struct forgery_t {
    std::string name;
    shape_t shape;
    signer_t signer;
    bool original_valid;  // the unchanged file, under today's rules
    std::function<void(bytes_t&, const change_t&)> forge;
    std::vector<place_t> places{place_t::overlay, place_t::section};
};

struct forgery_case_t {
    std::string name;
    const forgery_t* forgery;
    format_t format;
    place_t place;
};

void PrintTo(const forgery_case_t& c, std::ostream* os) { *os << c.name; }

void flip(bytes_t& b, std::uint64_t at) { b.at(at) ^= 0x5A; }

// Points the security entry at [at, end of file).
void security_from(bytes_t& b, std::uint64_t at)
{
    const std::uint64_t pe = get(b, 60, 4), opt = pe + 24;
    const std::uint64_t directory = opt + (get(b, opt, 2) == 0x20B ? 112 : 96);
    tpe::put_u32(b, directory + 32, static_cast<std::uint32_t>(at));
    tpe::put_u32(b, directory + 36, static_cast<std::uint32_t>(b.size() - at));
}

const std::vector<forgery_t>& forgeries()
{
    static const std::vector<forgery_t> table{
        // Physical end 0; the security entry is pointed at [overlay start,
        // end of file), so the hash end falls on the overlay start and the
        // payload escapes the extended digest.
        {"security_entry_moved_onto_the_overlay",
         plain,
         {},
         true,
         [](bytes_t& b, const change_t& c) {
             flip(b, *c.overlay + 0x10);
             security_from(b, *c.overlay);
         }},
        // A stated physical end inside the image of a file without an
        // overlay leaves the stub's jump unhashed.
        {"physical_end_inside_the_image",
         shape_t{nullptr, nullptr, nullptr, false},
         {end_t::before_jump, holes_t::where_fields},
         false,
         [](bytes_t& b, const change_t& c) { flip(b, c.file.stub + jump_offset + 1); },
         {place_t::section}},
        // Table + 32 is the first section header's PointerToRawData: a
        // signer that left it out let it be changed.
        {"security_entry_slot_is_a_section_header",
         two_directory_entries,
         {end_t::not_stated, holes_t::always},
         false,
         [](bytes_t& b, const change_t& c) { flip(b, c.file.pe.data_directory + 32 + 4); }},
        {"checksum_slot_is_a_section_header",
         checksum_outside_optional_header,
         {end_t::not_stated, holes_t::always},
         false,
         [](bytes_t& b, const change_t& c) { tpe::put_u32(b, c.file.pe.optional_header + 64, 0x1F0); }},
        // The signer stated the hash end at the overlay start, while the
        // loader maps more: the mapped bytes past it are changed.
        {"loader_maps_past_the_overlay_start_real_file_alignment",
         real_file_alignment,
         {end_t::overlay_start, holes_t::where_fields},
         false,
         [](bytes_t& b, const change_t& c) { flip(b, *c.overlay + 0x10); }},
        {"loader_maps_past_the_overlay_start_unaligned_pointer",
         unaligned_pointer,
         {end_t::overlay_start, holes_t::where_fields},
         false,
         [](bytes_t& b, const change_t& c) { flip(b, *c.overlay + 0x10); }},
        {"loader_maps_past_the_overlay_start_pointer_off_the_sector_grid",
         pointer_off_the_sector_grid,
         {end_t::overlay_start, holes_t::where_fields},
         false,
         [](bytes_t& b, const change_t& c) { flip(b, *c.overlay + 0x10); }},
        {"loader_maps_past_the_overlay_start_low_alignment",
         low_alignment,
         {end_t::overlay_start, holes_t::where_fields},
         false,
         [](bytes_t& b, const change_t& c) { flip(b, *c.overlay + 0x10); }},
        // The entry section counts as overlay; its jump is re-pointed.
        {"unpadded_entry_section",
         unpadded_stub_section,
         {end_t::overlay_start, holes_t::where_fields},
         false,
         [](bytes_t& b, const change_t& c) { flip(b, c.file.stub + jump_offset + 1); },
         {place_t::section}},
        // Physical end 0, no overlay: bytes appended behind the last section
        // (FileAlignment 0x1000, raw size padded to 0x200 only) as
        // certificate data land in its mapped tail.
        {"certificate_data_in_the_mapped_tail",
         shape_t{real_file_alignment.configure, real_file_alignment.stub_section, nullptr, false},
         {},
         true,
         [](bytes_t& b, const change_t&) {
             const std::uint64_t end = b.size();
             b.resize(end + 0x100, 0xCC);
             security_from(b, end);
         },
         {place_t::section}},
    };
    return table;
}

std::vector<forgery_case_t> forgery_cases()
{
    std::vector<forgery_case_t> cases;
    for (const forgery_t& f : forgeries())
        for (const format_t format : {format_t::pe32, format_t::pe32plus})
            for (const place_t place : f.places)
                cases.push_back({f.name + (format == format_t::pe32 ? "_pe32" : "_pe32plus")
                                     + (place == place_t::overlay ? "_overlay" : "_in_section"),
                                 &f, format, place});
    return cases;
}

class forgery_hash_t : public ::testing::TestWithParam<forgery_case_t> {};

TEST_P(forgery_hash_t, is_caught_by_the_full_file_hash)
{
    const forgery_case_t& c = GetParam();
    laid_out_t file = lay_out(c.format, c.place, c.forgery->shape);
    sign(file, c.forgery->signer);

    const verdict_t original = verify(file.bytes);
    ASSERT_TRUE(original.record.signers);
    EXPECT_EQ(original.valid, c.forgery->original_valid);
    EXPECT_EQ(original.record.full_hash, c.forgery->original_valid);

    bytes_t forged = file.bytes;
    c.forgery->forge(forged, change_t{file, overlay_start(file.bytes)});
    ASSERT_NE(forged, file.bytes);
    const verdict_t v = verify(forged);
    EXPECT_TRUE(v.record.signers) << "the forgery must not touch the signature";
    EXPECT_FALSE(v.record.full_hash);
    EXPECT_FALSE(v.valid);
}

INSTANTIATE_TEST_SUITE_P(classes, forgery_hash_t, ::testing::ValuesIn(forgery_cases()),
                         [](const auto& test) { return test.param.name; });

// ------------------------------------------------------------------ legitimate layouts

struct legitimate_t {
    std::string name;
    shape_t shape;
    signer_t signer;
    std::function<void(bytes_t&)> after_signing;  // what others do to a signed file; may be empty
    std::vector<place_t> places{place_t::overlay, place_t::section};
};

struct legitimate_case_t {
    std::string name;
    const legitimate_t* layout;
    format_t format;
    place_t place;
};

void PrintTo(const legitimate_case_t& c, std::ostream* os) { *os << c.name; }

// An Authenticode-style certificate table appended after signing.
void append_certificate_table(bytes_t& b)
{
    const std::uint64_t end = b.size();
    b.resize(end + 0x208, 0x33);
    security_from(b, end);
}

const shape_t no_payload{nullptr, nullptr, nullptr, false};

const std::vector<legitimate_t>& legitimate_layouts()
{
    static const std::vector<legitimate_t> table{
        {"installer_payload_physical_end_0", plain, {}, nullptr},
        {"no_payload_physical_end_0", no_payload, {}, nullptr},
        {"physical_end_at_the_file_size", plain, {end_t::file_size, holes_t::where_fields}, nullptr},
        {"physical_end_at_the_overlay_start", plain, {end_t::overlay_start, holes_t::where_fields}, nullptr},
        {"certificate_table_appended", plain, {}, append_certificate_table},
        // Signed without an overlay: the appended table's entry puts the
        // hash end on the overlay start it creates.
        {"certificate_table_appended_without_payload", no_payload, {}, append_certificate_table},
        {"checksum_updated_after_signing",
         plain,
         {},
         [](bytes_t& b) { tpe::put_u32(b, get(b, 60, 4) + 88, 0x12345678); }},
        {"file_alignment_0x1000_padded",
         shape_t{[](tpe::pe_builder_t& b) { b.file_alignment(0x1000); }, nullptr, nullptr, true},
         {end_t::overlay_start, holes_t::where_fields},
         nullptr},
        {"file_alignment_0x1000_unpadded_physical_end_0", real_file_alignment, {}, nullptr},
        {"unaligned_pointer_physical_end_0", unaligned_pointer, {}, nullptr},
        {"low_alignment_physical_end_0", low_alignment, {}, nullptr},
        {"pointer_off_the_sector_grid_physical_end_0", pointer_off_the_sector_grid, {}, nullptr},
        {"pointer_off_the_sector_grid_physical_end_at_the_file_size",
         pointer_off_the_sector_grid,
         {end_t::file_size, holes_t::where_fields},
         nullptr},
        {"unpadded_entry_section_physical_end_0", unpadded_stub_section, {}, nullptr, {place_t::section}},
        // Fewer directory entries or a short optional header, signed by a
        // signer that hashes the slots that are not those fields.
        {"two_directory_entries", two_directory_entries, {}, nullptr},
        {"checksum_outside_optional_header", checksum_outside_optional_header, {}, nullptr},
    };
    return table;
}

std::vector<legitimate_case_t> legitimate_cases()
{
    std::vector<legitimate_case_t> cases;
    for (const legitimate_t& l : legitimate_layouts())
        for (const format_t format : {format_t::pe32, format_t::pe32plus})
            for (const place_t place : l.places)
                cases.push_back({l.name + (format == format_t::pe32 ? "_pe32" : "_pe32plus")
                                     + (place == place_t::overlay ? "_overlay" : "_in_section"),
                                 &l, format, place});
    return cases;
}

class legitimate_hash_t : public ::testing::TestWithParam<legitimate_case_t> {};

TEST_P(legitimate_hash_t, stays_valid)
{
    const legitimate_case_t& c = GetParam();
    laid_out_t file = lay_out(c.format, c.place, c.layout->shape);
    sign(file, c.layout->signer);
    if (c.layout->after_signing)
        c.layout->after_signing(file.bytes);
    const verdict_t v = verify(file.bytes);
    EXPECT_TRUE(v.valid);
    EXPECT_TRUE(v.record.full_hash);
    EXPECT_TRUE(v.record.signers);
    EXPECT_FALSE(v.record.timestamp.has_value());
    EXPECT_FALSE(v.record.hash_map.has_value());
}

INSTANTIATE_TEST_SUITE_P(layouts, legitimate_hash_t, ::testing::ValuesIn(legitimate_cases()),
                         [](const auto& test) { return test.param.name; });

// The optional checks do not change the full-file hash rules: time-stamped
// and hash-mapped files, each with a certificate table appended after
// signing, keep every verdict.
TEST(legitimate_hash_optional_checks, keep_their_verdicts)
{
    for (const bool timestamp : {false, true})
        for (const bool hash_map : {false, true})
            for (const place_t place : {place_t::overlay, place_t::section}) {
                SCOPED_TRACE(std::string(timestamp ? "timestamp " : "") + (hash_map ? "hash map " : "")
                             + (place == place_t::overlay ? "overlay" : "section"));
                taggant_recipe_t recipe;
                recipe.format = place == place_t::overlay ? format_t::pe32 : format_t::pe32plus;
                recipe.place = place;
                recipe.timestamp = timestamp;
                if (hash_map)
                    recipe.hash_map = {{0, 0x80}, {0x200, 0x10}};
                bytes_t bytes = make_taggant_file(recipe).bytes;
                append_certificate_table(bytes);
                const verdict_t v = verify(bytes);
                EXPECT_TRUE(v.valid);
                EXPECT_TRUE(v.record.full_hash);
                EXPECT_EQ(v.record.timestamp, timestamp ? std::optional<bool>(true) : std::nullopt);
                EXPECT_EQ(v.record.hash_map, hash_map ? std::optional<bool>(true) : std::nullopt);
            }
}

}  // namespace

namespace {

// Flips every byte of a small legitimate file, one at a time, outside the
// places left out on purpose (CheckSum, security entry) and the two footer
// bytes nobody examines: no flip may leave the verdict VALID. That includes
// every byte of the CMS, whose unsigned fields (version numbers, algorithm
// parameters, the encapsulated content type) the signer check pins down.
class byte_flip_t : public ::testing::TestWithParam<format_t> {};

TEST_P(byte_flip_t, no_single_byte_change_stays_valid)
{
    laid_out_t file = lay_out(GetParam(), place_t::section, no_payload);
    sign(file, {});
    ASSERT_TRUE(verify(file.bytes).valid);

    const std::uint64_t checksum = file.pe.checksum, entry = file.pe.data_directory + 32;
    const std::uint64_t unexamined = file.container + container_length - 6;
    std::vector<std::uint64_t> survivors;
    bytes_t bytes = file.bytes;
    for (std::uint64_t at = 0; at < bytes.size(); ++at) {
        if ((at >= checksum && at < checksum + 4) || (at >= entry && at < entry + 8)
            || (at >= unexamined && at < unexamined + 2))
            continue;
        bytes[at] ^= 0x01;
        bool valid = false;
        try {
            analysis_t analysis(bytes);
            core::taggant::verification_record_t record;
            valid = analysis.verify_taggant(record);
        } catch (const std::runtime_error&) {
            // No longer a valid PE image: not VALID either.
        }
        bytes[at] ^= 0x01;
        if (valid)
            survivors.push_back(at);
    }
    EXPECT_TRUE(survivors.empty()) << survivors.size() << " flips stay VALID, the first at offset " << std::hex
                                   << (survivors.empty() ? 0 : survivors.front());
}

INSTANTIATE_TEST_SUITE_P(formats, byte_flip_t, ::testing::Values(format_t::pe32, format_t::pe32plus),
                         [](const auto& test) {
                             return std::string(test.param == format_t::pe32 ? "pe32" : "pe32plus");
                         });

}  // namespace
