#pragma once

// Memory of results that repeat across files, keyed by SHA-256
// over the DER encodings of every input a result depends on: a feed carries
// the same few certificates thousands of times, and each result needs
// working out once.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <openssl/x509.h>

#include "core/crypto/openssl/digest.hpp"
#include "core/crypto/openssl/handles.hpp"

namespace core::crypto::openssl {

using cache_key_t = sha256_t;

// SHA-256 over a sequence of length-prefixed parts, so that no two different
// sequences give the same input.
class cache_key_builder_t {
public:
    cache_key_builder_t();

    // False when a part cannot be encoded or hashed: the caller then does
    // without the cache.
    bool add(const unsigned char* data, std::size_t size);
    // The certificate's identity (certificate_identity); a null certificate
    // is its own part.
    bool add(X509* certificate);
    std::optional<cache_key_t> finish();

private:
    detail::evp_md_ctx_ptr ctx_;
    bool ok_;
};

// SHA-256 over a certificate's DER encoding, length-prefixed as a part of
// cache_key_builder_t: what a cache key holds of a certificate. Remembered
// on the certificate by remember_identity, else worked out from a new
// encoding. None when the certificate does not encode.
std::optional<cache_key_t> certificate_identity(X509* certificate);
// Remembers `identity` (certificate_identity of its encoding) on a
// certificate that no other thread can see yet: a shared certificate when it
// is decoded, a root when its trust is built. Re-encoding the same few
// certificates for the keys of every file cost about a tenth of a taggant
// file's processor time.
bool remember_identity(X509* certificate, const cache_key_t& identity);

// A bounded map; when it is full it starts afresh, which keeps the cost of a
// hostile feed of ever new certificates flat.
template <class Value>
class bounded_cache_t {
public:
    explicit bounded_cache_t(std::size_t capacity) : capacity_(capacity) {}

    std::optional<Value> find(const cache_key_t& key) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = entries_.find(as_string(key));
        if (it == entries_.end())
            return std::nullopt;
        return it->second;
    }

    void insert(const cache_key_t& key, Value value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (entries_.size() >= capacity_)
            entries_.clear();
        entries_.insert_or_assign(as_string(key), std::move(value));
    }

private:
    static std::string as_string(const cache_key_t& key) { return {key.begin(), key.end()}; }

    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Value> entries_;
};

}  // namespace core::crypto::openssl
