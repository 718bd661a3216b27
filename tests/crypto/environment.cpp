// Sets the trust anchors of the crypto_tests process before any test runs,
// through the analyzer's own anchor API.

#include <gtest/gtest.h>

#include "core/crypto/openssl/x509_store.hpp"
#include "tests/crypto/fixtures.hpp"

namespace crypto_test {
namespace {

class anchors_environment_t : public ::testing::Environment {
public:
    void SetUp() override
    {
        dir_ = std::make_unique<temp_dir_t>();
        const auto signers_root = dir_->path() / "root.pem";
        const auto tsa_root = dir_->path() / "tsa-root.der";
        taggant_pki_t::instance().root.write_pem(signers_root);
        crypto_pki_t::instance().tsa_root.write_der(tsa_root);
        core::crypto::openssl::set_taggant_anchor(signers_root);
        core::crypto::openssl::set_timestamp_anchor(tsa_root);
    }

    void TearDown() override { dir_.reset(); }

private:
    std::unique_ptr<temp_dir_t> dir_;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new anchors_environment_t);

}  // namespace
}  // namespace crypto_test
