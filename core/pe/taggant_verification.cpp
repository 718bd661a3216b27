#include "core/pe/taggant_verification.hpp"

#include "core/crypto/openssl/taggant_cms.hpp"
#include "core/pe/image.hpp"
#include "core/pe/taggant_hash.hpp"

#include <vector>

namespace core::pe {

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
