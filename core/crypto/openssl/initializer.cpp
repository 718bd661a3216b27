#include "core/crypto/openssl/initializer.hpp"

#include <openssl/crypto.h>

namespace core::crypto::openssl::detail {

// OpenSSL 3 keeps its own locks and cleans up at exit (OPENSSL_cleanup runs
// from an atexit handler), so neither locking callbacks nor a teardown are
// left to do. The error strings and algorithm tables are loaded explicitly,
// and no configuration file is read: the analyzer's verdicts must not depend
// on the host's openssl.cnf.
struct initializer_base_t::do_init_t {
    do_init_t()
    {
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS
                                | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG,
                            nullptr);
    }
};

initializer_base_t::initializer_base_t()
{
    static const std::shared_ptr<do_init_t> instance = std::make_shared<do_init_t>();
    init_ = instance;
}

}  // namespace core::crypto::openssl::detail
