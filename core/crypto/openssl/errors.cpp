/*
 * Turns failures of the crypto layer into std::error_code values, with one category for each
 * source: the library's error queue, chain checks, CMS rules and time stamps. The make_ functions
 * pack a number, and for chains and time stamps also a certificate depth, into the code's int;
 * message() in the matching category unpacks it, so both sides must change together. Each category
 * is a single static object because std::error_code compares categories by address. The remaining
 * functions manage the thread's error queue, from which make_crypto_error takes its number.
 */
#include "core/crypto/openssl/errors.hpp"

#include <cstdint>
#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace core::crypto::openssl {
namespace {

class crypto_error_category_t : public std::error_category {
public:
    const char* name() const noexcept override { return "core.crypto"; }

    // Undoes the cast in make_crypto_error. Going through uint32_t first prevents sign extension:
    // where unsigned long has 64 bits, a stored 0x80000002 would otherwise become
    // 0xFFFFFFFF80000002.
    std::string message(int value) const override
    {
        // The packed library/reason number fits in 32 bits; OpenSSL 3 sets
        // bit 31 for system errors, which is negative as an int.
        const auto code = static_cast<unsigned long>(static_cast<std::uint32_t>(value));
        // The strings are loaded on first need, not at start (initializer.cpp).
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        if (const char* reason = ERR_reason_error_string(code))
            return reason;
        // No reason text (system errors, foreign numbers): the library's
        // generic rendering names the library and the number instead.
        char text[256] = {};
        // Given the size, the call cuts off a long text and still terminates it.
        ERR_error_string_n(code, text, sizeof text);
        return text;
    }
};

class x509_error_category_t : public std::error_category {
public:
    const char* name() const noexcept override { return "core.crypto.x509"; }

    // For example, 0x0001000A is error 10 at depth 1 and reads "certificate has expired
    // (certificate depth: 1)".
    std::string message(int value) const override
    {
        // Bits 0-15: X509_V_ERR_*, bits 16-31: depth (arithmetic shift).
        std::string text = X509_verify_cert_error_string(value & 0xFFFF);
        text += " (certificate depth: ";
        // The sign survives the packing, so a depth of -1, stored as 0xFFFF0000, is printed as -1
        // again.
        text += std::to_string(value >> 16);
        text += ")";
        return text;
    }
};

class cms_error_category_t : public std::error_category {
public:
    const char* name() const noexcept override { return "core.crypto.cms"; }

    std::string message(int value) const override
    {
        // There is no default label, so a compiler that checks enum switches can point out an
        // enumerator without a text; foreign numbers fall through to the line after the switch.
        switch (static_cast<cms_errc>(value)) {
        case cms_errc::several_signer_infos: return "more than one SignerInfo present";
        case cms_errc::unsigned_attributes: return "unsigned attributes present";
        case cms_errc::revocation_data: return "revocation data present";
        case cms_errc::content_type_mismatch: return "content type differs from the signed content-type attribute";
        case cms_errc::spv_not_issued_by_root: return "SPV certificate not issued by the root certificate";
        case cms_errc::user_not_issued_by_spv: return "signer certificate not issued by the SPV certificate";
        case cms_errc::user_key_usage: return "signer certificate key usage lacks digitalSignature";
        case cms_errc::digest_algorithms: return "digest algorithms differ from the signer's";
        case cms_errc::algorithm_parameters: return "algorithm parameters present";
        case cms_errc::other_certificate_formats: return "certificates other than X.509 present";
        case cms_errc::content_type_not_data: return "content type other than data without signed attributes";
        case cms_errc::version_numbers: return "version numbers differ from what the content requires";
        case cms_errc::no_signer_root: return "no trusted signers' root is configured (see taggant(1), ANCHORS)";
        }
        return "unknown CMS error " + std::to_string(value);
    }
};

class timestamp_error_category_t : public std::error_category {
public:
    const char* name() const noexcept override { return "core.crypto.timestamp"; }

    std::string message(int value) const override
    {
        // Only the two certificate cases append this; the other failures concern fields of the
        // time stamp itself.
        const std::string depth = " (certificate depth: " + std::to_string(value >> 16) + ")";
        switch (static_cast<timestamp_errc>(value & 0xFFFF)) {
        case timestamp_errc::gen_time_not_utc: return "genTime is not a UTC time of the form YYYYMMDDhhmmss[.s...]Z";
        case timestamp_errc::accuracy_malformed: return "accuracy field negative or unreadable";
        case timestamp_errc::certificate_out_of_validity:
            return "TSA chain certificate not valid over the time stamp's interval" + depth;
        case timestamp_errc::certificate_revoked: return "TSA chain certificate revoked" + depth;
        }
        // Prints the whole value, depth bits included.
        return "unknown time-stamp error " + std::to_string(value);
    }
};

}  // namespace

const std::error_category& crypto_category()
{
    // Built on first use, so a code can be made even while other static objects are being
    // initialised.
    static const crypto_error_category_t category;
    return category;
}

const std::error_category& x509_category()
{
    static const x509_error_category_t category;
    return category;
}

const std::error_category& cms_category()
{
    static const cms_error_category_t category;
    return category;
}

std::error_code make_cms_error(cms_errc value) { return {static_cast<int>(value), cms_category()}; }

const std::error_category& timestamp_category()
{
    static const timestamp_error_category_t category;
    return category;
}

std::error_code make_timestamp_error(timestamp_errc value, int depth)
{
    // The value is not masked here, unlike in make_x509_error, so the enumerators must fit in 16
    // bits or they would run into the depth.
    return {static_cast<int>((static_cast<std::uint32_t>(depth) << 16) | static_cast<std::uint32_t>(value)),
            timestamp_category()};
}

std::error_code make_crypto_error()
{
    // Removes the oldest entry from the queue, usually the first cause. An empty queue gives 0, a
    // code that tests as no error, so call this before clearing the queue; an entry left by
    // earlier work would be taken instead, which is why verify_signature clears the queue
    // beforehand.
    return {static_cast<int>(static_cast<std::uint32_t>(ERR_get_error())), crypto_category()};
}

void clear_error_queue() { ERR_clear_error(); }

// The mark and the pop in the destructor bracket a scope: errors raised inside it are dropped, and
// those queued before it remain.
error_mark_t::error_mark_t() { ERR_set_mark(); }

error_mark_t::~error_mark_t() { ERR_pop_to_mark(); }

std::error_code make_x509_error(int code, int depth)
{
    // Bits 0-15: X509_V_ERR_*, bits 16-31: depth (x509_error_category_t).
    const auto error = static_cast<std::uint32_t>(code) & 0xFFFFu;
    return {static_cast<int>((static_cast<std::uint32_t>(depth) << 16) | error), x509_category()};
}

// Meant for a context whose verification has failed: X509_V_OK at depth 1 would still pack to
// 0x10000, which tests as an error.
std::error_code make_x509_error(X509_STORE_CTX* ctx)
{
    return make_x509_error(X509_STORE_CTX_get_error(ctx), X509_STORE_CTX_get_error_depth(ctx));
}

}  // namespace core::crypto::openssl
