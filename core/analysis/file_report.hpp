#pragma once
// Result records: everything the analyzer learned about one file. Plain values
// that own their texts; the file's path travels beside them.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace core::analysis {

enum class public_key_kind : int { rsa = 0, dsa = 1, ec = 2 };

struct public_key_info_t {
    public_key_kind kind = public_key_kind::rsa;
    std::string modulus;
    std::string exponent;
    std::string prime;
    std::string subprime;
    std::string generator;
    std::string key;
};

struct extension_info_t {
    bool critical = false;
    std::string name;
    std::string value;
};

struct certificate_info_t {
    bool expired = false;
    std::int32_t version = 0;
    std::string subject;
    std::string signature_algorithm;
    std::string signature;
    std::string issuer;
    std::string valid_from;
    std::string valid_to;
    std::string serial_number;
    std::string thumbprint_algorithm;
    std::string thumbprint;
    public_key_info_t public_key;
    std::vector<extension_info_t> extensions;
};

struct packer_info_t {
    std::string name;
    std::uint32_t id = 0;
    std::uint16_t version_major = 0;
    std::uint16_t version_minor = 0;
    std::uint16_t version_build = 0;
    std::uint16_t reserved = 0;
};

// A revoked certificate of the taggant, as the JSON Lines carry it.
struct revocation_info_t {
    std::string certificate;           // "user", "spv" or "root"
    std::optional<std::int64_t> time;  // seconds since the epoch, UTC; none: for ever
    std::string reason;                // the CRL entry's reason, or empty
    std::string source;                // the revocation file
};

// A run of bytes of the file.
struct byte_range_t {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Where the taggant lies in its file, for analysts who look at the bytes.
struct taggant_location_t {
    std::uint64_t stub_offset = 0;  // the entry-point stub, as a file offset
    std::uint64_t container_offset = 0;
    std::uint32_t container_length = 0;
    // The container starts at or past the start of the overlay; else it lies
    // in the image part, in a section's raw data.
    bool in_overlay = false;
    std::uint64_t cms_offset = 0;
    std::uint32_t cms_length = 0;
    // What the full-file hash compares; none when its record is malformed
    // or its hash end is refused (the blob too short for one included).
    std::optional<std::vector<byte_range_t>> full_file_hash_ranges;
    // The hash map's ranges; none without a hash map or with a malformed one.
    std::optional<std::vector<byte_range_t>> hash_map_ranges;
};

struct taggant_result_t {
    bool valid = false;
    bool full_hash_valid = false;
    bool has_timestamp = false;
    bool timestamp_valid = false;
    bool has_hash_map = false;
    bool hash_map_valid = false;
    bool signers_valid = false;
    certificate_info_t spv;
    certificate_info_t user;
    packer_info_t packer;
    std::string timestamp;
    std::string validation_error;
    // Why a genuine time stamp is not valid (its genTime, or its authority's
    // chain); empty otherwise. The reason then ends with it.
    std::string timestamp_error;
    // The codes behind validation_error and timestamp_error, for the
    // reason's id (reason_id()); no error when they are empty.
    std::error_code validation_code;
    std::error_code timestamp_code;
    // Why the taggant is not valid: the first check that failed, in the
    // order signers, time stamp, hash map, full-file hash. Empty when valid.
    // The code is of the "core::analysis" category (analysis_errc); the
    // text is reason_text() of it.
    std::string reason;
    std::error_code reason_code;
    // The packer fields and both certificates were read (the blob was long
    // enough and the CMS held two certificates); else they keep zero values.
    bool details_gathered = false;
    // Revocations were given to the run; only then do the JSON Lines say
    // anything about them. The reports show only the validation error.
    bool revocations_checked = false;
    std::optional<revocation_info_t> revoked;
    std::optional<revocation_info_t> revoked_later;
    // Revocation files with a CRL in the SPV's name that its key does not
    // verify; said once per run on standard error, never in the reports.
    std::vector<std::string> unverified_revocation_lists;
    // Set for every located taggant.
    std::optional<taggant_location_t> location;
};

// What became of a file, in the order the checks decide it.
enum class verdict_t { valid, invalid, no_taggant, invalid_pe };

struct file_report_t {
    verdict_t verdict = verdict_t::invalid_pe;
    bool valid_pe = false;
    bool has_taggant = false;
    taggant_result_t taggant;
    // Why the file is no valid PE (the PE reader's code), or why no taggant
    // was found in it (the locator's, category "core::taggant"); empty when
    // it has a taggant. Only the JSON lines carry the text, its message.
    std::string reason;
    std::error_code reason_code;
    // Faults in the file's own bytes that ended its analysis early (a
    // certificate whose details cannot be read). The analysis returns them
    // instead of printing, so that whoever emits the file's output says them,
    // in order; the XML report does not carry them.
    std::vector<std::string> warnings;
    // The file's size in bytes, as the byte source saw it.
    std::uint64_t size = 0;
    // The SHA-256 of the whole file in uppercase hex, when it was asked for.
    std::optional<std::string> sha256;
};

// The two reports write booleans with these words.
inline const char* bool_word(bool value) { return value ? "True" : "False"; }

}  // namespace core::analysis
