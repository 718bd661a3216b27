#pragma once

// x509_t: one X.509 certificate as the values the reports show. Texts come
// from the library's own printing functions (names with X509_NAME_print_ex
// flags 0x1210310, times with ASN1_TIME_print, object names with
// i2a_ASN1_OBJECT, extension values with X509V3_EXT_print or the raw bytes);
// byte values are returned raw.
//
// Every x509_t holds its own reference to the certificate, so it stays
// readable after whatever it was taken from (a CMS, a store, a stack) is
// gone. Copies share one implementation.

#include <cstddef>
#include <ctime>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/public_key.hpp"

namespace core::crypto::openssl {

struct extension_t {
    bool critical = false;
    std::string name;
    std::string value;
};

struct serial_number_t {
    bool negative = false;
    std::vector<unsigned char> bytes;  // big-endian magnitude; 0 is the single byte 00
};

class x509_t {
    struct implementation_t;

public:
    // Positions 0 .. count-1 of the certificate's extensions. Dereferencing
    // refills one cache shared by every copy of the view: copy the fields
    // before moving on.
    class extension_iterator_t {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = extension_t;
        using difference_type = std::ptrdiff_t;
        using pointer = const extension_t*;
        using reference = const extension_t&;

        extension_iterator_t() = default;
        reference operator*() const;
        pointer operator->() const { return &**this; }
        extension_iterator_t& operator++()
        {
            ++position_;
            return *this;
        }
        extension_iterator_t operator++(int)
        {
            auto old = *this;
            ++position_;
            return old;
        }
        bool operator==(const extension_iterator_t& other) const { return position_ == other.position_; }
        bool operator!=(const extension_iterator_t& other) const { return position_ != other.position_; }
        int position() const { return position_; }

    private:
        friend class x509_t;
        extension_iterator_t(std::shared_ptr<implementation_t> impl, int position)
            : impl_(std::move(impl)),
              position_(position)
        {}
        std::shared_ptr<implementation_t> impl_;
        int position_ = 0;
    };

    // Takes a reference of its own to certificate; the caller keeps its own.
    // A null certificate throws x509_exception "Missing certificate.".
    explicit x509_t(X509* certificate);
    // Takes over the reference held by certificate; null throws as above.
    explicit x509_t(detail::x509_ptr certificate);

    // The version field as stored: 0 for v1, 2 for v3.
    long version() const;
    // Expired relative to now: true unless not-before is earlier than now
    // (equal counts as earlier) and not-after later; an unreadable time
    // compares as neither. Shown only; no verdict depends on it.
    bool expired() const;
    // The length of the DER encoding, or 0 when it cannot be encoded.
    std::size_t encoded_size() const;

    std::string not_before() const;
    std::string not_after() const;
    serial_number_t serial_number() const;
    std::string signature_algorithm() const;
    std::vector<unsigned char> signature() const;
    std::string thumbprint_algorithm() const;       // "SHA256"
    std::vector<unsigned char> thumbprint() const;  // SHA-256 of the DER certificate
    std::string subject() const;
    std::string issuer() const;
    std::vector<std::string> subject_common_names() const;
    public_key_t public_key() const;
    extension_iterator_t extensions_begin() const;
    extension_iterator_t extensions_end() const;
    X509* native_handle() const;

private:
    std::shared_ptr<implementation_t> impl_;
};

// Decodes one certificate given as DER or as PEM (DER is tried first). Null
// when the bytes hold neither. The failed attempts leave the calling
// thread's error queue as it was.
detail::x509_ptr decode_certificate(const unsigned char* bytes, std::size_t length);
inline detail::x509_ptr decode_certificate(const std::vector<unsigned char>& bytes)
{
    return decode_certificate(bytes.data(), bytes.size());
}

// The certificate's notBefore in seconds since the epoch (UTC); none when
// the field cannot be read (the calling thread's error queue is left as it
// was).
std::optional<std::time_t> not_before_time(X509* certificate);

// The number of certificates in list; 0 for a null list.
std::size_t certificate_count(const STACK_OF(X509) * list);

}  // namespace core::crypto::openssl
