#include "taggant_fixture.hpp"

#include "core/crypto/openssl/x509_store.hpp"
#include "oracle.hpp"
#include "tests/support/pki/pki.hpp"

#include <boost/filesystem/operations.hpp>

#include <mutex>
#include <stdexcept>
#include <string>

namespace taggant_test {

namespace tpe = test_support::pe;
namespace tpki = test_support::pki;

void put16(bytes_t& b, std::uint64_t at, std::uint16_t v) { tpe::put_u16(b, at, v); }
void put32(bytes_t& b, std::uint64_t at, std::uint32_t v) { tpe::put_u32(b, at, v); }
void put64(bytes_t& b, std::uint64_t at, std::uint64_t v) { tpe::put_u64(b, at, v); }

namespace {

std::string as_string(const bytes_t& b) { return std::string(b.begin(), b.end()); }

bytes_t as_bytes(const std::string& s) { return bytes_t(s.begin(), s.end()); }

bytes_t default_sign(const bytes_t& content) { return tpki::taggant_pki_t::instance().sign(content); }

// Offset of the container inside the section that holds it.
constexpr std::uint64_t container_in_section = 0x100;

tpe::built_pe_t build_pe(const taggant_recipe_t& recipe, std::uint64_t container, std::uint32_t length)
{
    bytes_t stub{0xEB, 0x08, 0, 0, 0, 0, 0, 0, 0, 0};
    put64(stub, 2, container);
    tpe::pe_builder_t builder(recipe.format);
    if (recipe.place == place_t::section) {
        builder.add_section({".text", bytes_t(container_in_section + length + 0x40, 0xCC), std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, 0x60000020});
    }
    builder.entry_point_code(stub);
    bytes_t overlay;
    if (recipe.place == place_t::overlay)
        overlay.assign(length, 0);
    overlay.insert(overlay.end(), recipe.trailing.begin(), recipe.trailing.end());
    builder.overlay(overlay);
    return builder.build();
}

// The blob: fixed part, hash-map table, extra bytes. Digests over `file`
// as the signer sees it (taggant bytes are not hashed by the full-file hash).
bytes_t make_blob(const taggant_recipe_t& recipe, const tpe::built_pe_t& pe, const bytes_t& file,
                  std::uint64_t container, std::uint32_t length)
{
    const std::string data = as_string(file);
    const std::uint64_t size = file.size();
    const std::optional<std::uint64_t> overlay =
        pe.raw_end < size ? std::optional<std::uint64_t>(pe.raw_end) : std::nullopt;
    const std::uint64_t hash_end = recipe.physical_end != 0 ? recipe.physical_end : size;
    const span_t taggant{container, container + length};
    const std::string image = collect(data, 0, overlay ? *overlay : hash_end,
                                      {{pe.checksum, pe.checksum + 4},
                                       {pe.data_directory + 32, pe.data_directory + 40},
                                       taggant});
    std::string extended = image;
    if (overlay)
        extended += collect(data, *overlay, hash_end, {taggant});
    const std::string record = full_hash_record(sha256(image), sha256(extended), recipe.physical_end);

    const std::size_t table = 144;
    std::string blob(table + 16 * recipe.hash_map.size() + recipe.extra_blob_bytes, '\0');
    put16(blob, 0, static_cast<std::uint16_t>(blob.size()));
    put32(blob, 4, 0x00C0FFEE);
    put16(blob, 8, 1);
    put16(blob, 10, 2);
    put16(blob, 12, 3);
    blob.replace(16, 84, record);
    if (!recipe.hash_map.empty()) {
        std::vector<bool> covered(size, false);
        for (std::size_t i = 0; i < recipe.hash_map.size(); ++i) {
            const auto [offset, count] = recipe.hash_map[i];
            taggant_test::put64(blob, table + 16 * i, offset);
            taggant_test::put64(blob, table + 16 * i + 8, count);
            for (std::uint64_t at = offset; at < offset + count && at < size; ++at)
                covered[at] = true;
        }
        std::string hashed;
        for (std::uint64_t at = 0; at < size; ++at)
            if (covered[at])
                hashed.push_back(data[at]);
        taggant_test::put16(blob, 100, 42);
        taggant_test::put16(blob, 102, 2);
        taggant_test::put16(blob, 104, 1);
        blob.replace(106, 32, sha256(hashed));
        taggant_test::put16(blob, 138, static_cast<std::uint16_t>(recipe.hash_map.size()));
        taggant_test::put16(blob, 140, static_cast<std::uint16_t>(table));
    }
    return as_bytes(blob);
}

std::uint64_t container_offset(const taggant_recipe_t& recipe, const tpe::built_pe_t& pe)
{
    return recipe.place == place_t::section ? pe.section_raw.at(0) + container_in_section : pe.overlay;
}

taggant_file_t build(const taggant_recipe_t& recipe, std::uint32_t length)
{
    // The layout does not depend on the stub's value: build once to learn
    // where the container goes, then again with the stub pointing there.
    const std::uint64_t container = container_offset(recipe, build_pe(recipe, 0, length));
    taggant_file_t file;
    file.pe = build_pe(recipe, container, length);
    file.bytes = file.pe.bytes;
    file.container = container;
    file.length = length;

    const bytes_t blob = make_blob(recipe, file.pe, file.bytes, container, length);
    file.content = blob;
    if (recipe.timestamp) {
        const bytes_t response = tpki::taggant_pki_t::instance().timestamp(blob);
        file.content.insert(file.content.end(), response.begin(), response.end());
    }
    const bytes_t cms = (recipe.sign ? recipe.sign : default_sign)(file.content);
    file.cms_length = static_cast<std::uint32_t>(cms.size());
    const bytes_t c = make_container(cms, length);
    std::copy(c.begin(), c.end(), file.bytes.begin() + static_cast<std::ptrdiff_t>(container));
    return file;
}

}  // namespace

bytes_t make_container(const bytes_t& cms, std::uint32_t length)
{
    if (cms.size() + 20 > length)
        throw std::runtime_error("CMS too large for the container");
    bytes_t c(length, 0);
    put32(c, 0, 0x47474154);  // "TAGG"
    put32(c, 4, length);
    put32(c, 8, static_cast<std::uint32_t>(cms.size()));
    put16(c, 12, 1);
    std::copy(cms.begin(), cms.end(), c.begin() + 14);
    put32(c, length - 4, 0x53544E41);  // "ANTS"
    return c;
}

void seal(bytes_t& file, std::uint64_t container, std::uint32_t length, const bytes_t& content)
{
    if (container > file.size() || length > file.size() - container)
        throw std::runtime_error("the container does not fit the file");
    const bytes_t c = make_container(default_sign(content), length);
    std::copy(c.begin(), c.end(), file.begin() + static_cast<std::ptrdiff_t>(container));
}

taggant_file_t make_taggant_file(const taggant_recipe_t& recipe)
{
    if (!recipe.padding)
        return build(recipe, 0x2000);
    // The CMS length does not depend on the digests: learn it, then size the
    // container around it.
    const taggant_file_t probe = build(recipe, 0xFFFF);
    return build(recipe, probe.cms_length + 20 + *recipe.padding);
}

std::size_t extra_bytes_for_cms_size(std::size_t cms_size)
{
    std::size_t extra = cms_size > 3000 ? cms_size - 3000 : 0;
    for (int i = 0; i < 16; ++i) {
        const std::size_t size = default_sign(bytes_t(144 + extra, 0)).size();
        if (size == cms_size)
            return extra;
        extra = extra + cms_size - size;  // wraps back when too large, fine for size_t arithmetic
    }
    throw std::runtime_error("no content size gives that CMS size");
}

void trust_test_roots()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const auto directory =
            boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("taggant-tests-%%%%%%%%");
        const tpki::taggant_pki_t& pki = tpki::taggant_pki_t::instance();
        pki.write_anchors(directory);
        core::crypto::openssl::set_taggant_anchor(directory / "root.pem");
        core::crypto::openssl::set_timestamp_anchor(directory / "tsa-root.pem");
        boost::filesystem::remove_all(directory);
    });
}

analysis_t::analysis_t(const bytes_t& bytes)
    : source_(std::make_unique<memory_source_t>(bytes)),
      device_(core::iostreams::make_callback_device(*source_)),
      reader_(std::make_unique<core::pe::reader_t>(device_))
{
    trust_test_roots();
    if (!reader_->parse() || reader_->image() == nullptr)
        throw std::runtime_error("fixture is not a valid PE image");
}

core::pe::image_base_t& analysis_t::image() { return *reader_->image(); }

}  // namespace taggant_test
