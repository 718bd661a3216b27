// The trust of the crypto_tests process, built once from anchor files
// through the analyzer's own anchor API.

#include <gtest/gtest.h>

#include "core/crypto/openssl/trust_store.hpp"
#include "core/crypto/openssl/x509_store.hpp"
#include "tests/crypto/fixtures.hpp"

namespace crypto_test {

const core::crypto::openssl::trust_store_t& test_trust()
{
    static const core::crypto::openssl::trust_store_t trust = [] {
        const temp_dir_t dir;
        const auto signers_root = dir.path() / "root.pem";
        const auto tsa_root = dir.path() / "tsa-root.der";
        taggant_pki_t::instance().root.write_pem(signers_root);
        crypto_pki_t::instance().tsa_root.write_der(tsa_root);
        return core::crypto::openssl::trust_store_t({core::crypto::openssl::read_anchor_file(signers_root)},
                                                    {core::crypto::openssl::read_anchor_file(tsa_root)});
    }();
    return trust;
}

}  // namespace crypto_test
