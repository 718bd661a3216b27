#pragma once
// The certificate details the reports print, remembered by each analysis
// context: a feed carries the same few SPV and User certificates thousands
// of times.

#include <memory>

#include "core/analysis/file_report.hpp"

namespace core::crypto::openssl {
class x509_t;
}

namespace core::analysis {

// Safe to use from any number of threads at once.
class certificate_views_t {
public:
    certificate_views_t();
    ~certificate_views_t();
    certificate_views_t(const certificate_views_t&) = delete;
    certificate_views_t& operator=(const certificate_views_t&) = delete;

    // fill_certificate_info, with the details of a certificate seen before
    // (same SHA-256 over its DER encoding) copied from memory. The expiry
    // flag depends on the clock and is worked out afresh each time; a
    // certificate whose details cannot be read throws each time, as
    // fill_certificate_info does.
    void fill(certificate_info_t& target, const core::crypto::openssl::x509_t& certificate);

private:
    struct implementation_t;
    std::unique_ptr<implementation_t> impl_;
};

}  // namespace core::analysis
