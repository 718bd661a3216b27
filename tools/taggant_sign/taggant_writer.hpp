// Building a taggant: the digests over the laid-out file, the blob, the
// RFC 3161 time stamp, the CMS SignedData and the container around it.
#pragma once

#include "tools/taggant_sign/pe_layout.hpp"

#include "core/taggant/format.hpp"

#include <optional>
#include <string>
#include <utility>

namespace taggant_sign {

using digest_t = core::taggant::sha256_digest_t;

struct full_hash_t {
    digest_t default_digest{};
    digest_t extended_digest{};
    std::vector<std::string> warnings;  // reasons the analyzer will not match
};

// The default and extended digests exactly as the analyzer recomputes them
// (core::taggant::plan_full_file_hash over the image's layout): image part
// [0, overlay start or hash end) and then overlay [O, H), without the
// CheckSum field, the security directory entry and the taggant [T, T + L).
// A stated physical end that the analyzer refuses (past the file, or before
// the end of the image part or of what the loader maps) throws sign_error.
// When the analyzer will refuse the hash end that the security entry gives,
// a warning says why and the digests run to the end of the file.
full_hash_t compute_full_file_hash(const file_view_t& file, const pe_info_t& info, std::uint64_t taggant_offset,
                                   std::uint32_t taggant_length, std::uint64_t physical_end);

struct hash_map_entry_t {
    std::uint64_t offset, length;
};

struct packer_fields_t {
    std::uint32_t id = 0;
    std::uint16_t major = 0, minor = 0, build = 0, reserved = 0;
};

// The blob; its hash-map digest covers the ranges the analyzer takes from
// the blob's own entry table (core::taggant::hash_map_ranges), read from `file`.
bytes_t make_blob(const packer_fields_t& packer, const full_hash_t& full_hash, std::uint64_t physical_end,
                  const std::vector<hash_map_entry_t>& entries, const file_view_t& file);

// Certificates and keys in PEM or DER; `option` names the file's role in
// messages ("--user-cert"). Such files are small: a larger one is refused.
constexpr std::uint64_t max_credential_size = 16 << 20;
ossl::x509_ptr load_certificate(const std::string& path, const std::string& option);
ossl::evp_pkey_ptr load_private_key(const std::string& path, const std::string& option);

struct tsa_t {
    ossl::x509_ptr certificate;
    ossl::evp_pkey_ptr key;
    std::string policy = "1.1.3";
};

// RFC 3161 TimeStampReq over SHA-256(blob), with the policy, a random nonce
// and certReq true.
ossl::ts_req_ptr make_timestamp_request(const bytes_t& blob, const std::string& policy);
bytes_t encode_request(TS_REQ* request);
// A granted response from a local TSA.
bytes_t make_timestamp_response(const tsa_t& tsa, const bytes_t& blob);
// Checks that a response read from a file is granted and vouches for the blob.
void check_timestamp_response(const bytes_t& response, const bytes_t& blob);

struct signer_t {
    ossl::x509_ptr user_certificate;
    ossl::evp_pkey_ptr user_key;
    ossl::x509_ptr spv_certificate;
    std::vector<ossl::x509_ptr> extra_certificates;
};

// The files the signer came from, for messages.
struct signer_files_t {
    std::string user_cert, user_key, spv_cert;
    std::vector<std::string> extra_certs;
};

// Refuses, with sign_error naming the files: a User key of a kind the
// analyzer cannot verify or not belonging to the User certificate, a
// certificate carried twice, and (with `check_issuer`) a User certificate
// whose issuer name or signature is not the SPV certificate's, since every
// analyzer would then find the signers not valid.
void check_signer(const signer_t& signer, const signer_files_t& files, bool check_issuer);

// Warnings, naming the dates, for a User certificate not valid now.
std::vector<std::string> validity_warnings(X509* user, const std::string& user_path);

// SignedData with the content embedded, signed by the User key, carrying the
// User certificate first, then the SPV certificate, then any extras, in the
// encoded order of the certificate SET.
bytes_t make_cms(const signer_t& signer, const bytes_t& content);

// The container's framing as the analyzer's locator reads it.
constexpr std::uint32_t container_overhead = core::taggant::format::framing_size;  // header + footer
constexpr std::uint32_t min_container_length = core::taggant::format::minimum_length;
constexpr std::uint32_t max_container_length = core::taggant::format::maximum_length;

// "TAGG" L N 1 <CMS> <zeros, at least one> 00 00 "ANTS".
bytes_t make_container(const bytes_t& cms, std::uint32_t length);

}  // namespace taggant_sign
