#pragma once

// One-time set-up of OpenSSL for the analyzer.
//
// OpenSSL 3 initialises itself on first use, needs no locking or thread-id
// callbacks and tears itself down at exit. What is left of the set-up is to
// keep any configuration file from being read, before anything else
// initialises the library; every initializer_base_t shares the single
// do_init_t of the process, so the set-up runs once however many exist.

#include <memory>

namespace core::crypto::openssl::detail {

class initializer_base_t {
public:
    initializer_base_t();

private:
    struct do_init_t;
    std::shared_ptr<do_init_t> init_;
};

}  // namespace core::crypto::openssl::detail
