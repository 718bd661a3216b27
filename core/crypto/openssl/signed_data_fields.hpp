#pragma once

// The fields of a parsed SignedData (RFC 5652 5.1) that the library does not
// hand out, read from its encoding: the taggant's own CMS and a time-stamp
// token are both held to them.

#include <cstring>
#include <vector>

#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "core/crypto/openssl/der.hpp"
#include "core/crypto/openssl/handles.hpp"

namespace core::crypto::openssl::detail {

// The SignedData's fields (der.hpp). The library hands out neither the
// digestAlgorithms nor the revocation formats other than CRLs, so both are
// read from the encoding of the parsed SignedData: the taggant's own, or a
// time-stamp token's.
class signed_data_fields_t {
public:
    explicit signed_data_fields_t(CMS_ContentInfo* cms) { walk(encode(cms, i2d_CMS_ContentInfo)); }
    explicit signed_data_fields_t(PKCS7* token) { walk(encode(token, i2d_PKCS7)); }

    // Fields that cannot be walked count as carrying revocation data: the
    // check refuses rather than lets unknown bytes pass.
    bool carries_revocation_data() const
    {
        if (!walked_)
            return true;
        for (std::size_t i = 3; i < fields_.size(); ++i)
            if (fields_[i].tag == 0xA1)
                return true;
        return false;
    }

    // CertificateChoices other than a plain certificate (attribute
    // certificates, other formats) are not handed out by CMS_get1_certs, so
    // the count of two would not see them.
    bool certificates_are_plain() const
    {
        if (!walked_)
            return false;
        if (fields_.size() < 4 || fields_[3].tag != 0xA0)
            return true;
        const der_element_t& set = fields_[3];
        for (const unsigned char* p = set.contents; p != set.end();) {
            const auto choice = read_der_element(p, set.end());
            if (!choice || choice->tag != 0x30)
                return false;
            p = choice->end();
        }
        return true;
    }

    // RFC 5652 5.1 and 5.3 fix both version numbers by what the structure
    // holds: a SignerInfo is version 1 with issuerAndSerialNumber and 3 with
    // subjectKeyIdentifier; the SignedData is 3 when a SignerInfo is version
    // 3 or the content is not id-data, else 1 (other certificate formats,
    // which raise it further, are refused on their own). Nothing else covers
    // these bytes, so any other value is a change made after signing.
    bool versions_as_required(bool content_is_data) const
    {
        if (!walked_ || fields_.size() < 4 || fields_.back().tag != 0x31)
            return false;
        const auto small_integer = [](const der_element_t& e) {
            return e.tag == 0x02 && e.end() - e.contents == 1 ? int(e.contents[0]) : -1;
        };
        bool any_version_3 = false;
        const der_element_t& infos = fields_.back();
        for (const unsigned char* p = infos.contents; p != infos.end();) {
            const auto info = read_der_element(p, infos.end());
            if (!info || info->tag != 0x30)
                return false;
            const auto version = read_der_element(info->contents, info->end());
            if (!version)
                return false;
            const auto sid = read_der_element(version->end(), info->end());
            if (!sid)
                return false;
            const int expected = sid->tag == 0x30 ? 1 : sid->tag == 0x80 ? 3 : -1;
            if (expected < 0 || small_integer(*version) != expected)
                return false;
            any_version_3 = any_version_3 || expected == 3;
            p = info->end();
        }
        return small_integer(fields_[0]) == (any_version_3 || !content_is_data ? 3 : 1);
    }

    // digestAlgorithms must name the signer's digest algorithm and nothing
    // else: with one SignerInfo it has no other use (RFC 5652 5.1), and
    // neither the signature nor the hashes cover it.
    bool digest_algorithms_are(const ASN1_OBJECT* digest) const
    {
        if (!walked_ || digest == nullptr)
            return false;
        const der_element_t& set = fields_[1];
        const auto entry = read_der_element(set.contents, set.end());
        if (!entry || entry->tag != 0x30 || entry->end() != set.end())
            return false;
        // AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER,
        //                                    parameters ANY OPTIONAL }
        const auto oid = read_der_element(entry->contents, entry->end());
        if (!oid || oid->tag != 0x06)
            return false;
        const bool no_parameters = oid->end() == entry->end()
                                   || (entry->end() - oid->end() == 2 && oid->end()[0] == 0x05 && oid->end()[1] == 0);
        const auto length = static_cast<std::size_t>(OBJ_length(digest));
        return no_parameters && oid->length == length && std::memcmp(oid->contents, OBJ_get0_data(digest), length) == 0;
    }

private:
    // The encoding of value, kept for the fields to point into; its size, or
    // 0 when there is none (the checks above then refuse).
    template <class T>
    int encode(const T* value, int (*i2d)(const T*, unsigned char**))
    {
        unsigned char* der = nullptr;
        const int size = value != nullptr ? i2d(value, &der) : 0;
        der_.reset(der);
        return der == nullptr ? 0 : size;
    }

    void walk(int size)
    {
        if (size <= 0)
            return;
        const unsigned char* const der = der_.get();
        const auto elements = read_content_info(der, der + size);
        if (!elements)
            return;
        const der_element_t& signed_data = elements->signed_data;
        const unsigned char* p = signed_data.contents;
        for (const unsigned char tag : signed_data_leading_fields) {
            const auto field = read_der_element(p, signed_data.end());
            if (!field || field->tag != tag)
                return;
            fields_.push_back(*field);
            p = field->end();
        }
        while (p != signed_data.end()) {
            const auto field = read_der_element(p, signed_data.end());
            if (!field)
                return;
            fields_.push_back(*field);
            p = field->end();
        }
        walked_ = true;
    }

    detail::openssl_buffer_ptr der_;
    std::vector<der_element_t> fields_;
    bool walked_ = false;
};

// The SignerInfo's digest and signature algorithms are not signed either;
// parameters beyond an explicit NULL would carry bytes of anyone's choice.
// (RSASSA-PSS, which needs its parameters, is not used by taggant signers.)
inline bool without_parameters(const X509_ALGOR* algorithm)
{
    if (algorithm == nullptr)
        return false;
    int type = V_ASN1_UNDEF;
    X509_ALGOR_get0(nullptr, &type, nullptr, algorithm);
    return type == V_ASN1_UNDEF || type == V_ASN1_NULL;
}

// The token's SignedData held to the taggant's own framing rules, as far as
}  // namespace core::crypto::openssl::detail
