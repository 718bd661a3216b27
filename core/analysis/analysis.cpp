#include "core/analysis/analysis.hpp"

#include "core/analysis/certificate_views.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/public_key.hpp"
#include "core/crypto/openssl/trust_store.hpp"
#include "core/crypto/openssl/x509.hpp"
#include "core/crypto/openssl/x509_store.hpp"
#include "core/iostreams/array_source.hpp"
#include "core/iostreams/device.hpp"
#include "core/iostreams/file_source.hpp"
#include "core/pe/reader.hpp"
#include "core/taggant/hash.hpp"
#include "core/taggant/locator.hpp"
#include "core/taggant/packer.hpp"
#include "core/taggant/taggant_cms.hpp"
#include "core/taggant/verification.hpp"

namespace core::analysis {

namespace ssl = core::crypto::openssl;

namespace {

// The version field as stored (0 when absent, 2 for v3); -1 when it does not
// fit a 32-bit integer.
std::int32_t certificate_version(const ssl::x509_t& certificate)
{
    const long version = certificate.version();
    if (version < std::numeric_limits<std::int32_t>::min() || version > std::numeric_limits<std::int32_t>::max())
        return -1;
    return static_cast<std::int32_t>(version);
}

void fill_public_key(public_key_info_t& target, const ssl::public_key_t& public_key)
{
    const auto key = public_key.key();
    std::visit(
        [&](const auto& view) {
            using view_t = std::decay_t<decltype(view)>;
            if constexpr (std::is_same_v<view_t, ssl::rsa_t>) {
                target.kind = public_key_kind::rsa;
                target.exponent = to_hex_upper(view.exponent());
                target.modulus = to_hex_upper(view.modulus());
            } else if constexpr (std::is_same_v<view_t, ssl::dsa_t>) {
                target.kind = public_key_kind::dsa;
                target.prime = to_hex_upper(view.prime());
                target.subprime = to_hex_upper(view.subprime());
                target.generator = to_hex_upper(view.generator());
            } else {
                target.kind = public_key_kind::ec;
            }
            target.key = to_hex_upper(view.public_key());
        },
        key);
}

// The first check that failed, in the order they are shown. A record that
// did not run to its end says so rather than blaming a later check.
analysis_errc first_failure(const core::taggant::verification_record_t& record, std::size_t blob_size)
{
    if (!record.signers)
        return analysis_errc::signers_not_valid;
    if (blob_size < core::taggant::blob_minimum_size)
        return analysis_errc::blob_too_short;
    if (record.timestamp && !*record.timestamp)
        return analysis_errc::timestamp_not_valid;
    if (record.hash_map && !*record.hash_map)
        return analysis_errc::hash_map_mismatch;
    if (!record.complete)
        return analysis_errc::file_unreadable;
    if (!record.full_hash)
        return analysis_errc::full_hash_mismatch;
    return analysis_errc::verification_failed;
}

std::vector<byte_range_t> byte_ranges(const core::taggant::range_set_t& set)
{
    std::vector<byte_range_t> ranges;
    for (const auto& [start, end] : core::taggant::to_pairs(set))
        ranges.push_back({start, end - start});
    return ranges;
}

taggant_location_t taggant_location(const core::pe::image_base_t& image, const core::taggant::taggant_t& taggant,
                                    const std::vector<unsigned char>& blob)
{
    taggant_location_t location;
    location.stub_offset = image.entry_point_offset();
    location.container_offset = taggant.offset;
    location.container_length = taggant.length;
    const std::optional<std::uint64_t> overlay_start = image.overlay_start();
    location.in_overlay = overlay_start && taggant.offset >= *overlay_start;
    location.cms_offset = taggant.offset + core::taggant::format::header_size;
    location.cms_length = taggant.cms_length;
    const std::optional<core::taggant::format::blob_t> parsed = core::taggant::format::parse_blob(blob);
    if (!parsed)
        return location;
    const std::optional<core::taggant::full_file_plan_t> plan = core::taggant::full_file_hash_plan(
        core::taggant::file_layout(image), parsed->full_file_hash_record, taggant.offset, taggant.length);
    if (plan)
        location.full_file_hash_ranges = byte_ranges(core::taggant::covered_ranges(*plan));
    const std::optional<core::taggant::hash_map_ranges_t> map =
        core::taggant::hash_map_ranges(parsed->hash_map_record, parsed->bytes);
    if (map && map->well_formed)
        location.hash_map_ranges = byte_ranges(map->ranges);
    return location;
}

// The certificates of an anchor file found by listing a folder. Nobody chose
// that entry by name, so it must be a plain file: a FIFO named "zz.pem"
// would block the open (and so every program, library context and Python
// analyzer) for ever, a device would feed anything. It is opened without
// blocking and looked at through the descriptor, so that nothing can be
// swapped in between the check and the read. A file named explicitly
// (--anchor <(...)) may still be a pipe: that is read_anchor_certificates.
std::vector<ssl::trust_store_t::der_t> read_folder_anchor(const boost::filesystem::path& file)
{
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor == -1)
        throw std::runtime_error("Cannot read trust anchor \"" + file.string() + "\": " + std::strerror(errno));
    const struct closer_t {
        int descriptor;
        ~closer_t() { ::close(descriptor); }  // read-only: a failed close loses nothing
    } closer{descriptor};
    struct stat info {};
    if (::fstat(descriptor, &info) != 0)
        throw std::runtime_error("Cannot read trust anchor \"" + file.string() + "\": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        throw std::runtime_error("Trust anchor \"" + file.string() + "\" is not a regular file");
    return ssl::read_anchor_certificates(closer.descriptor, file);
}

// The roots of one role: `replacing` when given, else the built-in roots
// and `added` (none at all when both are empty: the store's default).
std::vector<ssl::trust_store_t::der_t> read_anchor_files(const std::vector<boost::filesystem::path>& replacing,
                                                         const std::vector<boost::filesystem::path>& added,
                                                         std::vector<ssl::trust_store_t::der_t> (*builtin)())
{
    std::vector<ssl::trust_store_t::der_t> roots;
    const auto add = [&roots](ssl::trust_store_t::der_t root) {
        // A root named twice (a repeated option, the built-in root also in a
        // folder) is one root; the store would refuse the second.
        if (std::find(roots.begin(), roots.end(), root) == roots.end())
            roots.push_back(std::move(root));
    };
    // Every failure names the file at fault; the run stops as an anchor failure.
    const auto read = [](const boost::filesystem::path& file, auto reader) {
        return with_run_error(core::run_error_kind::anchor, file.string(), [&] { return reader(file); });
    };
    for (const auto& file : replacing)
        for (auto& root : read(file, [](const boost::filesystem::path& f) { return ssl::read_anchor_certificates(f); }))
            add(std::move(root));
    if (!replacing.empty() || added.empty())
        return roots;
    for (auto& root : builtin())
        add(std::move(root));
    for (const auto& file : added)
        for (auto& root : read(file, read_folder_anchor))
            add(std::move(root));
    return roots;
}

// The analysis of one file, less its SHA-256; with `file_digest`, a
// taggant's full-file hash leaves the whole file's digest there, and
// `checks` what that read (or a later one) must find unchanged.
file_report_t analyze_device(const analysis_context_t& context, core::iostreams::callback_device_source_t& device,
                             std::optional<core::taggant::sha256_digest_t>* file_digest,
                             core::taggant::read_checks_t* checks);

// The bytes a verdict rests on were not those the digest read.
class changed_while_read_t : public std::runtime_error {
public:
    changed_while_read_t() : std::runtime_error("changed while it was read") {}
};

}  // namespace

void fill_certificate_info(certificate_info_t& filled, const ssl::x509_t& certificate)
{
    // Filled aside and moved in at the end: a failure leaves the caller's
    // record as it was, never half filled.
    certificate_info_t target;
    target.expired = certificate.expired();
    target.version = certificate_version(certificate);
    target.valid_from = certificate.not_before();
    target.valid_to = certificate.not_after();
    target.subject = make_valid_utf8(certificate.subject());
    target.issuer = make_valid_utf8(certificate.issuer());
    const auto serial = certificate.serial_number();
    target.serial_number = (serial.negative ? "-" : "") + to_hex_upper(serial.bytes);
    target.signature_algorithm = certificate.signature_algorithm();
    target.signature = to_hex_upper(certificate.signature());
    target.thumbprint_algorithm = certificate.thumbprint_algorithm();
    target.thumbprint = to_hex_upper(certificate.thumbprint());
    fill_public_key(target.public_key, certificate.public_key());
    const auto end = certificate.extensions_end();
    for (auto it = certificate.extensions_begin(); it != end; ++it) {
        // Each dereference refills a shared cache: copy at once.
        const ssl::extension_t& extension = *it;
        target.extensions.push_back(
            {extension.critical, make_valid_utf8(extension.name), make_valid_utf8(extension.value)});
    }
    filled = std::move(target);
}

trust_anchors_t read_trust_anchors(const analysis_options_t& options)
{
    return {read_anchor_files(options.signer_anchors, options.added_signer_anchors, ssl::builtin_signer_roots),
            read_anchor_files(options.tsa_anchors, options.added_tsa_anchors, ssl::builtin_tsa_roots)};
}

struct analysis_context_t::implementation_t {
    explicit implementation_t(ssl::trust_store_t trust_store) : trust(std::move(trust_store)) {}

    ssl::trust_store_t trust;
    certificate_views_t views;
};

analysis_context_t::analysis_context_t() : impl_(std::make_shared<implementation_t>(ssl::trust_store_t())) {}

analysis_context_t::analysis_context_t(const analysis_options_t& options)
    : analysis_context_t(read_trust_anchors(options), options.revocation_files)
{}

// The anchors were read already: what fails here is a revocation file (its
// message names it).
analysis_context_t::analysis_context_t(const trust_anchors_t& anchors,
                                       const std::vector<boost::filesystem::path>& revocation_files)
    : impl_(with_run_error(core::run_error_kind::revocation, {}, [&] {
          return std::make_shared<implementation_t>(
              ssl::trust_store_t(anchors.signer_roots, anchors.tsa_roots, revocation_files));
      }))
{}

analysis_context_t::analysis_context_t(std::shared_ptr<implementation_t> impl) : impl_(std::move(impl)) {}

analysis_context_t analysis_context_t::from_revocation_data(const trust_anchors_t& anchors,
                                                            const std::vector<ssl::revocation_data_t>& revocations)
{
    // The revocations were parsed already: only a root can be refused here.
    return analysis_context_t(with_run_error(core::run_error_kind::anchor, {}, [&] {
        return std::make_shared<implementation_t>(
            ssl::trust_store_t(anchors.signer_roots, anchors.tsa_roots, revocations));
    }));
}

const ssl::trust_store_t& analysis_context_t::trust() const { return impl_->trust; }

certificate_views_t& analysis_context_t::certificate_views() const { return impl_->views; }

namespace {

// The analysis of an open file. A SHA-256 printed beside a verdict must be
// the digest of the bytes the verdict was computed from: a writer that
// changed the file between the parse and the last read (a byte of the
// container, of a hash-map range) would otherwise get the verdict of one
// file beside the digest of another. A writer changes the modification and
// change times, so a file whose size or times moved while it was read is an
// error, never a record. A file that grew or shrank fails its reads already.
file_report_t analyze_file(const analysis_context_t& context, core::iostreams::file_source_t& source,
                           const boost::filesystem::path& shown, const file_options_t& options)
{
    const std::string changed = "changed while it was read: \"" + shown.string() + "\"";
    file_report_t entry;
    try {
        entry = analyze(context, core::iostreams::make_callback_device(source), options);
    } catch (const changed_while_read_t&) {
        throw std::runtime_error(changed);
    }
    // What the one read cannot compare (the headers, a file with no
    // taggant) shows in the file's size and times.
    if (options.sha256 && !source.unchanged())
        throw std::runtime_error(changed);
    return entry;
}

}  // namespace

file_report_t analyze(const analysis_context_t& context, const boost::filesystem::path& path,
                      const file_options_t& options)
{
    return with_run_error(core::run_error_kind::io, path.string(), [&] {
        core::iostreams::file_source_t source(path);
        return analyze_file(context, source, path, options);
    });
}

file_report_t analyze(const analysis_context_t& context, int directory, const boost::filesystem::path& name,
                      const boost::filesystem::path& display_path, const file_options_t& options)
{
    return with_run_error(core::run_error_kind::io, display_path.string(), [&] {
        core::iostreams::file_source_t source(directory, name, display_path);
        return analyze_file(context, source, display_path, options);
    });
}

file_report_t analyze(const analysis_context_t& context, const void* data, std::size_t size,
                      const file_options_t& options)
{
    // Bytes in memory cannot fail to read: whatever escapes is a fault of ours.
    return with_run_error(core::run_error_kind::internal, {}, [&] {
        core::iostreams::array_source_t source(data, size);
        return analyze(context, core::iostreams::make_callback_device(source), options);
    });
}

file_report_t analyze(const analysis_context_t& context, core::iostreams::callback_device_source_t device,
                      const file_options_t& options)
{
    std::optional<core::taggant::sha256_digest_t> digest;
    core::taggant::read_checks_t checks;
    file_report_t entry = analyze_device(context, device, options.sha256 ? &digest : nullptr, &checks);
    if (options.sha256) {
        // A taggant's full-file hash read the whole file and gave the digest
        // on the way; any other file is read whole now. A file that cannot
        // be read whole fails as a file that cannot be read, never with half
        // a record.
        if (!digest)
            digest = core::taggant::whole_file_digest(device, checks);
        if (!digest)
            throw std::runtime_error("SHA-256 of the file failed");
        // The read that gave the digest found the container or a hash-map
        // range otherwise than the verdict found them: the digest is not
        // that of the bytes the verdict came from.
        if (!checks.held)
            throw changed_while_read_t();
        entry.sha256 = to_hex_upper(std::vector<unsigned char>(digest->begin(), digest->end()));
    }
    return entry;
}

namespace {

file_report_t analyze_device(const analysis_context_t& context, core::iostreams::callback_device_source_t& device,
                             std::optional<core::taggant::sha256_digest_t>* file_digest,
                             core::taggant::read_checks_t* checks)
{
    file_report_t entry;
    entry.size = device.size();
    core::pe::reader_t reader(device);
    entry.valid_pe = reader.parse();
    core::pe::image_base_t* const image = reader.image();
    if (!entry.valid_pe || image == nullptr) {
        entry.verdict = verdict_t::invalid_pe;
        entry.reason_code = reader.error();
        entry.reason = entry.reason_code.message();
        return entry;
    }

    // A taggant that cannot be located or parsed is none: locate_taggant()
    // catches the standard exceptions of locating and parsing itself.
    std::error_code why;
    const std::optional<core::taggant::taggant_t> located = core::taggant::locate_taggant(*image, why);
    if (!located) {
        entry.verdict = verdict_t::no_taggant;
        entry.reason_code = why;
        entry.reason = why.message();
        return entry;
    }
    const std::shared_ptr<core::taggant::taggant_cms_t> taggant = located->cms;

    entry.has_taggant = true;
    auto& result = entry.taggant;
    core::taggant::verification_record_t record;
    result.valid = core::taggant::verify_taggant(context.trust(), *image, *located, record, file_digest, checks);
    entry.verdict = result.valid ? verdict_t::valid : verdict_t::invalid;
    result.signers_valid = record.signers;
    if (record.error.value() != 0) {
        result.validation_code = record.error;
        result.validation_error = record.error.message();
    }
    if (record.timestamp_error) {
        result.timestamp_code = record.timestamp_error;
        result.timestamp_error = record.timestamp_error.message();
    }
    result.revocations_checked = record.revocations_checked;
    const auto revocation_info = [](const core::taggant::revoked_certificate_t& revoked) {
        const char* const names[] = {"user", "spv", "root"};
        return revocation_info_t{names[static_cast<int>(revoked.role)],
                                 revoked.revocation.time ? std::optional<std::int64_t>(*revoked.revocation.time)
                                                         : std::nullopt,
                                 revoked.revocation.reason, revoked.revocation.source};
    };
    if (record.revoked)
        result.revoked = revocation_info(*record.revoked);
    if (record.revoked_later)
        result.revoked_later = revocation_info(*record.revoked_later);
    result.unverified_revocation_lists = record.unverified_revocation_lists;

    const std::vector<unsigned char> blob = taggant->signed_data().content();
    result.location = taggant_location(*image, *located, blob);
    if (!result.valid) {
        result.reason_code = first_failure(record, blob.size());
        result.reason = reason_text(result.reason_code, result.validation_error, result.timestamp_error);
    }
    if (blob.size() < core::taggant::blob_minimum_size
        || ssl::certificate_count(taggant->signed_data().certificates()) != 2)
        return entry;

    auto& packer = result.packer;
    const core::taggant::packer_fields_t fields = core::taggant::read_packer_fields(blob);
    packer.id = fields.id;
    packer.version_major = fields.version_major;
    packer.version_minor = fields.version_minor;
    packer.version_build = fields.version_build;
    packer.reserved = fields.reserved;

    result.full_hash_valid = record.full_hash;
    if (record.timestamp) {
        result.has_timestamp = true;
        result.timestamp_valid = *record.timestamp;
        result.timestamp = taggant->timestamp();
    }
    if (record.hash_map) {
        result.has_hash_map = true;
        result.hash_map_valid = *record.hash_map;
    }

    result.details_gathered = true;
    // The roles come from the key that signed, not from the certificates'
    // order; with several SignerInfos they are unknown and stay empty.
    if (!taggant->signed_data().has_roles())
        return entry;
    // The certificate set is not signed: anyone can plant a certificate whose
    // details cannot be read (a malformed time, a key of no known kind). That
    // ends the analysis of this file, not the run; what could not be read
    // stays empty, and the message goes back to the caller.
    try {
        const ssl::x509_t spv = taggant->signed_data().spv_certificate();
        context.certificate_views().fill(result.spv, spv);
        context.certificate_views().fill(result.user, taggant->signed_data().user_certificate());
        const auto common_names = spv.subject_common_names();
        if (!common_names.empty())
            packer.name = core::taggant::packer_name(common_names.front());
    } catch (const ssl::x509_exception& error) {
        entry.warnings.emplace_back(error.what());
    } catch (const ssl::public_key_exception& error) {
        entry.warnings.emplace_back(error.what());
    }
    return entry;
}

}  // namespace

}  // namespace core::analysis
