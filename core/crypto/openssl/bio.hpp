#pragma once

// Adapters between OpenSSL's BIO interface and the analyzer's callables.
//
// bio_sink_t   : the library writes into a write callable (a text buffer, a
//                byte vector).
// bio_source_t : the library reads from a read callable (a window of the
//                scanned file).
// Both BIOs come from method tables of type 0x402 named "bio_sink_t" and
// "bio_source_t", made once per process with BIO_meth_new.
//
// An exception thrown by a callable must not unwind through the library's C
// frames: the adapter catches it, reports a failure (-1) to the library and
// keeps it; rethrow_if_failed() raises it again once the library call is over.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include <openssl/bio.h>

#include "core/crypto/openssl/handles.hpp"

namespace core::crypto::openssl {

namespace detail {

struct sink_state_t {
    std::function<std::int64_t(const char*, std::int64_t)> write;
    std::exception_ptr failure;
};

struct source_state_t {
    const std::function<std::int64_t(char*, std::int64_t)>* read;
    std::exception_ptr failure;
};

}  // namespace detail

class bio_sink_t {
public:
    using write_callable_t = std::function<std::int64_t(const char*, std::int64_t)>;

    explicit bio_sink_t(write_callable_t write);
    bio_sink_t(const bio_sink_t&) = delete;
    bio_sink_t& operator=(const bio_sink_t&) = delete;

    BIO* bio() const { return bio_.get(); }
    void rethrow_if_failed();

private:
    detail::sink_state_t state_;
    detail::bio_ptr bio_;
};

class bio_source_t {
public:
    using read_callable_t = std::function<std::int64_t(char*, std::int64_t)>;

    // The callable is not copied: it must outlive every read of bio().
    explicit bio_source_t(const read_callable_t& read);
    bio_source_t(const bio_source_t&) = delete;
    bio_source_t& operator=(const bio_source_t&) = delete;

    BIO* bio() const { return bio_.get(); }
    void rethrow_if_failed();

private:
    detail::source_state_t state_;
    detail::bio_ptr bio_;
};

}  // namespace core::crypto::openssl
