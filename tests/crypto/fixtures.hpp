#pragma once

// Shared fixtures of the crypto tests.
//
// The trust of the crypto_tests process, read through the same anchor API
// the analyzer's --anchor / --anchor-tsa options use:
//   signers' root : taggant_pki_t::instance().root
//   time stamps   : crypto_pki_t::instance().tsa_root, which has expired
//                   (1997-2020, like the Thawte Timestamping CA)

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "core/crypto/openssl/trust_store.hpp"
#include "core/taggant/taggant_cms.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pki/pki.hpp"

namespace crypto_test {

using test_support::pki::bytes_t;
using test_support::pki::certificate_builder_t;
using test_support::pki::certificate_t;
using test_support::pki::cms_builder_t;
using test_support::pki::key_t;
using test_support::pki::name_t;
using test_support::pki::taggant_pki_t;
using test_support::pki::timestamp_builder_t;
using test_support::pki::utc;

struct crypto_pki_t {
    key_t tsa_root_key, tsa_key, intermediate_key, low_tsa_key;
    certificate_t tsa_root;      // self-signed CA, 1997-01-01 .. 2020-12-31
    certificate_t tsa;           // time stamping, issued by tsa_root, expired in 2019
    certificate_t intermediate;  // CA below tsa_root
    certificate_t low_tsa;       // time stamping, issued by intermediate

    static const crypto_pki_t& instance();

private:
    crypto_pki_t();
};

// A blob of `size` bytes whose first two bytes (little-endian) hold `length`.
bytes_t blob(std::size_t size, std::uint16_t length);
bytes_t blob(std::size_t size);  // length == size
bytes_t concat(bytes_t a, const bytes_t& b);

// The trust above (crypto_tests only: defined beside its environment).
const core::crypto::openssl::trust_store_t& test_trust();

// Parses DER CMS bytes through a read callable, as the locator does.
core::taggant::taggant_cms_t parse_cms(const bytes_t& der);

// Upper-case hex, as the library's own texts write numbers.
inline std::string hex(const std::vector<unsigned char>& bytes)
{
    return test_support::hex(bytes, test_support::hex_case::upper);
}

using temp_dir_t = test_support::temp_directory_t;

// Runs a shell command and returns its standard output.
std::string run(const std::string& command);

}  // namespace crypto_test
