#pragma once

// Per-process memory of verdicts that repeat across files. A feed carries the
// same few SPV and User certificates thousands of times; their chains need
// checking once. Entries are keyed by SHA-256 over the DER encodings of every
// input the verdict depends on, so a certificate met again under another
// chain, or beside another signer, is a different key.

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace core::crypto::openssl {

// SHA-256, fetched once: looking an algorithm up by name on every call costs
// more than hashing a certificate.
const EVP_MD* sha256_md();

using cache_key_t = std::array<unsigned char, 32>;

// SHA-256 over a sequence of length-prefixed parts, so that no two different
// sequences give the same input.
class cache_key_builder_t {
public:
    cache_key_builder_t();
    ~cache_key_builder_t();
    cache_key_builder_t(const cache_key_builder_t&) = delete;
    cache_key_builder_t& operator=(const cache_key_builder_t&) = delete;

    // False when a part cannot be encoded or hashed: the caller then does
    // without the cache.
    bool add(const unsigned char* data, std::size_t size);
    bool add(X509* certificate);   // its DER encoding; a null certificate is its own part
    std::optional<cache_key_t> finish();

private:
    EVP_MD_CTX* ctx_;
    bool ok_;
};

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

// verify_chain with its verdicts remembered: the same result and error code
// as verify_chain gives for the same User, SPV, certificate list and root.
// Lists that are not exactly two certificates, and failures to set the check
// up (exceptions), are never remembered.
bool verify_chain_cached(X509* user, X509* spv, STACK_OF(X509)* certificates, std::error_code& error);

}  // namespace core::crypto::openssl
