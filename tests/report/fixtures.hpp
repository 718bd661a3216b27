#pragma once
// Small records for the printer and report tests.

#include "core/analysis/file_report.hpp"

namespace console_test {

inline core::analysis::certificate_info_t make_certificate(const std::string& name,
                                                           core::analysis::public_key_kind kind)
{
    core::analysis::certificate_info_t c;
    c.expired = true;
    c.version = 2;
    c.valid_from = "Sep 20 00:00:00 2012 GMT";
    c.valid_to = "Sep 20 00:00:00 2032 GMT";
    c.subject = "commonName=" + name;
    c.issuer = "commonName=Root";
    c.serial_number = "-00FF";
    c.signature_algorithm = "sha256WithRSAEncryption";
    c.signature = "ABCD";
    c.thumbprint_algorithm = "SHA256";
    c.thumbprint = "0102";
    c.public_key.kind = kind;
    c.public_key.key = "04AA";
    switch (kind) {
    case core::analysis::public_key_kind::rsa:
        c.public_key.exponent = "010001";
        c.public_key.modulus = "C0FFEE";
        break;
    case core::analysis::public_key_kind::dsa:
        c.public_key.prime = "0B";
        c.public_key.subprime = "07";
        c.public_key.generator = "02";
        break;
    case core::analysis::public_key_kind::ec: break;
    }
    return c;
}

// A taggant with every optional part present: time stamp, hash map,
// validation error, an RSA SPV certificate with two extensions (one value
// with a line break) and a DSA User certificate without extensions.
inline core::analysis::file_report_t make_full_entry()
{
    core::analysis::file_report_t e;
    e.valid_pe = true;
    e.has_taggant = true;
    auto& t = e.taggant;
    t.valid = false;
    t.full_hash_valid = true;
    t.has_timestamp = true;
    t.timestamp_valid = true;
    t.timestamp = "Jan  2 03:04:05.5 2020 GMT";
    t.has_hash_map = true;
    t.hash_map_valid = false;
    t.signers_valid = false;
    t.validation_error = "unable to get local issuer certificate";
    t.packer = {"Packer & Co", 1234567, 3, 14, 159, 255};
    t.spv = make_certificate("SPV", core::analysis::public_key_kind::rsa);
    t.spv.extensions = {{true, "X509v3 Basic Constraints", "CA:TRUE"},
                        {false, "X509v3 Key Usage", "Certificate Sign,\nCRL Sign"}};
    t.user = make_certificate("User", core::analysis::public_key_kind::dsa);
    t.user.expired = false;
    return e;
}

}  // namespace console_test
