#include "core/crypto/openssl/certificate_cache.hpp"

#include <array>
#include <climits>
#include <cstring>
#include <memory>

#include <openssl/x509v3.h>

#include "core/crypto/openssl/bounded_cache.hpp"
#include "core/crypto/openssl/der.hpp"
#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/handles.hpp"

namespace core::crypto::openssl {
namespace {

// Distinct certificates per process: far more than a real feed carries, and
// a few MiB of parsed certificates at most.
constexpr std::size_t certificate_cache_capacity = 1024;

// A taggant carries two certificates and a time-stamp token a few; a SET
// longer than this goes the ordinary way.
constexpr std::size_t maximum_certificates = 16;

// id-signedData, 1.2.840.113549.1.7.2, as its DER encoding.
constexpr std::array<unsigned char, 11> signed_data_oid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                                           0xF7, 0x0D, 0x01, 0x07, 0x02};

using shared_x509_t = std::shared_ptr<X509>;

bounded_cache_t<shared_x509_t>& certificate_cache()
{
    static bounded_cache_t<shared_x509_t> cache(certificate_cache_capacity);
    return cache;
}

void append(std::vector<unsigned char>& out, const unsigned char* begin, const unsigned char* end)
{
    out.insert(out.end(), begin, end);
}

std::vector<unsigned char> wrap(unsigned char tag, const std::vector<unsigned char>& contents)
{
    std::vector<unsigned char> out;
    out.reserve(contents.size() + 6);
    append_der_header(out, tag, contents.size());
    append(out, contents.data(), contents.data() + contents.size());
    return out;
}

// A certificate decoded on its own from exactly its bytes, with its
// extensions looked at once here; null when either fails or when it must not
// be shared.
shared_x509_t decode_shareable_certificate(const unsigned char* der, std::size_t size)
{
    if (size > static_cast<std::size_t>(LONG_MAX))
        return nullptr;
    const unsigned char* p = der;
    shared_x509_t certificate(detail::x509_ptr(d2i_X509(nullptr, &p, static_cast<long>(size))));
    if (!certificate || p != der + size)
        return nullptr;
    // The library looks at the extensions on first use and reports a
    // certificate whose extensions do not decode on that use only. Such a
    // certificate is not shared, so that each file meets it fresh.
    const std::uint32_t flags = X509_get_extension_flags(certificate.get());
    if ((flags & (EXFLAG_INVALID | EXFLAG_NO_FINGERPRINT)) != 0)
        return nullptr;
    // A key without its domain parameters (DSA may inherit them from the
    // issuer, RFC 3279 2.3.2) is completed by the chain check from the chain
    // of the file at hand; shared, it would carry one file's parameters into
    // another file's check. A key that does not decode is not shared either.
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    if (key == nullptr || EVP_PKEY_missing_parameters(key) != 0)
        return nullptr;
    return certificate;
}

// The cached certificates for every element of the SET, in order; empty
// when any of them cannot be had.
std::vector<detail::x509_ptr> certificates_of(const stripped_signed_data_t& stripped)
{
    std::vector<detail::x509_ptr> out;
    out.reserve(stripped.certificates.size());
    for (const der_element_t& element : stripped.certificates) {
        detail::x509_ptr certificate =
            shared_certificate(element.begin, static_cast<std::size_t>(element.end() - element.begin));
        if (!certificate)
            return {};
        out.push_back(std::move(certificate));
    }
    return out;
}

// The stripped encoding decoded by `decode`, which must take all of it.
template <class Pointer, class Type>
Pointer decode_stripped(const stripped_signed_data_t& stripped, Type* (*decode)(Type**, const unsigned char**, long))
{
    const unsigned char* q = stripped.der.data();
    Pointer decoded(decode(nullptr, &q, static_cast<long>(stripped.der.size())));
    if (!decoded || q != stripped.der.data() + stripped.der.size())
        return nullptr;
    return decoded;
}

}  // namespace

// The ContentInfo and SignedData as der.hpp reads them, with every element
// inside its parent; the fields after the SET are copied as they are.
std::optional<stripped_signed_data_t> strip_certificates(const unsigned char* p, const unsigned char* end)
{
    const auto elements = read_content_info(p, end);
    if (!elements)
        return std::nullopt;
    const der_element_t& content_info = elements->content_info;
    const der_element_t& content_type = elements->content_type;
    const der_element_t& explicit_content = elements->explicit_content;
    const der_element_t& signed_data = elements->signed_data;
    if (content_type.end() - content_type.begin != std::ptrdiff_t(signed_data_oid.size())
        || std::memcmp(content_type.begin, signed_data_oid.data(), signed_data_oid.size()) != 0
        || explicit_content.end() != content_info.end() || signed_data.end() != explicit_content.end())
        return std::nullopt;

    const unsigned char* field = signed_data.contents;
    for (const unsigned char tag : signed_data_leading_fields) {
        const auto element = read_der_element(field, signed_data.end());
        if (!element || element->tag != tag)
            return std::nullopt;
        field = element->end();
    }
    const unsigned char* const before_set = field;
    const auto set = read_der_element(field, signed_data.end());
    if (!set || set->tag != 0xA0 || set->length == 0)
        return std::nullopt;

    stripped_signed_data_t stripped;
    for (const unsigned char* c = set->contents; c != set->end();) {
        const auto certificate = read_der_element(c, set->end());
        if (!certificate || certificate->tag != 0x30 || stripped.certificates.size() == maximum_certificates)
            return std::nullopt;
        stripped.certificates.push_back(*certificate);
        c = certificate->end();
    }

    std::vector<unsigned char> fields;
    fields.reserve(static_cast<std::size_t>(signed_data.end() - signed_data.contents));
    append(fields, signed_data.contents, before_set);
    append(fields, set->end(), signed_data.end());
    std::vector<unsigned char> inner = wrap(0xA0, wrap(0x30, fields));
    std::vector<unsigned char> outer(content_type.begin, content_type.end());
    append(outer, inner.data(), inner.data() + inner.size());
    stripped.der = wrap(0x30, outer);
    return stripped;
}

// RFC 3161 2.4.2:
//   TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken TimeStampToken OPTIONAL }
std::optional<stripped_signed_data_t> strip_token_certificates(const unsigned char* p, const unsigned char* end)
{
    const auto response = read_der_element(p, end);
    if (!response || response->tag != 0x30)
        return std::nullopt;
    const auto status = read_der_element(response->contents, response->end());
    if (!status || status->tag != 0x30)
        return std::nullopt;
    const auto token = read_der_element(status->end(), response->end());
    if (!token || token->end() != response->end())
        return std::nullopt;
    auto stripped = strip_certificates(token->begin, token->end());
    if (!stripped)
        return std::nullopt;
    std::vector<unsigned char> contents(status->begin, status->end());
    append(contents, stripped->der.data(), stripped->der.data() + stripped->der.size());
    stripped->der = wrap(0x30, contents);
    return stripped;
}

detail::x509_ptr shared_certificate(const unsigned char* der, std::size_t size)
{
    if (der == nullptr || size == 0)
        return nullptr;
    cache_key_builder_t builder;
    builder.add(der, size);
    const std::optional<cache_key_t> key = builder.finish();
    if (!key)
        return nullptr;
    shared_x509_t certificate;
    if (auto known = certificate_cache().find(*key)) {
        certificate = std::move(*known);
    } else {
        const error_mark_t mark;
        certificate = decode_shareable_certificate(der, size);
        // The key is the certificate's identity: the bytes decoded are
        // exactly one certificate. A certificate whose identity cannot be
        // remembered is not shared.
        if (!certificate || !remember_identity(certificate.get(), *key))
            return nullptr;
        certificate_cache().insert(*key, certificate);
    }
    if (X509_up_ref(certificate.get()) != 1)
        return nullptr;
    return detail::x509_ptr(certificate.get());
}

namespace {

// Decodes what `stripped` gives with `decode`, then hands each shared
// certificate to `add` (false: the object cannot take it). Null when the
// encoding is not what the decoder takes whole, or a certificate is refused.
template <class Pointer, class Type, class Add>
Pointer decode_with_shared_certificates(const std::optional<stripped_signed_data_t>& stripped,
                                        Type* (*decode)(Type**, const unsigned char**, long), Add&& add)
{
    if (!stripped)
        return nullptr;
    const std::vector<detail::x509_ptr> certificates = certificates_of(*stripped);
    if (certificates.empty())
        return nullptr;
    const error_mark_t mark;
    Pointer decoded = decode_stripped<Pointer>(*stripped, decode);
    if (!decoded)
        return nullptr;
    for (const detail::x509_ptr& certificate : certificates)
        if (!add(decoded.get(), certificate.get()))
            return nullptr;
    return decoded;
}

}  // namespace

detail::cms_ptr decode_cms_with_shared_certificates(const unsigned char* p, const unsigned char* end)
{
    // CMS_add1_cert refuses a certificate equal to one already added; such
    // a SET goes the ordinary way.
    return decode_with_shared_certificates<detail::cms_ptr>(
        strip_certificates(p, end), d2i_CMS_ContentInfo,
        [](CMS_ContentInfo* cms, X509* certificate) { return CMS_add1_cert(cms, certificate) == 1; });
}

detail::ts_resp_ptr decode_response_with_shared_certificates(const unsigned char* p, const unsigned char* end)
{
    return decode_with_shared_certificates<detail::ts_resp_ptr>(
        strip_token_certificates(p, end), d2i_TS_RESP, [](TS_RESP* response, X509* certificate) {
            PKCS7* token = TS_RESP_get_token(response);
            return token != nullptr && PKCS7_type_is_signed(token) && PKCS7_add_certificate(token, certificate) == 1;
        });
}

}  // namespace core::crypto::openssl
