/*
 * Maps an error code to the id that outputs hand out for it, through one table keyed by category
 * name and value. The lookup by code scans the rows, preferring a row of the code's own over the
 * catch-all of its category. The lookup by file report picks which of the report's codes to
 * translate, then goes through the first lookup, falling back from a finer code to the general
 * one. The table is constant, so the returned views stay usable for the whole run.
 */
#include "core/analysis/reasons.hpp"

#include <cstring>
#include <iterator>

#include "core/analysis/error.hpp"

namespace core::analysis {

namespace {

// These names are matched as text against what a category's name() returns, so a spelling that
// differs by one character leaves all its rows unreachable. This category has no catch-all row: a
// value without a row, such as 6, gets an empty id.
constexpr const char* pe = "core::pe";
constexpr const char* taggant = "core::taggant";
// The rows of this category repeat the numbers of analysis_errc, 1 to 7, as plain integers.
// Nothing ties the two together at compile time, so a renumbered enumerator would silently get
// another row's id.
constexpr const char* analysis = "core::analysis";
// Has only a catch-all row, so every nonzero code of this category becomes "signers.crypto_error".
constexpr const char* crypto = "core.crypto";
// Has rows for single values and a catch-all, "signers.chain_not_valid", for the rest.
constexpr const char* x509 = "core.crypto.x509";
constexpr const char* cms = "core.crypto.cms";
// Has four rows and no catch-all. A value outside them gives an empty id here, and the report
// lookup then settles for "timestamp.not_valid".
constexpr const char* timestamp = "core.crypto.timestamp";

// Released ids: reword a meaning if it reads badly, never change what it
// stands for. Add new rows at the end. The x509 values are the crypto
// library's X509_V_ERR_* numbers, which it keeps stable too.
constexpr reason_row_t rows[] = {
    // Why the file is no PE image.
    {"pe.sections_exceeded", pe, 5, false, "more sections than the reader takes"},
    {"pe.dos_header_truncated", pe, 7, false, "the file is too short for a DOS header"},
    {"pe.bad_dos_magic", pe, 8, false, "the DOS header does not start with MZ"},
    {"pe.lfanew_misaligned", pe, 9, false, "e_lfanew is not a multiple of 4"},
    {"pe.lfanew_out_of_range", pe, 10, false, "e_lfanew points outside the file"},
    {"pe.bad_pe_signature", pe, 11, false, "no PE signature at e_lfanew"},
    {"pe.headers_truncated", pe, 12, false, "the headers are cut short by the end of the file"},
    {"pe.bad_optional_magic", pe, 13, false, "the optional header is neither PE32 nor PE32+"},
    {"pe.image_base_misaligned", pe, 14, false, "ImageBase is not a multiple of 64 KiB"},
    {"pe.bad_file_alignment", pe, 15, false, "FileAlignment is zero or odd"},
    {"pe.bad_section_alignment", pe, 16, false, "SectionAlignment is zero or not a multiple of FileAlignment"},
    {"pe.low_alignment_mismatch", pe, 17, false, "SectionAlignment below a page differs from FileAlignment"},
    {"pe.size_of_headers_too_large", pe, 18, false, "SizeOfHeaders reaches past 4 GiB"},
    {"pe.section_table_out_of_range", pe, 19, false, "the section table lies past the end of the file"},
    {"pe.section_not_contiguous", pe, 20, false, "sections leave a gap or overlap"},
    {"pe.section_too_large", pe, 21, false, "a section reaches past 4 GiB"},
    {"pe.debug_directory_truncated", pe, 22, false, "the debug directory is cut short by the end of the file"},
    {"pe.load_config_truncated", pe, 23, false, "the load configuration is cut short by the end of the file"},
    {"pe.read_error", pe, 24, false, "the file could not be read while its headers were parsed"},
    // Why no taggant was found in a PE image.
    {"taggant.no_entry_point", taggant, 1, false, "the entry point is not in the file"},
    {"taggant.no_stub", taggant, 2, false, "no taggant stub at the entry point: an untagged image"},
    {"taggant.stub_truncated", taggant, 3, false, "the taggant stub is cut short by the end of the file"},
    {"taggant.offset_in_headers", taggant, 4, false, "the taggant offset lies inside the headers"},
    {"taggant.offset_out_of_range", taggant, 5, false, "the taggant offset lies past the end of the file"},
    {"taggant.container_truncated", taggant, 6, false, "the taggant container is cut short by the end of the file"},
    {"taggant.bad_begin_marker", taggant, 7, false, "the container does not start with its begin marker"},
    {"taggant.bad_version", taggant, 8, false, "the container's version is not one the analyzer reads"},
    {"taggant.bad_length", taggant, 9, false, "the container's length is out of range"},
    {"taggant.bad_cms_length", taggant, 10, false, "the CMS length is out of range"},
    {"taggant.no_padding", taggant, 11, false, "no padding after the CMS"},
    {"taggant.non_zero_padding", taggant, 12, false, "the padding after the CMS is not all zero"},
    {"taggant.bad_end_marker", taggant, 13, false, "the container does not end with its end marker"},
    {"taggant.cms_malformed", taggant, 14, false, "the CMS does not parse"},
    {"taggant.cms_length_mismatch", taggant, 15, false, "the CMS length differs from its encoding"},
    // Why a located taggant is not valid: the first check that failed.
    {"signers.not_valid", analysis, 1, false, "the signers are not valid, and the signer check gave no finer reason"},
    {"taggant.blob_too_short", analysis, 2, false, "the signed blob is too short to hold its records"},
    {"timestamp.not_valid", analysis, 3, false, "the time stamp does not verify"},
    {"hash_map.mismatch", analysis, 4, false, "a range of the hash map does not match its digest"},
    {"verification.file_unreadable", analysis, 5, false, "the verification could not read the file"},
    {"full_hash.mismatch", analysis, 6, false, "the full-file hash does not match"},
    {"verification.failed", analysis, 7, false, "the verification failed with every check passed"},
    // Why the signers are not valid: the taggant's signer rules.
    {"signers.several_signer_infos", cms, 1, false, "the CMS holds more than one SignerInfo"},
    {"signers.unsigned_attributes", cms, 2, false, "the SignerInfo holds unsigned attributes"},
    {"signers.revocation_data", cms, 3, false, "the SignedData holds revocation data"},
    {"signers.content_type_mismatch", cms, 4, false, "eContentType differs from the signed content-type attribute"},
    {"signers.spv_not_issued_by_root", cms, 5, false, "the SPV certificate is not issued by a signers' root"},
    {"signers.user_not_issued_by_spv", cms, 6, false, "the User certificate is not issued by the SPV certificate"},
    {"signers.user_key_usage", cms, 7, false, "the User certificate's key usage lacks digitalSignature"},
    {"signers.digest_algorithms", cms, 8, false, "digestAlgorithms differ from the signer's digest algorithm"},
    {"signers.algorithm_parameters", cms, 9, false, "the SignerInfo's algorithms carry parameters other than NULL"},
    {"signers.other_certificate_formats", cms, 10, false, "certificates holds something other than X.509"},
    {"signers.content_type_not_data", cms, 11, false, "no signed attributes, and eContentType is not id-data"},
    {"signers.version_numbers", cms, 12, false, "a version number differs from what the content requires"},
    {"signers.no_root", cms, 13, false, "no signers' root is in force: a matter of set-up, not of the file"},
    // Why the signers are not valid: their chain (the User at depth 0, the
    // SPV at 1, the root at 2).
    {"signers.revoked", x509, 23, false, "a certificate of the signers' chain is revoked by a revocation file"},
    {"signers.issuer_not_found", x509, 2, false, "the issuer of a certificate of the chain is not known"},
    {"signers.no_local_issuer", x509, 20, false, "the chain does not reach a signers' root"},
    {"signers.leaf_signature_unverifiable", x509, 21, false, "the User certificate's signature cannot be verified"},
    {"signers.certificate_signature", x509, 7, false, "a certificate's signature does not verify"},
    {"signers.certificate_signature_undecryptable", x509, 4, false, "a certificate's signature cannot be decrypted"},
    {"signers.issuer_key_undecodable", x509, 6, false, "the issuer's public key cannot be decoded"},
    {"signers.self_signed", x509, 18, false, "the signer certificate is self-signed and not a signers' root"},
    {"signers.self_signed_in_chain", x509, 19, false, "a self-signed certificate that is no signers' root"},
    {"signers.invalid_ca", x509, 24, false, "an issuer of the chain is not a CA"},
    {"signers.path_length_exceeded", x509, 25, false, "the chain is longer than a pathLenConstraint allows"},
    {"signers.issuer_key_usage", x509, 32, false, "an issuer's key usage lacks keyCertSign"},
    {"signers.unhandled_critical_extension", x509, 34, false, "a certificate has a critical extension not handled"},
    {"signers.invalid_extension", x509, 41, false, "a certificate extension is invalid"},
    {"signers.ee_key_too_small", x509, 66, false, "the User certificate's key is too small"},
    {"signers.ca_key_too_small", x509, 67, false, "an issuer's key is too small"},
    {"signers.ca_digest_too_weak", x509, 68, false, "an issuer's signature uses a digest that is too weak"},
    {"signers.chain_not_valid", x509, 0, true, "the chain check failed for another reason; the text names it"},
    {"signers.crypto_error", crypto, 0, true,
     "the crypto library refused the signature or the structure of the CMS; the text names its reason"},
    // Why a genuine time stamp is not valid.
    {"timestamp.gen_time_not_utc", timestamp, 1, false, "genTime is not a UTC time of the form YYYYMMDDhhmmss[.s...]Z"},
    {"timestamp.accuracy_malformed", timestamp, 2, false, "the accuracy field is negative or cannot be read"},
    {"timestamp.tsa_out_of_validity", timestamp, 3, false,
     "a certificate of the TSA's chain is not valid over the time stamp's interval"},
    {"timestamp.tsa_revoked", timestamp, 4, false,
     "a certificate of the TSA's chain is revoked, and the time stamp is not older"},
};

// Tells whether a code of this category carries a chain depth in its upper bits, which must be
// masked off before the rows are searched. A category that starts packing a depth has to be added
// here, or its codes at depth 1 and above would miss their rows.
bool depth_coded(const char* category)
{
    return std::strcmp(category, x509) == 0 || std::strcmp(category, timestamp) == 0;
}

}  // namespace

// Hands out a pointer to the constant array, not a copy, so the result needs no owner and stays
// valid for the whole run.
reason_table_t reason_table() { return {rows, std::size(rows)}; }

// Walks the whole table unless a row of the code's own ends the search early. The view refers to a
// string literal, so callers may keep it.
std::string_view reason_id(const std::error_code& code)
{
    // A value of 0 means no error in any category. Without this test a zero of "core.crypto" would
    // reach the catch-all and be reported as a failure.
    if (!code)
        return {};
    const char* const category = code.category().name();
    // For example, x509 code 23 at depth 1 arrives as 65559 (65536 + 23); the mask leaves 23,
    // which finds "signers.revoked" whatever the depth. Other categories are compared with their
    // full value, so a large number cannot pass for a small one.
    const int value = depth_coded(category) ? (code.value() & 0xFFFF) : code.value();
    const reason_row_t* any = nullptr;
    for (const reason_row_t& row : rows) {
        if (std::strcmp(row.category, category) != 0)
            continue;
        // A catch-all is remembered rather than returned, because new rows go at the end and a row
        // for the exact value may still follow it. Testing any_value first also keeps the
        // catch-all's placeholder value 0 from being compared.
        if (row.any_value)
            any = &row;
        else if (row.value == value)
            return row.id;
    }
    // An x509 code 10 has no row, so it ends here with "signers.chain_not_valid"; a code of an
    // unknown category ends with an empty view.
    return any ? std::string_view(any->id) : std::string_view();
}

// Follows the order in which a file is judged: first whether there is a taggant to judge at all,
// then whether it is valid, then which check failed first and whether that check left a more
// precise code.
std::string_view reason_id(const file_report_t& entry)
{
    // Without a located taggant the file's own code is the only one that counts; the fields of the
    // taggant result are not consulted.
    if (!entry.valid_pe || !entry.has_taggant)
        return reason_id(entry.reason_code);
    const taggant_result_t& taggant = entry.taggant;
    // Returns before the finer codes are looked at, so a valid taggant has no id even if one of
    // them is set.
    if (taggant.valid)
        return {};
    std::string_view finer;
    // The finer code is chosen by the first failed check, not by which codes are set. If the
    // signers failed and timestamp_code is set too, the id still comes from the signer side, in
    // line with the reason text.
    if (taggant.reason_code == analysis_errc::signers_not_valid)
        finer = reason_id(taggant.validation_code);
    else if (taggant.reason_code == analysis_errc::timestamp_not_valid)
        finer = reason_id(taggant.timestamp_code);
    // The finer id is empty when another check failed first, when no finer code was set, or when
    // the table has no row for it. Signers that failed with cms code 5 give
    // "signers.spv_not_issued_by_root"; with no validation code they give "signers.not_valid". A
    // hash map mismatch goes straight to "hash_map.mismatch".
    return finer.empty() ? reason_id(taggant.reason_code) : finer;
}

}  // namespace core::analysis
