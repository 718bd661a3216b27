#pragma once

// RAII for OpenSSL handles: stateless deleters calling the library's own free
// function, one alias per type the code frees. Functions that are macros get
// tiny wrappers. Code that owns a library object uses an alias from here
// rather than a deleter of its own.

#include <memory>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace core::crypto::openssl::detail {

inline void x509_stack_free(STACK_OF(X509) * list) { sk_X509_pop_free(list, X509_free); }
// Frees the list only; its certificates belong to someone else.
inline void x509_stack_shallow_free(STACK_OF(X509) * list) { sk_X509_free(list); }
inline void openssl_free(void* p) { OPENSSL_free(p); }

template <auto Free>
struct deleter_t {
    template <class T>
    void operator()(T* p) const noexcept
    {
        Free(p);
    }
};

using bio_ptr = std::unique_ptr<BIO, deleter_t<BIO_free>>;
using bio_method_ptr = std::unique_ptr<BIO_METHOD, deleter_t<BIO_meth_free>>;
using bn_ptr = std::unique_ptr<BIGNUM, deleter_t<BN_free>>;
using x509_ptr = std::unique_ptr<X509, deleter_t<X509_free>>;
using x509_stack_ptr = std::unique_ptr<STACK_OF(X509), deleter_t<x509_stack_free>>;
using x509_stack_view_ptr = std::unique_ptr<STACK_OF(X509), deleter_t<x509_stack_shallow_free>>;
using x509_store_ptr = std::unique_ptr<X509_STORE, deleter_t<X509_STORE_free>>;
using x509_store_ctx_ptr = std::unique_ptr<X509_STORE_CTX, deleter_t<X509_STORE_CTX_free>>;
using x509_name_ptr = std::unique_ptr<X509_NAME, deleter_t<X509_NAME_free>>;
using x509_crl_ptr = std::unique_ptr<X509_CRL, deleter_t<X509_CRL_free>>;
using x509_extension_ptr = std::unique_ptr<X509_EXTENSION, deleter_t<X509_EXTENSION_free>>;
using evp_md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, deleter_t<EVP_MD_CTX_free>>;
using evp_pkey_ptr = std::unique_ptr<EVP_PKEY, deleter_t<EVP_PKEY_free>>;
using evp_pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, deleter_t<EVP_PKEY_CTX_free>>;
using cms_ptr = std::unique_ptr<CMS_ContentInfo, deleter_t<CMS_ContentInfo_free>>;
using ts_resp_ptr = std::unique_ptr<TS_RESP, deleter_t<TS_RESP_free>>;
using ts_resp_ctx_ptr = std::unique_ptr<TS_RESP_CTX, deleter_t<TS_RESP_CTX_free>>;
using ts_verify_ctx_ptr = std::unique_ptr<TS_VERIFY_CTX, deleter_t<TS_VERIFY_CTX_free>>;
using ts_req_ptr = std::unique_ptr<TS_REQ, deleter_t<TS_REQ_free>>;
using ts_msg_imprint_ptr = std::unique_ptr<TS_MSG_IMPRINT, deleter_t<TS_MSG_IMPRINT_free>>;
using x509_algor_ptr = std::unique_ptr<X509_ALGOR, deleter_t<X509_ALGOR_free>>;
using asn1_object_ptr = std::unique_ptr<ASN1_OBJECT, deleter_t<ASN1_OBJECT_free>>;
using asn1_integer_ptr = std::unique_ptr<ASN1_INTEGER, deleter_t<ASN1_INTEGER_free>>;
using asn1_enumerated_ptr = std::unique_ptr<ASN1_ENUMERATED, deleter_t<ASN1_ENUMERATED_free>>;
using asn1_octet_string_ptr = std::unique_ptr<ASN1_OCTET_STRING, deleter_t<ASN1_OCTET_STRING_free>>;
using asn1_string_ptr = std::unique_ptr<ASN1_STRING, deleter_t<ASN1_STRING_free>>;
using openssl_buffer_ptr = std::unique_ptr<unsigned char, deleter_t<openssl_free>>;

// What an i2d function writes for `object`, in a buffer of our own; empty
// when the library fails (no DER encoding is empty).
template <class T>
std::vector<unsigned char> encode_der(const T* object, int (*encode)(const T*, unsigned char**))
{
    unsigned char* der = nullptr;
    const int length = encode(object, &der);
    const openssl_buffer_ptr owner(der);
    if (length <= 0 || der == nullptr)
        return {};
    return {der, der + length};
}

}  // namespace core::crypto::openssl::detail
