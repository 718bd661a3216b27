// Small shared pieces of the taggant writer: byte strings, little-endian
// field access with bounds checks, the tool's error type, and RAII owners for
// the OpenSSL handles it uses.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace taggant_sign {

using bytes_t = std::vector<unsigned char>;

// Every refusal and every failure of the tool is one of these; main() prints
// the message and exits with 1.
class sign_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bounds-checked little-endian access. The writer only touches offsets it has
// validated, so a failed check here is an internal fault, not a user error.
inline void check_span(const bytes_t& data, std::uint64_t offset, std::uint64_t width)
{
    if (offset > data.size() || width > data.size() - offset)
        throw sign_error("internal error: access past the end of the image");
}

template <class T>
T get_le(const bytes_t& data, std::uint64_t offset)
{
    check_span(data, offset, sizeof(T));
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<std::uint64_t>(data[offset + i]) << (8 * i);
    return static_cast<T>(value);
}

template <class T>
void put_le(bytes_t& data, std::uint64_t offset, T value)
{
    check_span(data, offset, sizeof(T));
    const auto wide = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        data[offset + i] = static_cast<unsigned char>(wide >> (8 * i));
}

template <class T>
void append_le(bytes_t& data, T value)
{
    data.resize(data.size() + sizeof(T));
    put_le<T>(data, data.size() - sizeof(T), value);
}

// The whole file; throws sign_error naming it when it cannot be read.
bytes_t read_file(const std::string& path);

// Text of the newest entry of OpenSSL's error queue, for messages.
std::string openssl_reason();

namespace ossl {
struct bio_free { void operator()(BIO* p) const noexcept { BIO_free(p); } };
struct x509_free { void operator()(X509* p) const noexcept { X509_free(p); } };
struct pkey_free { void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); } };
struct cms_free { void operator()(CMS_ContentInfo* p) const noexcept { CMS_ContentInfo_free(p); } };
struct ts_req_free { void operator()(TS_REQ* p) const noexcept { TS_REQ_free(p); } };
struct ts_resp_free { void operator()(TS_RESP* p) const noexcept { TS_RESP_free(p); } };
struct ts_resp_ctx_free { void operator()(TS_RESP_CTX* p) const noexcept { TS_RESP_CTX_free(p); } };
struct ts_imprint_free { void operator()(TS_MSG_IMPRINT* p) const noexcept { TS_MSG_IMPRINT_free(p); } };
struct algor_free { void operator()(X509_ALGOR* p) const noexcept { X509_ALGOR_free(p); } };
struct asn1_object_free { void operator()(ASN1_OBJECT* p) const noexcept { ASN1_OBJECT_free(p); } };
struct asn1_integer_free { void operator()(ASN1_INTEGER* p) const noexcept { ASN1_INTEGER_free(p); } };
// sk_X509_pop_free is a macro; this wrapper gives it an address.
struct x509_stack_free {
    void operator()(STACK_OF(X509)* p) const noexcept { sk_X509_pop_free(p, X509_free); }
};
struct x509_stack_shallow_free {
    void operator()(STACK_OF(X509)* p) const noexcept { sk_X509_free(p); }
};

using bio_ptr = std::unique_ptr<BIO, bio_free>;
using x509_ptr = std::unique_ptr<X509, x509_free>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using cms_ptr = std::unique_ptr<CMS_ContentInfo, cms_free>;
using ts_req_ptr = std::unique_ptr<TS_REQ, ts_req_free>;
using ts_resp_ptr = std::unique_ptr<TS_RESP, ts_resp_free>;
using ts_resp_ctx_ptr = std::unique_ptr<TS_RESP_CTX, ts_resp_ctx_free>;
using ts_imprint_ptr = std::unique_ptr<TS_MSG_IMPRINT, ts_imprint_free>;
using algor_ptr = std::unique_ptr<X509_ALGOR, algor_free>;
using asn1_object_ptr = std::unique_ptr<ASN1_OBJECT, asn1_object_free>;
using asn1_integer_ptr = std::unique_ptr<ASN1_INTEGER, asn1_integer_free>;
using x509_stack_ptr = std::unique_ptr<STACK_OF(X509), x509_stack_free>;
using x509_stack_view_ptr = std::unique_ptr<STACK_OF(X509), x509_stack_shallow_free>;
} // namespace ossl

} // namespace taggant_sign
