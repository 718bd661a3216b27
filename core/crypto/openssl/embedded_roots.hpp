#pragma once

// The root certificates built into the program (DER). The build generates
// their definitions from data/roots; the IEEE Root CA is present only when
// the build was configured with TAGGANT_IEEE_ROOT_CA.

#include <cstddef>

namespace core::crypto::openssl::detail {

struct embedded_certificate_t {
    const unsigned char* bytes;
    std::size_t size;  // 0: not built in
};

extern const embedded_certificate_t thawte_timestamping_ca;
extern const embedded_certificate_t ieee_root_ca;

}  // namespace core::crypto::openssl::detail
