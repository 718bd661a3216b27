#include "core/crypto/openssl/public_key.hpp"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/handles.hpp"

// OpenSSL 3 deprecates the RSA/DSA/EC_KEY structures; the numbers are read
// as the key's parameters instead, which yields the same values.

namespace core::crypto::openssl {
namespace {

std::shared_ptr<EVP_PKEY> share_key(EVP_PKEY* key, int type, const char* failure)
{
    if (key == nullptr || EVP_PKEY_get_base_id(key) != type || EVP_PKEY_up_ref(key) != 1)
        throw public_key_exception(failure);
    return detail::evp_pkey_ptr(key);
}

std::vector<unsigned char> magnitude(const BIGNUM* number)
{
    std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(number)));
    if (!bytes.empty())
        BN_bn2bin(number, bytes.data());
    return bytes;
}

// A number parameter of the key. The views were checked for their type on
// construction, so a missing number is a key the library holds
// inconsistently: reported like an unreadable key of that type.
std::vector<unsigned char> number(const EVP_PKEY* key, const char* parameter, const char* failure)
{
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, parameter, &raw) != 1 || raw == nullptr)
        throw public_key_exception(failure);
    detail::bn_ptr value(raw);
    return magnitude(value.get());
}

}  // namespace

rsa_t::rsa_t(EVP_PKEY* key) : key_(share_key(key, EVP_PKEY_RSA, "Invalid RSA public key.")) {}

std::vector<unsigned char> rsa_t::modulus() const
{
    return number(key_.get(), OSSL_PKEY_PARAM_RSA_N, "Invalid RSA public key.");
}

std::vector<unsigned char> rsa_t::exponent() const
{
    return number(key_.get(), OSSL_PKEY_PARAM_RSA_E, "Invalid RSA public key.");
}

std::vector<unsigned char> rsa_t::public_key() const
{
    // For an RSA key i2d_PublicKey writes the PKCS #1 RSAPublicKey, exactly
    // what the deprecated i2d_RSAPublicKey wrote.
    unsigned char* der = nullptr;
    const int length = i2d_PublicKey(key_.get(), &der);
    detail::openssl_buffer_ptr owner(der);
    if (length <= 0 || der == nullptr)
        throw public_key_exception("Invalid RSA public key.");
    return {der, der + length};
}

dsa_t::dsa_t(EVP_PKEY* key) : key_(share_key(key, EVP_PKEY_DSA, "Invalid DSA public key.")) {}

std::vector<unsigned char> dsa_t::prime() const
{
    return number(key_.get(), OSSL_PKEY_PARAM_FFC_P, "Invalid DSA public key.");
}

std::vector<unsigned char> dsa_t::subprime() const
{
    return number(key_.get(), OSSL_PKEY_PARAM_FFC_Q, "Invalid DSA public key.");
}

std::vector<unsigned char> dsa_t::generator() const
{
    return number(key_.get(), OSSL_PKEY_PARAM_FFC_G, "Invalid DSA public key.");
}

std::vector<unsigned char> dsa_t::public_key() const
{
    return number(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, "Invalid DSA public key.");
}

ec_t::ec_t(EVP_PKEY* key) : key_(share_key(key, EVP_PKEY_EC, "Invalid EC public key.")) {}

std::vector<unsigned char> ec_t::public_key() const
{
    // The group must be known for the point to mean anything.
    char group[80] = {};
    size_t group_length = 0;
    if (EVP_PKEY_get_utf8_string_param(key_.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_length) != 1
        && EVP_PKEY_get_bits(key_.get()) <= 0)
        throw public_key_exception("Failed to retrieve EC group.");

    // The encoded point in the key's own conversion form.
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length) != 1 || length == 0)
        throw public_key_exception("Failed to retrieve EC public key.");
    std::vector<unsigned char> point(length);
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1)
        throw public_key_exception("Failed to retrieve EC public key.");
    point.resize(length);

    // Read as one big number and written back: the form byte is not zero, so
    // this is the octet encoding itself (the point at infinity, encoded as
    // the single byte 00, becomes the empty string).
    detail::bn_ptr value(BN_bin2bn(point.data(), static_cast<int>(point.size()), nullptr));
    if (!value)
        throw public_key_exception("Failed to convert point to BN.");
    return magnitude(value.get());
}

struct public_key_t::implementation_t {
    detail::evp_pkey_ptr key;
    int kind = -1;
};

public_key_t::public_key_t(EVP_PKEY* key) : impl_(std::make_shared<implementation_t>())
{
    impl_->key.reset(key);
    switch (key == nullptr ? NID_undef : EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: impl_->kind = rsa; break;
    case EVP_PKEY_DSA: impl_->kind = dsa; break;
    case EVP_PKEY_EC: impl_->kind = ec; break;
    default: throw public_key_exception("Unsupported public key type.");
    }
}

int public_key_t::kind() const { return impl_->kind; }

public_key_t::key_t public_key_t::key() const
{
    switch (impl_->kind) {
    case rsa: return key_t(std::in_place_index<0>, impl_->key.get());
    case dsa: return key_t(std::in_place_index<1>, impl_->key.get());
    case ec: return key_t(std::in_place_index<2>, impl_->key.get());
    default: throw public_key_exception("Invalid public key type.");
    }
}

EVP_PKEY* public_key_t::native_handle() const { return impl_->key.get(); }

}  // namespace core::crypto::openssl
