#include "core/taggant/verification.hpp"

#include "core/crypto/openssl/trust_store.hpp"
#include "core/crypto/openssl/x509.hpp"
#include "core/pe/image.hpp"
#include "core/taggant/format.hpp"
#include "core/taggant/hash.hpp"
#include "core/taggant/locator.hpp"
#include "core/taggant/taggant_cms.hpp"

#include <algorithm>
#include <ctime>
#include <new>
#include <stdexcept>
#include <vector>

namespace core::taggant {

namespace {

namespace ssl = core::crypto::openssl;
using core::iostreams::callback_device_source_t;

// True when no instant of `stamp` is earlier than the certificate's
// notBefore; false when that field cannot be read.
bool starts_at_or_after_not_before(const ssl::timestamp_interval_t& stamp, X509* certificate)
{
    const std::optional<std::time_t> not_before = ssl::not_before_time(certificate);
    return not_before && stamp.starts_at_or_after(*not_before);
}

// Revoked licences: a packer vendor (SPV) that learns that one of its
// customers' licences leaked revokes that User certificate, with a CRL of
// its own that the revocation set checks against the SPV's key; a root
// revokes an SPV.
//
// A revoked User, SPV or root makes the signers not valid, unless a valid
// time stamp proves the file was signed before the revocation. Judged per
// file, after the chain check, so no cached chain verdict carries it.
//
// A token covers the blob, not the signature: it proves that the blob
// existed at its time, not that it was signed then. Anyone can have a blob
// stamped and sign it years later with a key that leaks in between. Only a
// time at which the signing certificates already existed can stand for the
// signing, so a stamp older than the User's notBefore, or older than the
// revoked certificate's, does not outweigh the revocation.
//
// A token's time is an interval, genTime give or take its accuracy (RFC
// 3161 2.4.2), and any instant of it may be the true one: it outweighs a
// revocation only when all of it lies before the revocation and none of it
// before those notBefores.
void check_revocations(const ssl::trust_store_t& trust, const taggant_cms_t& cms, verification_record_t& record)
{
    const ssl::revocation_set_t* const revocations = trust.revocations();
    if (!revocations)
        return;
    record.revocations_checked = true;
    const ssl::signed_cms_t& signed_data = cms.signed_data();
    if (!record.signers || !signed_data.has_roles())
        return;
    X509* const user = signed_data.user_certificate().native_handle();
    X509* const spv = signed_data.spv_certificate().native_handle();
    X509* const root = trust.signer_root_of(spv);
    const std::optional<ssl::timestamp_interval_t> stamp =
        record.timestamp.value_or(false) ? cms.timestamp_interval() : std::nullopt;
    // Depth as in a chain check: the User is certificate 0, the SPV 1, the
    // root 2. A listed root is revoked as any other certificate is: what
    // chains to it stands only as a revoked SPV's certificates do. The root
    // is self-issued, its own issuer.
    const struct {
        chain_role_t role;
        X509* certificate;
        X509* issuer;
    } roles[] = {{chain_role_t::user, user, spv}, {chain_role_t::spv, spv, root}, {chain_role_t::root, root, root}};
    for (const auto& role : roles) {
        if (role.certificate == nullptr)
            continue;
        std::optional<ssl::revocation_t> found =
            revocations->find(role.certificate, role.issuer, &record.unverified_revocation_lists);
        if (!found)
            continue;
        const bool outweighed = stamp && found->time && stamp->ends_before(*found->time)
                                && starts_at_or_after_not_before(*stamp, user)
                                && starts_at_or_after_not_before(*stamp, role.certificate);
        if (outweighed) {
            if (!record.revoked_later)
                record.revoked_later = revoked_certificate_t{role.role, std::move(*found)};
            continue;
        }
        record.revoked = revoked_certificate_t{role.role, std::move(*found)};
        record.signers = false;
        record.error = ssl::make_x509_error(ssl::x509_certificate_revoked, static_cast<int>(role.role));
        // The first revoked certificate decides, as a chain check stops at
        // its first error.
        record.revoked_later.reset();
        return;
    }
}

}  // namespace

bool verify_taggant(const ssl::trust_store_t& trust, const core::pe::image_base_t& image, const taggant_t& taggant,
                    verification_record_t& record, std::optional<sha256_digest_t>* file_digest, read_checks_t* checks)
{
    try {
        // Keep the taggant alive for the whole verification.
        const std::shared_ptr<taggant_cms_t> cms = taggant.cms;
        if (!cms)
            return false;

        record.signers = cms->verify_signers(trust);
        record.error = cms->signed_data().last_error();

        const std::vector<unsigned char> content = cms->signed_data().content();
        const std::optional<format::blob_t> blob = format::parse_blob(content);
        if (!blob)
            return false;

        record.timestamp = cms->verify_timestamp(trust);
        record.timestamp_error = cms->timestamp_error();
        check_revocations(trust, *cms, record);

        callback_device_source_t device = image.device();
        record.hash_map = verify_hash_map(device, blob->hash_map_record, blob->bytes);
        if (checks) {
            // What the verdict rests on beyond the full-file hash: the
            // container, which that hash leaves out, and the hash-map ranges
            // with the digest they were found to have.
            checks->container_offset = taggant.offset;
            checks->container = taggant.bytes;
            if (record.hash_map.value_or(false)) {
                checks->hash_map = hash_map_ranges(blob->hash_map_record, blob->bytes)->ranges;
                checks->hash_map_digest.emplace();
                std::copy_n(blob->hash_map_record.data + format::hash_map_hash_field, sha256_size,
                            checks->hash_map_digest->begin());
            }
        }
        if (file_digest && checks)
            record.full_hash = verify_full_file_hash(device, file_layout(image), blob->full_file_hash_record,
                                                     taggant.offset, taggant.length, *file_digest, *checks);
        else if (file_digest)
            record.full_hash = verify_full_file_hash(device, file_layout(image), blob->full_file_hash_record,
                                                     taggant.offset, taggant.length, *file_digest);
        else
            record.full_hash = verify_full_file_hash(device, file_layout(image), blob->full_file_hash_record,
                                                     taggant.offset, taggant.length);

        record.complete = true;
        // An absent time stamp or hash map counts as passed.
        return record.signers && record.timestamp.value_or(true) && record.hash_map.value_or(true) && record.full_hash;
    } catch (const std::bad_alloc&) {
        // Memory exhaustion and broken invariants are faults of the run,
        // not of the file: no verdict may rest on them.
        throw;
    } catch (const std::logic_error&) {
        throw;
    } catch (...) {
        // Read failures, "bad offset" from a range, set-up failures of the
        // chain check: not verified. The record keeps what was filled before.
        return false;
    }
}

}  // namespace core::taggant
