#pragma once

// Taggant CMS forgeries and their legitimate counterparts, made from the
// shared taggant PKI at test time. Each case turns a blob (the signed
// content) into CMS bytes; the crypto tests check the signer verdict on the
// CMS alone, the file tests on whole PE files that carry it.
//
// A forgery is what an attacker without the taggant root's keys can make
// from a legitimate signing: reorder or add unsigned parts, sign with a key
// they hold (the SPV's own, a customer's), or carry certificates that chain
// another way.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/pki/pki.hpp"

namespace test_support::pki {

struct signer_case_t {
    std::string label;
    std::function<bytes_t(const bytes_t& content)> sign;
    bool valid;
    // The validation error as the reports show it: the error category's
    // name and the message; both empty when no code is recorded.
    std::string category;
    std::string message;
    // Common names of the certificates reported as User and SPV; both empty
    // when the roles cannot be told (several SignerInfos, not two
    // certificates).
    std::string user_cn;
    std::string spv_cn;
    // Common name the packer table is asked for (the SPV's) and its answer.
    std::string packer_name;
};

inline void PrintTo(const signer_case_t& c, std::ostream* os) { *os << c.label; }

// Each must be refused by the signer check. Names start with the rule they
// break.
const std::vector<signer_case_t>& signer_forgeries();
// Each must verify, with the User and SPV shown in their true roles.
const std::vector<signer_case_t>& legitimate_signers();

// An SPV certificate under the taggant root whose common name the packer
// table knows ("Quillon Software CA" -> "Quillon"), and a User below it.
const certificate_t& named_spv();
const certificate_t& user_of_named_spv();

}  // namespace test_support::pki
