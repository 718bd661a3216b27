#include "core/crypto/openssl/cms.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include "core/crypto/openssl/bio.hpp"
#include "core/crypto/openssl/certificate_cache.hpp"
#include "core/crypto/openssl/chain_cache.hpp"
#include "core/crypto/openssl/der.hpp"
#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/signed_data_fields.hpp"
#include "core/crypto/openssl/trust_store.hpp"
#include "core/crypto/openssl/x509_store.hpp"
#include "core/iostreams/container_sink.hpp"

namespace core::crypto::openssl {
namespace {

using detail::signed_data_fields_t;
using detail::without_parameters;

// RFC 5652 11.1: with signed attributes present, the content-type attribute
// must be there, once, with one value, equal to eContentType. CMS_verify
// checks the first three but not the equality, and eContentType itself is
// not signed.
bool content_type_matches(CMS_ContentInfo* cms, CMS_SignerInfo* info)
{
    if (CMS_signed_get_attr_count(info) < 0)
        return true;
    const auto* signed_type = static_cast<const ASN1_OBJECT*>(
        CMS_signed_get0_data_by_OBJ(info, OBJ_nid2obj(NID_pkcs9_contentType), -3, V_ASN1_OBJECT));
    const ASN1_OBJECT* content_type = CMS_get0_eContentType(cms);
    return signed_type != nullptr && content_type != nullptr && OBJ_cmp(signed_type, content_type) == 0;
}

// A keyUsage extension without digitalSignature forbids the key to sign
// (RFC 5280 4.2.1.3). X509_get_key_usage gives all bits when the extension
// is absent and none when the extensions cannot be decoded.
bool may_sign(X509* certificate) { return (X509_get_key_usage(certificate) & KU_DIGITAL_SIGNATURE) != 0; }

// Reads count bytes, fewer only at the end of the source.
std::size_t read_some(const signed_cms_t::read_callable_t& read, unsigned char* out, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const std::int64_t got = read(reinterpret_cast<char*>(out + done), static_cast<std::int64_t>(count - done));
        if (got <= 0 || static_cast<std::uint64_t>(got) > count - done)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// A CMS of this size or larger is left to the library's own reader.
constexpr std::size_t maximum_cached_cms_size = std::size_t{1} << 24;

// Reads one DER element with a definite length: the header, then exactly
// the length it states (the library's BIO decoder reads no more for it).
// False when the element has another form, is too large or the source ends
// early; bytes then holds everything read.
bool read_one_element(const signed_cms_t::read_callable_t& read, std::vector<unsigned char>& bytes)
{
    bytes.resize(2);
    bytes.resize(read_some(read, bytes.data(), 2));
    if (bytes.size() != 2 || (bytes[0] & 0x1F) == 0x1F)
        return false;
    std::size_t length = bytes[1];
    if (length & 0x80) {
        const std::size_t octets = length & 0x7F;
        if (octets == 0 || octets > 3)
            return false;
        bytes.resize(2 + octets);
        bytes.resize(2 + read_some(read, bytes.data() + 2, octets));
        if (bytes.size() != 2 + octets)
            return false;
        length = 0;
        for (std::size_t i = 0; i < octets; ++i)
            length = (length << 8) | bytes[2 + i];
    }
    const std::size_t header = bytes.size();
    if (length > maximum_cached_cms_size)
        return false;
    bytes.resize(header + length);
    bytes.resize(header + read_some(read, bytes.data() + header, length));
    return bytes.size() == header + length;
}

}  // namespace

struct signed_cms_t::implementation_t {
    // Released in reverse order: certificates, content, CMS.
    detail::cms_ptr cms;
    std::vector<unsigned char> content;
    detail::x509_stack_ptr certificates;
    std::error_code last_error{0, crypto_category()};
    // Position of the User certificate in certificates (the SPV is the
    // other one); unset when the roles cannot be told.
    std::optional<int> user_position;
};

signed_cms_t::signed_cms_t(const read_callable_t& read) : impl_(std::make_shared<implementation_t>())
{
    // The usual encoding goes through the certificate cache; the bytes read
    // for it are replayed to the library's decoder when it does not apply.
    std::vector<unsigned char> prefix;
    try {
        if (read_one_element(read, prefix))
            impl_->cms = decode_cms_with_shared_certificates(prefix.data(), prefix.data() + prefix.size());
    } catch (...) {
        ERR_clear_error();
        throw;
    }
    if (impl_->cms)
        return;
    std::size_t replayed = 0;
    const read_callable_t replay = [&prefix, &replayed, &read](char* buffer, std::int64_t count) -> std::int64_t {
        if (replayed == prefix.size())
            return read(buffer, count);
        const std::size_t size =
            std::min(prefix.size() - replayed, static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
        std::memcpy(buffer, prefix.data() + replayed, size);
        replayed += size;
        return static_cast<std::int64_t>(size);
    };
    bio_source_t source(replay);
    impl_->cms.reset(d2i_CMS_bio(source.bio(), nullptr));
    if (!impl_->cms) {
        ERR_clear_error();
        source.rethrow_if_failed();
        throw cms_exception("Invalid CMS data.");
    }
}

bool signed_cms_t::verify_signature()
{
    auto& impl = *impl_;
    impl.content.clear();
    iostreams::container_sink<std::vector<unsigned char>> content_sink(impl.content);
    bio_sink_t sink([&content_sink](const char* data, std::int64_t count) { return content_sink.write(data, count); });

    // The code taken on failure must describe this call, not a failure an
    // earlier file left in the thread's error queue.
    ERR_clear_error();
    // CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY: signatures and content digest
    // only; verify_signers() checks the chains against the signers' roots alone.
    constexpr unsigned int flags = CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY;
    static_assert(flags == 0xA0);
    const int verified = CMS_verify(impl.cms.get(), nullptr, nullptr, nullptr, sink.bio(), flags);
    sink.rethrow_if_failed();
    if (verified != 1) {
        impl.last_error = make_crypto_error();
        ERR_clear_error();
        return false;
    }
    return true;
}

bool signed_cms_t::verify_signers(const trust_store_t& trust)
{
    auto& impl = *impl_;
    impl.certificates.reset(CMS_get1_certs(impl.cms.get()));
    if (!impl.certificates) {
        impl.last_error = make_crypto_error();
        ERR_clear_error();
        return false;
    }
    STACK_OF(X509)* const certificates = impl.certificates.get();

    // The certificate SET is not signed, so its order says nothing: the User
    // is the certificate whose key verified the one SignerInfo (CMS_verify
    // found it among the carried certificates), and the SPV the other one.
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(impl.cms.get());
    CMS_SignerInfo* const info = sk_CMS_SignerInfo_num(infos) == 1 ? sk_CMS_SignerInfo_value(infos, 0) : nullptr;
    X509* signer = nullptr;
    if (info != nullptr)
        CMS_SignerInfo_get0_algs(info, nullptr, &signer, nullptr, nullptr);
    if (signer != nullptr && sk_X509_num(certificates) == 2)
        for (int i = 0; i < 2 && !impl.user_position; ++i)
            if (X509_cmp(sk_X509_value(certificates, i), signer) == 0)
                impl.user_position = i;

    // Neither the signature nor the hashes cover what the SignedData carries
    // beside the one SignerInfo's signed parts. In a container mapped into a
    // section those bytes would be the attacker's, so none may be there.
    const auto refuse = [&impl](cms_errc reason) {
        impl.last_error = make_cms_error(reason);
        return false;
    };
    if (info == nullptr)
        return refuse(cms_errc::several_signer_infos);
    if (CMS_unsigned_get_attr_count(info) >= 0)
        return refuse(cms_errc::unsigned_attributes);
    const signed_data_fields_t fields(impl.cms.get());
    if (fields.carries_revocation_data())
        return refuse(cms_errc::revocation_data);
    X509_ALGOR* digest = nullptr;
    X509_ALGOR* signature = nullptr;
    CMS_SignerInfo_get0_algs(info, nullptr, nullptr, &digest, &signature);
    if (!without_parameters(digest) || !without_parameters(signature))
        return refuse(cms_errc::algorithm_parameters);
    const ASN1_OBJECT* digest_oid = nullptr;
    X509_ALGOR_get0(&digest_oid, nullptr, nullptr, digest);
    if (!fields.digest_algorithms_are(digest_oid))
        return refuse(cms_errc::digest_algorithms);
    if (!fields.certificates_are_plain())
        return refuse(cms_errc::other_certificate_formats);
    if (!content_type_matches(impl.cms.get(), info))
        return refuse(cms_errc::content_type_mismatch);
    // RFC 5652 5.3: without signed attributes the content type is id-data.
    // Nothing else covers it, and an object identifier can be long.
    if (CMS_signed_get_attr_count(info) < 0 && OBJ_obj2nid(CMS_get0_eContentType(impl.cms.get())) != NID_pkcs7_data)
        return refuse(cms_errc::content_type_not_data);
    if (!fields.versions_as_required(OBJ_obj2nid(CMS_get0_eContentType(impl.cms.get())) == NID_pkcs7_data))
        return refuse(cms_errc::version_numbers);

    if (sk_X509_num(certificates) != 2 || !impl.user_position)
        return false;
    X509* const user = sk_X509_value(certificates, *impl.user_position);
    X509* const spv = sk_X509_value(certificates, 1 - *impl.user_position);
    if (!verify_chain_cached(trust, user, spv, certificates, impl.last_error))
        return false;
    if (!may_sign(user))
        return refuse(cms_errc::user_key_usage);
    return true;
}

const std::vector<unsigned char>& signed_cms_t::content() const { return impl_->content; }

STACK_OF(X509) * signed_cms_t::certificates() const { return impl_->certificates.get(); }

std::error_code signed_cms_t::last_error() const { return impl_->last_error; }

bool signed_cms_t::has_roles() const { return impl_->user_position.has_value(); }

x509_t signed_cms_t::user_certificate() const
{
    if (!impl_->user_position)
        throw std::logic_error("signed_cms_t: the User certificate is not known");
    return x509_t(sk_X509_value(impl_->certificates.get(), *impl_->user_position));
}

x509_t signed_cms_t::spv_certificate() const
{
    if (!impl_->user_position)
        throw std::logic_error("signed_cms_t: the SPV certificate is not known");
    return x509_t(sk_X509_value(impl_->certificates.get(), 1 - *impl_->user_position));
}

std::size_t signed_cms_t::encoded_size() const
{
    const int size = i2d_CMS_ContentInfo(impl_->cms.get(), nullptr);
    ERR_clear_error();
    return size > 0 ? static_cast<std::size_t>(size) : 0;
}

CMS_ContentInfo* signed_cms_t::native_handle() const { return impl_->cms.get(); }

}  // namespace core::crypto::openssl
