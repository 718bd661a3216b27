#pragma once
// A revocation file as bytes, apart from the revocation set that loads it,
// so that a caller who only carries the bytes (a cluster's client and its
// workers) needs no OpenSSL header.

#include <string>

#include <boost/filesystem/path.hpp>

namespace core::crypto::openssl {

// A revocation file read whole where the trust was resolved, to be loaded
// elsewhere (a cluster's client reads it, its workers load it): its bytes,
// and its name as given, which messages and the revocations found show.
struct revocation_data_t {
    boost::filesystem::path name;
    std::string bytes;
};

}  // namespace core::crypto::openssl
