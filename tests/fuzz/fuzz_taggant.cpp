// libFuzzer entry point for the taggant locator, the CMS parse and the
// verification, on an image held in memory that outlives its reader. Any
// bytes: a taggant that cannot be located or parsed is none, and neither the
// search nor the verification throws. The verification that also takes the
// file's SHA-256 (reading the file whole) must give the same verdicts, and
// the digest of every byte. Set TAGGANT_ANCHOR and TAGGANT_ANCHOR_TSA to the
// anchors make_taggant_seeds wrote so that valid seeds verify end to end.

#include "core/crypto/openssl/trust_store.hpp"
#include "core/crypto/openssl/x509_store.hpp"
#include "core/iostreams/array_source.hpp"
#include "core/iostreams/device.hpp"
#include "core/pe/reader.hpp"
#include "core/taggant/locator.hpp"
#include "core/taggant/verification.hpp"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace {

using roots_t = std::vector<core::crypto::openssl::trust_store_t::der_t>;

roots_t trust_from_environment(const char* variable)
{
    const char* file = std::getenv(variable);
    if (file == nullptr || *file == '\0')
        return {};
    return {core::crypto::openssl::read_anchor_file(file)};
}

// The trust of every input, built before the first one.
std::optional<core::crypto::openssl::trust_store_t> trust;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    trust.emplace(trust_from_environment("TAGGANT_ANCHOR"), trust_from_environment("TAGGANT_ANCHOR_TSA"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    core::iostreams::array_source_t source(data, size);
    core::iostreams::callback_device_source_t device = core::iostreams::make_callback_device(source);
    // The image goes on alone: it must not need its reader any more.
    std::unique_ptr<core::pe::image_base_t> image;
    {
        core::pe::reader_t reader(device);
        if (!reader.parse())
            return 0;
        image = reader.take_image();
    }
    // Never throws for what the bytes hold.
    const std::optional<core::taggant::taggant_t> taggant = core::taggant::locate_taggant(*image);
    if (!taggant)
        return 0;
    // The container lies inside the file, past the stub.
    if (!taggant->cms || taggant->offset >= size || taggant->length > size - taggant->offset)
        std::abort();
    core::taggant::verification_record_t record;
    const bool valid = core::taggant::verify_taggant(*trust, *image, *taggant, record);
    // A valid taggant passed every check it carries.
    if (valid
        && !(record.full_hash && record.signers && record.timestamp.value_or(true) && record.hash_map.value_or(true)))
        std::abort();

    core::taggant::verification_record_t with_digest_record;
    std::optional<core::taggant::sha256_digest_t> digest;
    const bool with_digest = core::taggant::verify_taggant(*trust, *image, *taggant, with_digest_record, &digest);
    if (with_digest != valid || with_digest_record.full_hash != record.full_hash
        || with_digest_record.complete != record.complete)
        std::abort();
    if (digest) {
        unsigned char expected[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(data, size, expected, &length, EVP_sha256(), nullptr) != 1 || length != digest->size()
            || std::memcmp(expected, digest->data(), length) != 0)
            std::abort();
    }
    return 0;
}
