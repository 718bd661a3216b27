#pragma once

// The verdicts a trust remembers across files. Every verdict depends on the
// roots of its trust, so each trust keeps its own.

#include <memory>
#include <system_error>
#include <vector>

#include <openssl/x509.h>

#include "core/crypto/openssl/bounded_cache.hpp"

namespace core::crypto::openssl::detail {

struct chain_verdict_t {
    bool valid = false;
    bool sets_error = false;  // the check stored an error code
    std::error_code error;
};

// The chain a time-stamp signer's check built, and its verdict.
struct time_stamp_chain_t {
    bool valid = false;
    std::vector<std::shared_ptr<X509>> chain;  // signer first; empty unless valid
};

// Entries per trust: far more than the distinct signer pairs of a real
// feed, and a few hundred KiB at most; a feed is stamped by a handful of
// authorities.
constexpr std::size_t chain_cache_capacity = 4096;
constexpr std::size_t time_stamp_chain_cache_capacity = 1024;

struct trust_caches_t {
    bounded_cache_t<chain_verdict_t> chains{chain_cache_capacity};
    bounded_cache_t<time_stamp_chain_t> time_stamp_chains{time_stamp_chain_cache_capacity};
};

}  // namespace core::crypto::openssl::detail
