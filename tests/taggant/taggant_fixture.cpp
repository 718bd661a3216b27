/*
 * Turns a recipe into a PE file with a signed taggant, and parses such files from memory. The
 * image is laid out with filler where the container belongs, its digests go into a blob, the blob
 * is signed together with any time-stamp response, and the container replaces the filler last.
 * That order holds because the signature covers the digests while the full-file digests leave the
 * container out. Roots and the default trust are built on first use and shared, whereas an
 * analysis_t keeps its own image and found taggant.
 */
#include "taggant_fixture.hpp"

#include "core/crypto/openssl/x509_store.hpp"
#include "core/taggant/format.hpp"
#include "core/taggant/taggant_cms.hpp"
#include "oracle.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pki/pki.hpp"

#include <boost/filesystem/operations.hpp>

#include <mutex>
#include <stdexcept>
#include <string>

namespace taggant_test {

namespace tpe = test_support::pe;
namespace tpki = test_support::pki;
namespace format = core::taggant::format;

void put16(bytes_t& b, std::uint64_t at, std::uint16_t v) { tpe::put_u16(b, at, v); }
void put32(bytes_t& b, std::uint64_t at, std::uint32_t v) { tpe::put_u32(b, at, v); }
void put64(bytes_t& b, std::uint64_t at, std::uint64_t v) { tpe::put_u64(b, at, v); }

namespace {

std::string as_string(const bytes_t& b) { return std::string(b.begin(), b.end()); }

bytes_t default_sign(const bytes_t& content) { return tpki::taggant_pki_t::instance().sign(content); }

// Offset of the container inside the section that holds it.
constexpr std::uint64_t container_in_section = 0x100;

// Reserves `length` bytes for the container: 0xCC inside the section, zeros in the overlay. For
// length 0x2000 the section data is 0x100 + 0x2000 + 0x40 = 0x2140 bytes, so 0x40 bytes of filler
// stay behind the container.
tpe::built_pe_t build_pe(const taggant_recipe_t& recipe, std::uint64_t container, std::uint32_t length)
{
    const auto encoded = format::encode_stub(container);
    const bytes_t stub(encoded.begin(), encoded.end());
    tpe::pe_builder_t builder(recipe.format);
    if (recipe.place == place_t::section) {
        builder.add_section({".text", bytes_t(container_in_section + length + 0x40, 0xCC), std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, 0x60000020});
    }
    builder.entry_point_code(stub);
    bytes_t overlay;
    if (recipe.place == place_t::overlay)
        overlay.assign(length, 0);
    // Added for either place: with the container in a section, these bytes are the whole overlay.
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
    // Besides the container, the ranges left out are the 4-byte CheckSum and data directory entry
    // 4 (4 * 8 = 32, 8 bytes long), the certificate table.
    const std::string image =
        collect(data, 0, overlay ? *overlay : hash_end,
                {{pe.checksum, pe.checksum + 4}, {pe.data_directory + 32, pe.data_directory + 40}, taggant});
    // The second digest continues the first over the overlay. Without an overlay both digests are
    // equal, and a nonzero physical_end then cuts the image itself short.
    std::string extended = image;
    if (overlay)
        extended += collect(data, *overlay, hash_end, {taggant});
    const std::string record = full_hash_record(sha256(image), sha256(extended), recipe.physical_end);

    const std::size_t table = format::blob_minimum_size;
    const auto append = [](bytes_t& out, const auto& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
    // Computed ahead of the contents because the packer fields at the front carry it. That field
    // has 16 bits, so a recipe must keep the blob below 65536 bytes; a time-stamp response is not
    // counted.
    const std::size_t blob_size =
        table + format::hash_map_entry_size * recipe.hash_map.size() + recipe.extra_blob_bytes;
    format::packer_fields_t packer;
    // signer_file_test.cpp expects this id in its reports.
    packer.id = 0x00C0FFEE;
    packer.version_major = 1;
    packer.version_minor = 2;
    packer.version_build = 3;
    bytes_t blob;
    append(blob, format::encode_packer_fields(static_cast<std::uint16_t>(blob_size), packer));
    blob.insert(blob.end(), record.begin(), record.end());
    format::sha256_bytes_t hash_map_digest{};
    if (!recipe.hash_map.empty()) {
        // Marking bytes first makes overlapping entries count once, in file order: (0, 4) and (2,
        // 4) hash bytes 0 to 5. Bytes past the end of the file are ignored. The container still
        // holds filler here, so an entry reaching into it would not match the finished file.
        std::vector<bool> covered(size, false);
        for (const auto& [offset, count] : recipe.hash_map)
            for (std::uint64_t at = offset; at < offset + count && at < size; ++at)
                covered[at] = true;
        std::string hashed;
        for (std::uint64_t at = 0; at < size; ++at)
            if (covered[at])
                hashed.push_back(data[at]);
        const std::string digest = sha256(hashed);
        std::copy(digest.begin(), digest.end(), hash_map_digest.begin());
    }
    append(blob, format::encode_hash_map_record(hash_map_digest, static_cast<std::uint16_t>(recipe.hash_map.size()),
                                                static_cast<std::uint16_t>(table)));
    // Pads the fixed part up to the offset just recorded for the table; the second resize below
    // adds the extra blob bytes as zeros.
    blob.resize(table, 0);
    for (const auto& [offset, count] : recipe.hash_map)
        append(blob, format::encode_hash_map_entry(offset, count));
    blob.resize(blob_size, 0);
    return blob;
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
        // The token covers the blob alone, while the CMS signs blob and token together.
        const bytes_t response = tpki::taggant_pki_t::instance().timestamp(blob);
        file.content.insert(file.content.end(), response.begin(), response.end());
    }
    const bytes_t cms = (recipe.sign ? recipe.sign : default_sign)(file.content);
    file.cms_length = static_cast<std::uint32_t>(cms.size());
    const bytes_t c = make_container(cms, length);
    // The container is exactly `length` bytes, so it replaces the filler without moving anything
    // behind it.
    std::copy(c.begin(), c.end(), file.bytes.begin() + static_cast<std::ptrdiff_t>(container));
    return file;
}

}  // namespace

bytes_t make_container(const bytes_t& cms, std::uint32_t length)
{
    if (cms.size() + format::framing_size > length)
        throw std::runtime_error("CMS too large for the container");
    return format::encode_container(cms, length);
}

void seal(bytes_t& file, std::uint64_t container, std::uint32_t length, const bytes_t& content)
{
    // Comparing in two steps avoids an overflow in container + length: for a 100-byte file and
    // container 90, a length of 20 exceeds the 10 bytes left and throws.
    if (container > file.size() || length > file.size() - container)
        throw std::runtime_error("the container does not fit the file");
    const bytes_t c = make_container(default_sign(content), length);
    std::copy(c.begin(), c.end(), file.begin() + static_cast<std::ptrdiff_t>(container));
}

taggant_file_t make_taggant_file(const taggant_recipe_t& recipe)
{
    // Padding of 0 differs from unset: it puts the footer directly behind the CMS.
    if (!recipe.padding)
        return build(recipe, 0x2000);
    // The CMS length does not depend on the digests: learn it, then size the
    // container around it.
    const taggant_file_t probe = build(recipe, 0xFFFF);
    // 20 is the 14 bytes ahead of the CMS plus the 6-byte footer: N = 3000 with padding 8 gives L
    // = 3028. A custom `sign` runs twice here and must return the same length both times, or the
    // padding comes out wrong.
    return build(recipe, probe.cms_length + 20 + *recipe.padding);
}

std::size_t extra_bytes_for_cms_size(std::size_t cms_size)
{
    // Signs zeros, then corrects the guess by the miss: for a target of 5000 it starts at 2000,
    // and a CMS of 5010 bytes lowers that to 1990. One correction may not do, since DER length
    // fields themselves grow with the content. The 144 base bytes are not part of the result.
    std::size_t extra = cms_size > 3000 ? cms_size - 3000 : 0;
    for (int i = 0; i < 16; ++i) {
        const std::size_t size = default_sign(bytes_t(144 + extra, 0)).size();
        if (size == cms_size)
            return extra;
        extra = extra + cms_size - size;  // wraps back when too large, fine for size_t arithmetic
    }
    throw std::runtime_error("no content size gives that CMS size");
}

const test_roots_t& test_roots()
{
    static const test_roots_t roots = [] {
        const test_support::temp_directory_t directory("taggant-tests");
        const tpki::taggant_pki_t& pki = tpki::taggant_pki_t::instance();
        pki.write_anchors(directory.path());
        // The anchors are held in memory by value, so nothing returned depends on the temporary
        // directory.
        return test_roots_t{{core::crypto::openssl::read_anchor_file(directory / "root.pem")},
                            {core::crypto::openssl::read_anchor_file(directory / "tsa-root.pem")}};
    }();
    return roots;
}

const core::crypto::openssl::trust_store_t& test_trust()
{
    static const core::crypto::openssl::trust_store_t trust(test_roots().signers, test_roots().tsa);
    return trust;
}

core::crypto::openssl::trust_store_t
test_trust(std::shared_ptr<const core::crypto::openssl::revocation_set_t> revocations)
{
    // A new store for each call, owned by the caller, so the revocations of one test never reach
    // the shared trust.
    return core::crypto::openssl::trust_store_t(test_roots().signers, test_roots().tsa, std::move(revocations));
}

// Relies on the members' declaration order: the device is made from source_ and the reader from
// device_. The check at the end is what lets image() dereference without testing for null.
analysis_t::analysis_t(const bytes_t& bytes)
    : source_(std::make_unique<memory_source_t>(bytes)),
      device_(core::iostreams::make_callback_device(*source_)),
      reader_(std::make_unique<core::pe::reader_t>(device_))
{
    if (!reader_->parse() || reader_->image() == nullptr)
        throw std::runtime_error("fixture is not a valid PE image");
}

core::pe::image_base_t& analysis_t::image() { return *reader_->image(); }

std::shared_ptr<core::taggant::taggant_cms_t> analysis_t::taggant()
{
    // Only a find is kept: after a search without result, the next call looks again.
    if (!taggant_)
        taggant_ = core::taggant::locate_taggant(image(), taggant_error_);
    return taggant_ ? taggant_->cms : nullptr;
}

bool analysis_t::locate_taggant()
{
    // Searches anew even when a taggant is already held, and replaces it. If the read throws, the
    // one held before stays.
    taggant_ = core::taggant::read_taggant(image(), taggant_error_);
    return taggant_.has_value();
}

bool analysis_t::verify_taggant(core::taggant::verification_record_t& record) noexcept
{
    return verify_taggant(test_trust(), record);
}

bool analysis_t::verify_taggant(const core::crypto::openssl::trust_store_t& trust,
                                core::taggant::verification_record_t& record) noexcept
{
    // Locating may throw on a read failure, which would end the process in a noexcept function.
    // Either failure returns false with `record` untouched. A taggant found earlier is used again
    // without a new search.
    try {
        if (!taggant_ && !locate_taggant())
            return false;
    } catch (...) {
        return false;
    }
    return core::taggant::verify_taggant(trust, image(), *taggant_, record);
}

}  // namespace taggant_test
