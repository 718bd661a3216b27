#include "core/crypto/openssl/initializer.hpp"

#include <openssl/crypto.h>

namespace core::crypto::openssl::detail {

// OpenSSL 3 keeps its own locks, so no locking callbacks are needed. Its
// clean-up at exit is switched off (OPENSSL_INIT_NO_ATEXIT): it would free
// the extra-data callbacks of certificates (the remembered identities) while
// objects that outlive it (a context held by a global, a Python object freed
// late) still hold certificates, whose last free would then lose the data
// or touch freed tables. The process's memory goes back at exit anyway, and
// what OpenSSL keeps stays reachable. No configuration file is read: the analyzer's verdicts must not
// depend on the host's openssl.cnf. Nothing else is loaded ahead: the error
// strings load with the first error state of a thread (which every wrapper
// that takes the error queue creates) or with the first message, and the
// name tables of the digests with the first look-up by name. Loading them
// all here, ciphers included, cost 0.5-1 ms of every start, and as much
// again to free them at exit, for a run of untagged files that needs none.
struct initializer_base_t::do_init_t {
    do_init_t() { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr); }
};

initializer_base_t::initializer_base_t()
{
    static const std::shared_ptr<do_init_t> instance = std::make_shared<do_init_t>();
    init_ = instance;
}

}  // namespace core::crypto::openssl::detail
