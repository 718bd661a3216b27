#pragma once
// The certificate details the reports print, remembered per process: a feed
// carries the same few SPV and User certificates thousands of times.

#include "console/records.hpp"

namespace core::crypto::openssl {
class x509_t;
}

namespace console {

// fill_certificate_info, with the details of a certificate seen before (same
// SHA-256 over its DER encoding) copied from memory. The expiry flag depends
// on the clock and is worked out afresh each time; a certificate whose
// details cannot be read throws each time, as fill_certificate_info does.
void fill_certificate_info_cached(certificate_info_t& target, const core::crypto::openssl::x509_t& certificate);

}  // namespace console
