#pragma once

// Views of a certificate's public key: RSA, DSA or EC, each number returned
// as its big-endian magnitude (BN_bn2bin: no sign, no leading zero bytes, the
// number 0 is the empty string).
//
// Every view holds its own reference to the EVP_PKEY, so it stays usable
// after the public_key_t and the certificate it came from are gone.

#include <memory>
#include <variant>
#include <vector>

#include <openssl/evp.h>

namespace core::crypto::openssl {

class rsa_t {
public:
    explicit rsa_t(EVP_PKEY* key);  // "Invalid RSA public key."
    std::vector<unsigned char> modulus() const;
    std::vector<unsigned char> exponent() const;
    // DER of the PKCS #1 RSAPublicKey ::= SEQUENCE { modulus, publicExponent }.
    std::vector<unsigned char> public_key() const;

private:
    std::shared_ptr<EVP_PKEY> key_;
};

class dsa_t {
public:
    explicit dsa_t(EVP_PKEY* key);  // "Invalid DSA public key."
    std::vector<unsigned char> prime() const;
    std::vector<unsigned char> subprime() const;
    std::vector<unsigned char> generator() const;
    std::vector<unsigned char> public_key() const;  // y

private:
    std::shared_ptr<EVP_PKEY> key_;
};

class ec_t {
public:
    explicit ec_t(EVP_PKEY* key);  // "Invalid EC public key."
    // The public point's octet encoding in the key's own conversion form
    // (04 || X || Y uncompressed, 02/03 || X compressed).
    std::vector<unsigned char> public_key() const;

private:
    std::shared_ptr<EVP_PKEY> key_;
};

class public_key_t {
public:
    enum kind_t : int { rsa = 0, dsa = 1, ec = 2 };
    using key_t = std::variant<rsa_t, dsa_t, ec_t>;  // index == kind

    // Takes ownership of key (released also when the type is refused with
    // "Unsupported public key type.").
    explicit public_key_t(EVP_PKEY* key);

    int kind() const;
    key_t key() const;  // a new view on each call
    EVP_PKEY* native_handle() const;

private:
    struct implementation_t;
    std::shared_ptr<implementation_t> impl_;
};

}  // namespace core::crypto::openssl
