#include "core/pe/taggant_verification.hpp"

#include "core/crypto/openssl/taggant_cms.hpp"
#include "core/pe/image.hpp"
#include "core/pe/taggant_hash.hpp"

#include <vector>

#include <openssl/x509_vfy.h>

#include "core/crypto/openssl/x509_store.hpp"

namespace core::pe {

namespace {

namespace ssl = core::crypto::openssl;

// A revoked User or SPV makes the signers not valid, unless a valid time
// stamp proves the file was signed strictly before the revocation. Judged
// per file, after the chain check, so no cached chain verdict carries it.
void check_revocations(const ssl::taggant_cms_t& cms, verification_record_t& record)
{
    const auto revocations = ssl::installed_revocations();
    if (!revocations)
        return;
    record.revocations_checked = true;
    if (!record.signers || !cms.has_roles())
        return;
    X509* const user = cms.user_certificate().native_handle();
    X509* const spv = cms.spv_certificate().native_handle();
    const std::optional<std::time_t> signed_at =
        record.timestamp.value_or(false) ? cms.timestamp_time() : std::nullopt;
    // Depth as in a chain check: the User is certificate 0, the SPV 1.
    const struct {
        bool spv;
        X509* certificate;
        X509* issuer;
    } roles[] = {{false, user, spv}, {true, spv, ssl::signers_root()}};
    for (const auto& role : roles) {
        std::optional<ssl::revocation_t> found = revocations->find(role.certificate, role.issuer);
        if (!found)
            continue;
        const bool outweighed = signed_at && found->time && *signed_at < *found->time;
        if (outweighed) {
            if (!record.revoked_later)
                record.revoked_later = revoked_certificate_t{role.spv, std::move(*found)};
            continue;
        }
        record.revoked = revoked_certificate_t{role.spv, std::move(*found)};
        record.signers = false;
        const int depth = role.spv ? 1 : 0;
        record.error = std::error_code((depth << 16) | X509_V_ERR_CERT_REVOKED, ssl::x509_category());
        // The first revoked certificate decides, as a chain check stops at
        // its first error.
        record.revoked_later.reset();
        return;
    }
}

}  // namespace

bool image_base_t::verify_taggant(verification_record_t& record) noexcept
{
    try {
        if (!taggant_ && !locate_taggant())
            return false;
        // Keep the taggant alive for the whole verification.
        const std::shared_ptr<core::crypto::openssl::taggant_cms_t> cms = taggant_;

        record.signers = cms->verify_signers();
        record.error = cms->last_error();

        const std::vector<unsigned char> content = cms->content();
        if (content.size() < blob_minimum_size)
            return false;

        record.timestamp = cms->verify_timestamp();
        check_revocations(*cms, record);

        const byte_view_t blob{content.data(), content.size()};
        record.hash_map =
            verify_hash_map(*this, byte_view_t{content.data() + hash_map_record_offset, hash_map_record_size}, blob);
        record.full_hash = verify_full_file_hash(
            *this, byte_view_t{content.data() + full_file_hash_record_offset, full_file_hash_record_size},
            taggant_offset_, taggant_length_);

        record.complete = true;
        // An absent time stamp or hash map counts as passed.
        return record.signers && record.timestamp.value_or(true) && record.hash_map.value_or(true) &&
               record.full_hash;
    } catch (...) {
        // Read failures, "bad offset" from a range, set-up failures of the
        // chain check, memory exhaustion: not verified. The record keeps
        // what was filled before.
        return false;
    }
}

}  // namespace core::pe
