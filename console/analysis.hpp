#pragma once
// The per-file pipeline: one path in, one filled entry_t out.

#include <boost/filesystem/path.hpp>

#include "console/records.hpp"
#include "console/text.hpp"

namespace core::crypto::openssl {
class x509_t;
}

namespace console {

// Throws when the file cannot be opened or read (the byte source's error).
// Every fault of the file itself becomes a verdict; a certificate whose
// details cannot be read ends the analysis of this file with a message in
// entry.warnings, its record left empty. Prints nothing.
void analyze_file(entry_t& entry, const boost::filesystem::path& path);

// Copies the certificate's details into the record; every accessor's failure
// propagates and leaves the record unchanged.
void fill_certificate_info(certificate_info_t& target,
                           const core::crypto::openssl::x509_t& certificate);

} // namespace console
