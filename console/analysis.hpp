#pragma once
// The per-file pipeline: one path in, one filled entry_t out.

#include <boost/filesystem/path.hpp>
#include <openssl/x509.h>

#include "console/records.hpp"
#include "console/text.hpp"

namespace core::crypto::openssl {
class x509_t;
}

namespace console {

// Throws when the file cannot be opened (the byte source's error) and when
// the details of a taggant's certificate cannot be read; every fault of the
// file itself becomes a verdict.
void analyze_file(entry_t& entry, const boost::filesystem::path& path);

// Not expired when not-before is earlier than now (equal counts as earlier)
// and not-after is later; an unreadable time compares as neither (0).
bool certificate_expired(X509* certificate);

// Copies the certificate's details into the record; every accessor's failure
// propagates.
void fill_certificate_info(certificate_info_t& target,
                           const core::crypto::openssl::x509_t& certificate);

} // namespace console
