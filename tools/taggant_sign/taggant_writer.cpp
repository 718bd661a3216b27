/*
 * Turns a laid-out file into a signed taggant in stages, each taking the bytes of the one before.
 * The digests of the file go into a blob, a time-stamp request or response is tied to the SHA-256
 * of that blob, the CMS embeds and signs the content it is given, and the container frames the
 * CMS. Apart from OpenSSL's error queue the functions share no state. They report failure by
 * throwing sign_error, and where OpenSSL gave the reason it is taken from that queue, so entries
 * left by expected failures are cleared along the way.
 */
#include "tools/taggant_sign/taggant_writer.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "core/crypto/openssl/certificate_set.hpp"
#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/timestamp_request.hpp"
#include "core/crypto/openssl/x509.hpp"
#include "tools/taggant_sign/output_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace taggant_sign {

// Takes the newest queue entry and then empties the whole queue. Call it once, straight after the
// failing call: a second call for the same failure finds nothing and returns the fallback text.
std::string openssl_reason()
{
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        return "no reason given by OpenSSL";
    // ERR_error_string_n cuts the text to the buffer and ends it with a NUL, so a long reason is
    // shortened and does not overrun.
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

namespace {

// Being noreturn, it can end a function or catch block that must otherwise return a value, as in
// encode_request.
[[noreturn]] void fail_openssl(const std::string& what) { throw sign_error(what + ": " + openssl_reason()); }

// The DER encoding of an OpenSSL object through its i2d function.
template <class T, class Encode>
bytes_t encode_der(const T* object, Encode i2d, const char* what)
{
    // A null pointer asks the i2d function to allocate the buffer itself; a non-null one would be
    // written to and moved forward.
    unsigned char* der = nullptr;
    const int length = i2d(object, &der);
    // Ownership is taken before the result is checked, so the buffer is freed when the check
    // throws and also when copying into the vector does.
    const ossl::openssl_buffer_ptr owner(der);
    if (length <= 0 || der == nullptr)
        fail_openssl(what);
    return {der, der + length};
}

std::string hex(std::uint64_t value)
{
    // The longest text is "0x" plus 16 digits plus the NUL, 19 bytes. 4096 becomes 0x1000.
    char text[32];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

digest_t sha256_of(const bytes_t& data)
{
    digest_t out{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 || length != out.size())
        fail_openssl("SHA-256 failed");
    return out;
}

}  // namespace

// Asks for a hash plan first and only then reads the file. A physical_end of 0 means that none was
// stated: a refused plan is then retried over the whole file with a warning, while a stated end
// that is refused throws.
full_hash_t compute_full_file_hash(const file_view_t& file, const pe_info_t& info, std::uint64_t taggant_offset,
                                   std::uint32_t taggant_length, std::uint64_t physical_end)
{
    full_hash_t out;
    const core::taggant::file_layout_t& layout = info.layout;
    // The cast keeps the low 16 bits, so callers must pass a length of at most 65535; 65536 would
    // become 0.
    const auto length = static_cast<std::uint16_t>(taggant_length);
    std::optional<core::taggant::full_file_plan_t> plan =
        core::taggant::plan_full_file_hash(layout, physical_end, taggant_offset, length);
    if (!plan && physical_end != 0) {
        // A stated end that leaves mapped or image bytes unhashed (or lies
        // past the file) would make a file that no analyzer can verify.
        const std::uint64_t image_end = std::max(layout.overlay_start.value_or(layout.file_size), layout.loader_end);
        // Tells the two refusals apart. With a file of 0x6000 bytes, an overlay at 0x5000 and a
        // loader end of 0x5200, an end of 0x7000 is reported here, while 0x5100 falls to the next
        // throw, which names 0x5200 as the end to reach.
        if (physical_end > layout.file_size)
            throw sign_error("--physical-end " + hex(physical_end) + " lies past the end of the output ("
                             + hex(layout.file_size) + " bytes)");
        throw sign_error("--physical-end " + hex(physical_end) + " lies before " + hex(image_end)
                         + ", the end of the image part and of what the loader maps; the hashed data must reach it");
    }
    // A plan still missing here means that no end was stated, since the branch above throws in
    // both of its cases.
    if (!plan) {
        // The analyzer refuses the hash end that the security entry of the
        // input gives. Say why, and hash the whole file instead.
        core::taggant::file_layout_t whole = layout;
        // Only the local copy loses its security entry. The test below still reads the original
        // layout, because it has to explain what was wrong with that entry.
        whole.security_offset = whole.security_size = 0;
        // The sum is formed in 64 bits so that it cannot wrap in a narrower type. An entry at
        // 0x5000 of 0x800 bytes ends at 0x5800, so in a file of 0x6000 bytes it gives the first
        // warning.
        if (std::uint64_t{layout.security_offset} + layout.security_size != layout.file_size)
            out.warnings.push_back("the security data does not end the file");
        else
            out.warnings.push_back("the security data starts inside the image part or what the loader maps");
        // The end is again passed as 0, now with no security entry to derive one from. A refusal
        // of this plan is not the user's doing, hence the internal error.
        plan = core::taggant::plan_full_file_hash(whole, 0, taggant_offset, length);
        if (!plan)
            throw sign_error("internal error: no full-file hash plan");
    }
    view_source_t source(file);
    auto device = core::iostreams::make_callback_device(source);
    const auto digests = core::taggant::full_file_digests(device, *plan);
    if (!digests)
        fail_openssl("SHA-256 failed");
    out.default_digest = digests->default_digest;
    out.extended_digest = digests->extended_digest;
    return out;
}

// Works in two passes. The blob is first assembled with a hash-map record that has no digest, then
// parsed back, and the ranges found by that parse are hashed. This way the digest covers what a
// reader derives from the finished table and not what the caller meant to store.
bytes_t make_blob(const packer_fields_t& packer, const full_hash_t& full_hash, std::uint64_t physical_end,
                  const std::vector<hash_map_entry_t>& entries, const file_view_t& file)
{
    namespace format = core::taggant::format;
    constexpr std::size_t fixed_size = format::blob_minimum_size, entry_size = format::hash_map_entry_size;
    // Dividing first gives the largest count whose total still fits, so the 16-bit casts below
    // lose nothing. Were the fixed part 100 bytes and an entry 16, the limit would be 65435 / 16 =
    // 4089 entries, 65524 bytes in all.
    if (entries.size() > (0xFFFF - fixed_size) / entry_size)
        throw sign_error("too many hash-map ranges: the blob length must fit in 16 bits");
    const auto length = static_cast<std::uint16_t>(fixed_size + entry_size * entries.size());
    const auto append = [](bytes_t& out, const auto& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };

    format::packer_fields_t fields;
    fields.id = packer.id;
    fields.version_major = packer.major;
    fields.version_minor = packer.minor;
    fields.version_build = packer.build;
    fields.reserved = packer.reserved;

    bytes_t blob;
    blob.reserve(length);
    // The final length is written before the rest exists; the size check after the table makes
    // sure that the two agree.
    append(blob, format::encode_packer_fields(length, fields));
    append(blob,
           format::encode_full_file_hash_record(full_hash.default_digest, full_hash.extended_digest, physical_end));
    // Without entries the record is all zeros; otherwise its digest is filled
    // in once the table is in place. The table follows the fixed part.
    append(blob, format::encode_hash_map_record({}, static_cast<std::uint16_t>(entries.size()),
                                                static_cast<std::uint16_t>(fixed_size)));
    // Zero padding brings the fixed part to its full size, so the first entry lands exactly at the
    // table offset stored in the record above.
    blob.resize(fixed_size, 0);
    for (const auto& e : entries)
        append(blob, format::encode_hash_map_entry(e.offset, e.length));
    if (blob.size() != length)
        throw sign_error("internal error: blob layout");
    const std::optional<format::blob_t> parsed = format::parse_blob(blob);
    if (!parsed)
        throw sign_error("internal error: blob layout");
    // When this yields no ranges, the record stays as first written and the file is not read.
    const auto map = core::taggant::hash_map_ranges(parsed->hash_map_record, parsed->bytes);
    if (map) {
        if (!map->well_formed)
            throw sign_error("internal error: hash-map record");
        view_source_t source(file);
        auto device = core::iostreams::make_callback_device(source);
        const auto digest = core::taggant::ranges_digest(device, map->ranges);
        if (!digest)
            fail_openssl("SHA-256 failed");
        // Count and table offset are the same as in the first encoding; only the digest is new.
        const auto record = format::encode_hash_map_record(*digest, static_cast<std::uint16_t>(entries.size()),
                                                           static_cast<std::uint16_t>(fixed_size));
        // Overwriting in place leaves the length and the offset of the table as they were already
        // recorded.
        std::copy(record.begin(), record.end(),
                  blob.begin() + static_cast<std::ptrdiff_t>(format::hash_map_record_offset));
    }
    return blob;
}

ossl::x509_ptr load_certificate(const std::string& path, const std::string& option)
{
    ossl::x509_ptr cert = core::crypto::openssl::decode_certificate(read_file(path, max_credential_size, option));
    // Trying more than one format can leave errors in the queue even when one succeeds. Left
    // there, they could be reported as the reason for a later, unrelated failure.
    ERR_clear_error();
    if (!cert)
        throw sign_error(option + " " + path + " holds no certificate (PEM or DER expected)");
    return cert;
}

ossl::evp_pkey_ptr load_private_key(const std::string& path, const std::string& option)
{
    // BIO_new_mem_buf reads this buffer in place without copying, so it must outlive the BIO. The
    // cap of 16 << 20 = 16777216 bytes also keeps the cast to int lossless.
    const bytes_t data = read_file(path, max_credential_size, option);
    ossl::bio_ptr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio)
        fail_openssl("cannot read " + path);
    // No pass phrase callback: an encrypted key is refused instead of
    // prompting on a terminal that may not exist.
    auto no_password = [](char*, int, int, void*) -> int { return 0; };
    ossl::evp_pkey_ptr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
    // Not PEM, so the same bytes are tried as DER, with the key type worked out from the
    // structure. The d2i function advances its pointer, hence the separate variable.
    if (!key) {
        const unsigned char* p = data.data();
        key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data.size())));
    }
    // A DER key gets here with the failed PEM attempt still in the queue, so it is cleared on
    // success too.
    ERR_clear_error();
    if (!key)
        throw sign_error(option + " " + path + " holds no unencrypted private key (PEM or DER expected)");
    return key;
}

// Used both for a request to be encoded for sending and by make_timestamp_response for the local
// authority. A fresh nonce is drawn on each call, so two requests for the same blob differ.
ossl::ts_req_ptr make_timestamp_request(const bytes_t& blob, const std::string& policy)
{
    if (policy.empty())
        throw sign_error("the time-stamp policy \"\" is not an object identifier");
    core::crypto::openssl::timestamp_request_fields_t fields;
    const digest_t digest = sha256_of(blob);
    fields.imprint.assign(digest.begin(), digest.end());
    fields.policy = policy;
    std::uint64_t nonce_value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&nonce_value), sizeof nonce_value) != 1)
        fail_openssl("no random nonce");
    fields.certificate_request = true;
    try {
        fields.nonce = core::crypto::openssl::encode_nonce(nonce_value >> 1);  // positive and at most 63 bits
        return core::crypto::openssl::make_timestamp_request(fields);
    } catch (const std::invalid_argument&) {
        // An invalid argument is put down to the policy, the one field that arrives here as text.
        throw sign_error("the time-stamp policy \"" + policy + "\" is not an object identifier");
    } catch (const core::crypto::openssl::cms_exception&) {
        fail_openssl("cannot build the time-stamp request");
    }
}

// Translates the CMS exception, so that callers have only sign_error to handle.
bytes_t encode_request(TS_REQ* request)
{
    try {
        return core::crypto::openssl::encode_timestamp_request(request);
    } catch (const core::crypto::openssl::cms_exception&) {
        fail_openssl("cannot encode the time-stamp request");
    }
}

namespace {

// Serial callback for the response context. OpenSSL takes over the returned integer and frees it;
// a null return makes the generation of the response fail.
ASN1_INTEGER* random_serial(TS_RESP_CTX*, void*)
{
    std::uint64_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
        return nullptr;
    ossl::asn1_integer_ptr serial(ASN1_INTEGER_new());
    // The shift clears the top bit and the OR sets the lowest, so the serial is positive and not
    // zero: 0 becomes 1, and 4 becomes 2 | 1 = 3.
    if (!serial || ASN1_INTEGER_set_uint64(serial.get(), (value >> 1) | 1) != 1)
        return nullptr;
    return serial.release();
}

// Gives the status number followed by each text of the authority in quotes, for example: status 2,
// "bad request". The strings are copied by their stored length, not up to a NUL.
std::string status_text(TS_RESP* response)
{
    TS_STATUS_INFO* info = TS_RESP_get_status_info(response);
    const long status = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(info));
    std::string text = "status " + std::to_string(status);
    const auto* strings = TS_STATUS_INFO_get0_text(info);
    for (int i = 0; strings && i < sk_ASN1_UTF8STRING_num(strings); ++i) {
        const ASN1_UTF8STRING* s = sk_ASN1_UTF8STRING_value(strings, i);
        text += ", \""
                + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                              static_cast<std::size_t>(ASN1_STRING_length(s)))
                + "\"";
    }
    return text;
}

// Granted with modifications counts as granted too; any other status is a refusal.
bool granted(TS_RESP* response)
{
    const long status = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(response)));
    return status == TS_STATUS_GRANTED || status == TS_STATUS_GRANTED_WITH_MODS;
}

}  // namespace

// Plays both sides of the protocol in memory: it encodes a request as a client would and lets
// OpenSSL's responder answer those bytes. Certificate, key, policy and digests must all be set in
// the context before the response is created.
bytes_t make_timestamp_response(const tsa_t& tsa, const bytes_t& blob)
{
    const auto request = make_timestamp_request(blob, tsa.policy);
    const bytes_t request_der = encode_request(request.get());
    ossl::ts_resp_ctx_ptr ctx(TS_RESP_CTX_new());
    // The 0 lets OBJ_txt2obj accept a registered object name as well as dotted numbers.
    ossl::asn1_object_ptr policy_id(OBJ_txt2obj(tsa.policy.c_str(), 0));
    if (!ctx || !policy_id)
        fail_openssl("cannot set up the time-stamp authority");
    // TS_RESP_CTX_set_signer_cert insists on a critical timeStamping
    // extended key usage (RFC 3161, 2.3), as verifiers do.
    if (TS_RESP_CTX_set_signer_cert(ctx.get(), tsa.certificate.get()) != 1)
        fail_openssl(
            "the TSA certificate cannot sign time stamps (it needs a critical timeStamping extended key usage)");
    // Compared before the key is set, so that a mismatch gets a message of its own and not the
    // general set-up error.
    if (X509_check_private_key(tsa.certificate.get(), tsa.key.get()) != 1)
        throw sign_error("the TSA key does not belong to the TSA certificate");
    // The responder rejects a request whose policy or imprint digest it has not been told to
    // accept. The default policy is therefore the one in the request, and SHA-256 is added for the
    // imprint; the last call chooses the digest for the signature.
    if (TS_RESP_CTX_set_signer_key(ctx.get(), tsa.key.get()) != 1
        || TS_RESP_CTX_set_def_policy(ctx.get(), policy_id.get()) != 1
        || TS_RESP_CTX_add_md(ctx.get(), EVP_sha256()) != 1
        || TS_RESP_CTX_set_signer_digest(ctx.get(), EVP_sha256()) != 1)
        fail_openssl("cannot set up the time-stamp authority");
    TS_RESP_CTX_set_serial_cb(ctx.get(), random_serial, nullptr);
    ossl::bio_ptr in(BIO_new_mem_buf(request_der.data(), static_cast<int>(request_der.size())));
    if (!in)
        fail_openssl("cannot set up the time-stamp authority");
    ossl::ts_resp_ptr response(TS_RESP_create_response(ctx.get(), in.get()));
    if (!response)
        fail_openssl("the time-stamp authority made no response");
    // A refusal is still a response object with a status inside, so the null check above does not
    // catch it.
    if (!granted(response.get()))
        throw sign_error("the time-stamp authority refused the request (" + status_text(response.get()) + ")");
    return encode_der(response.get(), i2d_TS_RESP, "cannot encode the time-stamp response");
}

// Checks in order that the bytes are one complete response, that its status is granted, and that
// its imprint is the SHA-256 of this blob. The status comes before the token because a refused
// response carries none.
void check_timestamp_response(const bytes_t& response_der, const bytes_t& blob)
{
    const unsigned char* p = response_der.data();
    ossl::ts_resp_ptr response(d2i_TS_RESP(nullptr, &p, static_cast<long>(response_der.size())));
    ERR_clear_error();
    // Decoding moves p just past the object. With a 3000-byte response and one stray newline after
    // it, p stops at 3000 while the data ends at 3001, and the file is refused.
    if (!response || p != response_der.data() + response_der.size())
        throw sign_error("the time-stamp response file does not hold exactly one DER TimeStampResp");
    if (!granted(response.get()))
        throw sign_error("the time-stamp response was not granted (" + status_text(response.get()) + ")");
    // These pointers belong to the response and are not freed here. A missing token passes null
    // down the chain, and the final test then refuses it.
    TS_TST_INFO* info = TS_RESP_get_tst_info(response.get());
    TS_MSG_IMPRINT* imprint = info ? TS_TST_INFO_get_msg_imprint(info) : nullptr;
    const ASN1_OCTET_STRING* message = imprint ? TS_MSG_IMPRINT_get_msg(imprint) : nullptr;
    const X509_ALGOR* algorithm = imprint ? TS_MSG_IMPRINT_get_algo(imprint) : nullptr;
    const digest_t digest = sha256_of(blob);
    // Algorithm and length are tested before the bytes, so memcmp runs only when the message is as
    // long as the digest.
    if (!message || !algorithm || OBJ_obj2nid(algorithm->algorithm) != NID_sha256
        || ASN1_STRING_length(message) != static_cast<int>(digest.size())
        || std::memcmp(ASN1_STRING_get0_data(message), digest.data(), digest.size()) != 0)
        throw sign_error("the time-stamp response does not vouch for this taggant blob (its SHA-256 imprint differs); "
                         "make the request with --timestamp-request-out and the same options");
}

namespace {

bytes_t encode_cert(X509* cert) { return encode_der(cert, i2d_X509, "cannot encode a certificate"); }

// The library writes the certificate SET in byte order. Readers that take
// position 0 as the User certificate find it there (ours take the roles from
// the signing key instead), so the SET is put back in the wanted order.
void order_certificates(bytes_t& der, const std::vector<bytes_t>& wanted)
{
    // The caller's buffer is replaced only once the reordering has succeeded; when it throws, the
    // buffer keeps its old encoding.
    try {
        der = core::crypto::openssl::put_certificates_first(der, wanted);
    } catch (const std::invalid_argument&) {
        throw sign_error("internal error: a certificate is missing from the CMS");
    } catch (const core::crypto::openssl::cms_exception& error) {
        throw sign_error(std::string("internal error: unexpected CMS encoding (") + error.what() + ")");
    }
}

}  // namespace

namespace {

// Meant for messages only: names longer than the buffer are cut, and a missing one becomes "?" so
// that the real error can still be reported.
std::string name_text(const X509_NAME* name)
{
    char text[512];
    if (name == nullptr || X509_NAME_oneline(name, text, sizeof text) == nullptr)
        return "?";
    return text;
}

std::string time_text(const ASN1_TIME* time)
{
    ossl::bio_ptr out(BIO_new(BIO_s_mem()));
    if (!out || time == nullptr || ASN1_TIME_print(out.get(), time) != 1)
        return "?";
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    // The memory belongs to the BIO and has no terminating NUL, so it is copied by its size before
    // the BIO is freed.
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : "?";
}

}  // namespace

// The files only supply names for the messages. files.extra_certs must run parallel to
// signer.extra_certificates, since one index is used for both.
void check_signer(const signer_t& signer, const signer_files_t& files, bool check_issuer)
{
    X509* user = signer.user_certificate.get();
    X509* spv = signer.spv_certificate.get();
    // The analyzer verifies RSA and EC signatures only.
    const int key_type = EVP_PKEY_get_base_id(signer.user_key.get());
    // RSA-PSS keys have a type of their own in OpenSSL, so they are refused here like Ed25519
    // keys.
    if (key_type != EVP_PKEY_RSA && key_type != EVP_PKEY_EC) {
        const char* type_name = OBJ_nid2sn(key_type);
        throw sign_error("--user-key " + files.user_key + " holds a key of type " + (type_name ? type_name : "unknown")
                         + "; taggants are signed with RSA or EC keys, the kinds analyzers verify");
    }
    if (X509_check_private_key(user, signer.user_key.get()) != 1) {
        ERR_clear_error();
        throw sign_error("the User key " + files.user_key + " does not belong to the User certificate "
                         + files.user_cert);
    }
    // The CMS carries each certificate once; OpenSSL fails on a repeat
    // without saying which.
    if (X509_cmp(user, spv) == 0)
        throw sign_error("--spv-cert " + files.spv_cert + " is the User certificate " + files.user_cert
                         + " itself; give the SPV certificate that issued it");
    // Each extra is compared with the User and SPV certificates and then only with the extras
    // before it, so the message names the earlier copy. For extras A, B, A the third (i = 2)
    // matches k = 0 and is reported as a repeat of the first.
    for (std::size_t i = 0; i < signer.extra_certificates.size(); ++i) {
        X509* extra = signer.extra_certificates[i].get();
        std::string already;
        if (X509_cmp(extra, user) == 0)
            already = "the User certificate " + files.user_cert;
        else if (X509_cmp(extra, spv) == 0)
            already = "the SPV certificate " + files.spv_cert;
        for (std::size_t k = 0; already.empty() && k < i; ++k)
            if (X509_cmp(extra, signer.extra_certificates[k].get()) == 0)
                already = "--extra-cert " + files.extra_certs[k];
        if (!already.empty())
            throw sign_error("--extra-cert " + files.extra_certs[i] + " is already carried in the CMS, as " + already);
    }
    // Only the issuer check is optional; the key and duplicate checks above have already run.
    if (!check_issuer)
        return;
    // X509_check_issued compares names and extensions but does not verify the signature, so
    // X509_verify with the SPV's public key has to follow. An empty reason means that both passed.
    const int issued = X509_check_issued(spv, user);
    std::string reason;
    if (issued != X509_V_OK)
        reason = X509_verify_cert_error_string(issued);
    else if (X509_verify(user, X509_get0_pubkey(spv)) != 1)
        reason = "its signature does not verify with the SPV's key";
    ERR_clear_error();
    if (!reason.empty())
        throw sign_error(
            "the User certificate " + files.user_cert + " (" + name_text(X509_get_subject_name(user)) + ", issued by "
            + name_text(X509_get_issuer_name(user)) + ") is not issued by the SPV certificate " + files.spv_cert + " ("
            + name_text(X509_get_subject_name(spv)) + "): " + reason + "; analyzers would find the signers not valid");
}

// Gives at most one warning. A start date of tomorrow compares above 0 and an end date of
// yesterday below 0; OpenSSL returns 0 for a date it cannot read, and that adds no warning.
std::vector<std::string> validity_warnings(X509* user, const std::string& user_path)
{
    const ASN1_TIME* not_before = X509_get0_notBefore(user);
    const ASN1_TIME* not_after = X509_get0_notAfter(user);
    const std::string period = "valid from " + time_text(not_before) + " to " + time_text(not_after);
    std::vector<std::string> warnings;
    // A file may be signed with such a certificate on purpose, for a time
    // stamp from its period or for a test: a warning, not a refusal.
    if (X509_cmp_current_time(not_before) > 0)
        warnings.push_back("the User certificate " + user_path + " is not yet valid (" + period + ")");
    else if (X509_cmp_current_time(not_after) < 0)
        warnings.push_back("the User certificate " + user_path + " has expired (" + period + ")");
    return warnings;
}

// Signs, encodes, puts the certificates in order and then treats its own output as foreign input,
// decoding and verifying it before returning it. A mistake in the reordering thus shows up here
// and not in the signed file.
bytes_t make_cms(const signer_t& signer, const bytes_t& content)
{
    // Repeats a check of check_signer, so this function does not depend on that one having been
    // called.
    if (X509_check_private_key(signer.user_certificate.get(), signer.user_key.get()) != 1) {
        ERR_clear_error();
        throw sign_error("the User key does not belong to the User certificate");
    }
    // Pushing stores the bare pointer and takes no reference, so the certificates stay owned by
    // the signer. The User certificate is not pushed because CMS_sign adds it itself.
    ossl::x509_stack_view_ptr extra(sk_X509_new_null());
    if (!extra || !sk_X509_push(extra.get(), signer.spv_certificate.get()))
        fail_openssl("cannot list the certificates");
    for (const auto& cert : signer.extra_certificates)
        if (!sk_X509_push(extra.get(), cert.get()))
            fail_openssl("cannot list the certificates");
    // The BIO reads the content in place. As CMS_DETACHED is not among the flags below, CMS_sign
    // embeds these bytes, and the verification further down relies on that.
    ossl::bio_ptr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!in)
        fail_openssl("cannot sign");
    // CMS_BINARY: the blob is binary, no MIME canonicalisation.
    ossl::cms_ptr cms(CMS_sign(signer.user_certificate.get(), signer.user_key.get(), extra.get(), in.get(),
                               CMS_BINARY | CMS_NOSMIMECAP));
    if (!cms)
        fail_openssl("signing the taggant failed");
    bytes_t der = encode_der(cms.get(), i2d_CMS_ContentInfo, "cannot encode the CMS");

    // The wanted order serves twice: to rearrange the SET and later to compare it position by
    // position.
    std::vector<bytes_t> wanted{encode_cert(signer.user_certificate.get()), encode_cert(signer.spv_certificate.get())};
    for (const auto& cert : signer.extra_certificates)
        wanted.push_back(encode_cert(cert.get()));
    // The signature does not cover the certificate SET, so reordering it after signing leaves the
    // signature valid.
    order_certificates(der, wanted);

    // Read it back as the analyzer will: it decodes, re-encodes to the same
    // length, lists the User certificate first, and the signature verifies
    // over the embedded content.
    const unsigned char* p = der.data();
    // Three things are tested: the bytes decode, nothing trails them, and encoding again gives the
    // same size. With a null output pointer the i2d function only returns the length.
    ossl::cms_ptr check(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    if (!check || p != der.data() + der.size()
        || i2d_CMS_ContentInfo(check.get(), nullptr) != static_cast<int>(der.size()))
        fail_openssl("internal error: the reordered CMS does not decode");
    ossl::x509_stack_ptr certs(CMS_get1_certs(check.get()));
    // The equal count also keeps the index into the wanted list in range in the loop below.
    if (!certs || sk_X509_num(certs.get()) != static_cast<int>(wanted.size()))
        throw sign_error("internal error: the CMS lost certificates");
    for (int i = 0; i < sk_X509_num(certs.get()); ++i)
        if (encode_cert(sk_X509_value(certs.get(), i)) != wanted[static_cast<std::size_t>(i)])
            throw sign_error("internal error: the CMS certificates are not in the wanted order");
    bytes_t echoed;
    // CMS_NO_SIGNER_CERT_VERIFY leaves out the chain check, which is why no certificate store is
    // passed. What is verified is the signature over the embedded content, which is written to
    // this BIO.
    ossl::bio_ptr out(BIO_new(BIO_s_mem()));
    if (!out
        || CMS_verify(check.get(), nullptr, nullptr, nullptr, out.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
        fail_openssl("internal error: the CMS signature does not verify");
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    // The size is tested first because it sets the end of the range that is copied for the
    // comparison.
    if (size < 0 || bytes_t(data, data + size) != content)
        throw sign_error("internal error: the CMS content differs from the blob");
    return der;
}

// Both checks guard against mistakes of the caller, which must choose a length that leaves room
// for the CMS.
bytes_t make_container(const bytes_t& cms, std::uint32_t length)
{
    // The range is checked before the subtraction below, which is unsigned and would wrap for a
    // length smaller than the overhead plus one. Were the overhead 16 bytes, a length of 8192
    // would leave at most 8175 for the CMS.
    if (length < min_container_length || length > max_container_length)
        throw sign_error("internal error: container length out of range");
    // At least one zero padding byte must separate the CMS from the footer.
    if (cms.empty() || cms.size() > length - container_overhead - 1)
        throw sign_error("internal error: the CMS does not fit the container");
    return core::taggant::format::encode_container(cms, length);
}

}  // namespace taggant_sign
