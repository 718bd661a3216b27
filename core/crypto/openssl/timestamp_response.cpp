#include "core/crypto/openssl/timestamp_response.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include "core/crypto/openssl/bio.hpp"
#include "core/crypto/openssl/bounded_cache.hpp"
#include "core/crypto/openssl/certificate_cache.hpp"
#include "core/crypto/openssl/der.hpp"
#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/signed_data_fields.hpp"
#include "core/crypto/openssl/trust_caches.hpp"
#include "core/crypto/openssl/trust_store.hpp"
#include "core/iostreams/container_sink.hpp"
#include "core/time/calendar.hpp"

namespace core::crypto::openssl {
namespace {

using detail::signed_data_fields_t;
using detail::without_parameters;

// TS_VERIFY_CTX_free frees the context's store; the trusted store is only
// lent to it, so it is taken back first.
struct ts_verify_ctx_release {
    void operator()(TS_VERIFY_CTX* ctx) const noexcept
    {
        TS_VERIFY_CTX_set_store(ctx, nullptr);
        TS_VERIFY_CTX_free(ctx);
    }
};
using lent_ts_verify_ctx_ptr = std::unique_ptr<TS_VERIFY_CTX, ts_verify_ctx_release>;

using detail::time_stamp_chain_t;

// The chain check of a time-stamp signer as the library's time-stamp check
// makes it: the signer, the untrusted certificates (none, or the token's),
// the trusted store, the time-stamp-signing purpose.
time_stamp_chain_t time_stamp_chain(X509* signer, STACK_OF(X509) * untrusted, X509_STORE* store)
{
    time_stamp_chain_t result;
    detail::x509_store_ctx_ptr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, signer, untrusted) != 1)
        return result;
    if (X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_TIMESTAMP_SIGN) != 1)
        return result;
    if (X509_verify_cert(ctx.get()) <= 0)
        return result;
    const detail::x509_stack_ptr chain(X509_STORE_CTX_get1_chain(ctx.get()));
    if (!chain)
        return result;
    while (sk_X509_num(chain.get()) > 0)
        result.chain.emplace(result.chain.begin(), detail::x509_ptr(sk_X509_pop(chain.get())));
    result.valid = true;
    return result;
}

// time_stamp_chain with its results remembered in the trust. The result
// depends on the signer, on the untrusted certificates in their order, on
// the certificates of the store and on the store's verify callback
// (validity periods are not enforced, so not on the time); all of them are
// in the key.
time_stamp_chain_t time_stamp_chain_cached(const trust_store_t& trust, X509* signer, STACK_OF(X509) * untrusted)
{
    X509_STORE* const store = trust.store();
    auto& cache = trust.caches().time_stamp_chains;
    if (signer == nullptr || store == nullptr)
        return time_stamp_chain(signer, untrusted, store);
    cache_key_builder_t builder;
    static const unsigned char label[] = "time-stamp signer chain v2";
    builder.add(label, sizeof label);
    builder.add(signer);
    const int untrusted_count = untrusted != nullptr ? sk_X509_num(untrusted) : 0;
    const unsigned char count_bytes[] = {static_cast<unsigned char>(untrusted_count & 0xFF),
                                         static_cast<unsigned char>((untrusted_count >> 8) & 0xFF)};
    builder.add(count_bytes, sizeof count_bytes);
    for (int i = 0; i < untrusted_count; ++i)
        builder.add(sk_X509_value(untrusted, i));
    const X509_STORE_CTX_verify_cb callback = X509_STORE_get_verify_cb(store);
    unsigned char callback_bytes[sizeof callback];
    std::memcpy(callback_bytes, &callback, sizeof callback);
    builder.add(callback_bytes, sizeof callback_bytes);
    const detail::x509_stack_ptr trusted(X509_STORE_get1_all_certs(store));
    if (!trusted || untrusted_count > 0xFFFF)
        return time_stamp_chain(signer, untrusted, store);
    for (int i = 0; i < sk_X509_num(trusted.get()); ++i)
        builder.add(sk_X509_value(trusted.get(), i));
    const std::optional<cache_key_t> key = builder.finish();
    if (!key)
        return time_stamp_chain(signer, untrusted, store);
    if (auto known = cache.find(*key))
        return std::move(*known);
    time_stamp_chain_t result = time_stamp_chain(signer, untrusted, store);
    cache.insert(*key, result);
    return result;
}

// An ESS signing-certificate attribute as the library's time-stamp check
// reads it (RFC 2634 5.4, RFC 5035 3). False when it is present but not a
// SEQUENCE that decodes: the library's own check then judges the token.
template <class T>
bool ess_attribute(PKCS7_SIGNER_INFO* info, int nid, T* (*decode)(T**, const unsigned char**, long), T*& out)
{
    out = nullptr;
    ASN1_TYPE* attribute = PKCS7_get_signed_attribute(info, nid);
    if (attribute == nullptr)
        return true;
    if (attribute->type != V_ASN1_SEQUENCE || attribute->value.sequence == nullptr)
        return false;
    const unsigned char* p = attribute->value.sequence->data;
    out = decode(nullptr, &p, attribute->value.sequence->length);
    return out != nullptr;
}

using bio_chain_ptr = std::unique_ptr<BIO, detail::deleter_t<BIO_free_all>>;
using ess_signing_cert_ptr = std::unique_ptr<ESS_SIGNING_CERT, detail::deleter_t<ESS_SIGNING_CERT_free>>;
using ess_signing_cert_v2_ptr = std::unique_ptr<ESS_SIGNING_CERT_V2, detail::deleter_t<ESS_SIGNING_CERT_V2_free>>;

// The one SignerInfo of a token that is a SignedData; null for no token,
// another content type, or any other number of SignerInfos.
PKCS7_SIGNER_INFO* sole_token_signer(PKCS7* token)
{
    if (token == nullptr || !PKCS7_type_is_signed(token))
        return nullptr;
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(token);
    if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != 1)
        return nullptr;
    return sk_PKCS7_SIGNER_INFO_value(infos, 0);
}

// RFC 3161 2.4.1 / RFC 5652 5.6: the token's signature, as the library's
// TS_RESP_verify_signature checks it (one SignerInfo, embedded content, the
// signer among the token's certificates, its chain to the store for the
// time-stamp-signing purpose with the token's certificates as untrusted
// intermediates, the ESS signing-certificate check against that chain, the
// signature), with the chain taken from the cache. A token whose ESS
// attributes do not decode goes to the library's function itself.
bool token_signature_verifies(const trust_store_t& trust, TS_RESP* response)
{
    PKCS7* token = TS_RESP_get_token(response);
    PKCS7_SIGNER_INFO* const info = sole_token_signer(token);
    if (info == nullptr)
        return false;
    if (PKCS7_get_detached(token))
        return false;
    ESS_SIGNING_CERT* ss = nullptr;
    ESS_SIGNING_CERT_V2* ssv2 = nullptr;
    const bool decoded = ess_attribute(info, NID_id_smime_aa_signingCertificate, d2i_ESS_SIGNING_CERT, ss);
    const ess_signing_cert_ptr ss_owner(ss);
    const bool decoded_v2 = ess_attribute(info, NID_id_smime_aa_signingCertificateV2, d2i_ESS_SIGNING_CERT_V2, ssv2);
    const ess_signing_cert_v2_ptr ssv2_owner(ssv2);
    if (!decoded || !decoded_v2)
        return TS_RESP_verify_signature(token, nullptr, trust.store(), nullptr) == 1;

    const detail::x509_stack_view_ptr signers(PKCS7_get0_signers(token, nullptr, 0));
    if (!signers || sk_X509_num(signers.get()) != 1)
        return false;
    X509* const signer = sk_X509_value(signers.get(), 0);
    const time_stamp_chain_t chain = time_stamp_chain_cached(trust, signer, token->d.sign->cert);
    if (!chain.valid)
        return false;
    const detail::x509_stack_view_ptr chain_list(sk_X509_new_null());
    if (!chain_list)
        return false;
    for (const auto& certificate : chain.chain)
        if (sk_X509_push(chain_list.get(), certificate.get()) <= 0)
            return false;
    if (OSSL_ESS_check_signing_certs(ss, ssv2, chain_list.get(), 1) <= 0)
        return false;

    const bio_chain_ptr content(PKCS7_dataInit(token, nullptr));
    if (!content)
        return false;
    char buffer[4096];
    while (BIO_read(content.get(), buffer, sizeof buffer) > 0)
        continue;
    return PKCS7_signatureVerify(content.get(), token, info, signer) > 0;
}

// RFC 3161 2.4.2 / RFC 5652 5: the token is a SignedData with exactly one
// SignerInfo whose certificate is carried in the token. Its chain must be
// built from that certificate and the trusted store alone, for the
// time-stamp-signing purpose, with the store's verify_callback in force.
// OpenSSL 3's TS_RESP_verify_response also offers the token's other
// certificates as untrusted intermediates, which would accept a time-stamp
// authority below an intermediate CA; this check refuses it.
time_stamp_chain_t signer_chain_to_store(const trust_store_t& trust, TS_RESP* response)
{
    PKCS7* token = TS_RESP_get_token(response);
    if (sole_token_signer(token) == nullptr || PKCS7_get_detached(token))
        return {};
    detail::x509_stack_view_ptr signers(PKCS7_get0_signers(token, nullptr, 0));
    if (!signers || sk_X509_num(signers.get()) != 1)
        return {};
    return time_stamp_chain_cached(trust, sk_X509_value(signers.get(), 0), nullptr);
}

constexpr std::int64_t micros_per_second = 1000000;

// Floor and ceiling of a division by a positive divisor.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a / b + (a % b > 0 ? 1 : 0); }

// RFC 3161 2.4.2: "genTime GeneralizedTime", whose encoding "MUST terminate
// with a 'Z'", seconds always present, a fraction of a second after a "."
// when the TSA has one. A local time, or one with an offset, names no
// instant the verifier can rely on. The time in microseconds since the
// epoch, and whether digits beyond the microseconds are not all zero.
struct gen_time_t {
    std::int64_t microseconds = 0;
    bool finer = false;
};

std::optional<gen_time_t> read_gen_time(const ASN1_GENERALIZEDTIME* time)
{
    using core::time::read_digits;
    if (time == nullptr || ASN1_STRING_type(time) != V_ASN1_GENERALIZEDTIME)
        return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                                static_cast<std::size_t>(ASN1_STRING_length(time)));
    std::size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!read_digits(text, at, 4, year) || !read_digits(text, at, 2, month) || !read_digits(text, at, 2, day)
        || !read_digits(text, at, 2, hour) || !read_digits(text, at, 2, minute) || !read_digits(text, at, 2, second))
        return std::nullopt;
    gen_time_t result;
    std::int64_t fraction = 0;
    if (at < text.size() && text[at] == '.') {
        const std::size_t first = ++at;
        for (; at < text.size() && core::time::is_digit(text[at]); ++at) {
            if (at - first < 6)
                fraction = fraction * 10 + (text[at] - '0');
            else if (text[at] != '0')
                result.finer = true;
        }
        if (at == first)
            return std::nullopt;
        for (std::size_t digits = at - first; digits < 6; ++digits)
            fraction *= 10;
    }
    if (at + 1 != text.size() || text[at] != 'Z')
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > core::time::days_in_month(year, month) || hour > 23 || minute > 59
        || second > 60)
        return std::nullopt;
    result.microseconds =
        static_cast<std::int64_t>(core::time::utc_seconds(year, month, day, hour, minute, second)) * micros_per_second
        + fraction;
    return result;
}

// Accuracy ::= SEQUENCE { seconds INTEGER OPTIONAL, millis [0] INTEGER
// (1..999) OPTIONAL, micros [1] INTEGER (1..999) OPTIONAL }, in
// microseconds; 0 without the field. A value out of its range only widens
// the interval, and is taken as it stands; a negative one would narrow it,
// and one that cannot be read says nothing: none for either. A field past
// a thousand centuries counts as that much, which no certificate covers.
std::optional<std::int64_t> accuracy_microseconds(const TS_ACCURACY* accuracy)
{
    if (accuracy == nullptr)
        return 0;
    constexpr std::int64_t cap = std::int64_t{100000} * 366 * 86400;
    const auto field = [&](const ASN1_INTEGER* value, std::int64_t unit) -> std::optional<std::int64_t> {
        if (value == nullptr)
            return 0;
        std::int64_t read = 0;
        if (ASN1_INTEGER_get_int64(&read, value) != 1) {
            // Too large for 64 bits, or not an INTEGER: only the former
            // has a sign the library still gives.
            if (ASN1_STRING_type(value) == V_ASN1_INTEGER && ASN1_STRING_length(value) > 8)
                return cap * unit;
            return std::nullopt;
        }
        if (read < 0)
            return std::nullopt;
        return std::min(read, cap) * unit;
    };
    const auto seconds = field(TS_ACCURACY_get_seconds(accuracy), micros_per_second);
    const auto millis = field(TS_ACCURACY_get_millis(accuracy), 1000);
    const auto micros = field(TS_ACCURACY_get_micros(accuracy), 1);
    if (!seconds || !millis || !micros)
        return std::nullopt;
    return *seconds + *millis + *micros;
}

// A certificate's validity field in seconds since the epoch; none when it
// cannot be read.
std::optional<std::time_t> seconds_of(const ASN1_TIME* time)
{
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1)
        return std::nullopt;
    return core::time::utc_seconds(tm);
}

// RFC 3161 4 and RFC 5280 4.1.2.5: the TSA signs only while its certificate
// and the chain above it are valid. A token dated outside that span was made
// with a key retired or not yet certified, or was dated falsely; it dates
// nothing. The whole interval must lie within the span, as any instant of it
// may be the true time.
bool valid_over(X509* certificate, const timestamp_interval_t& interval)
{
    const auto from = seconds_of(X509_get0_notBefore(certificate));
    const auto to = seconds_of(X509_get0_notAfter(certificate));
    return from && to && interval.within(*from, *to);
}

// RFC 5652 5.3 and 11.1, as for the taggant's own CMS: the token's
// SignerInfo carries exactly one content-type attribute, with exactly one
// value, equal to eContentType, which RFC 3161 2.4.2 fixes as id-ct-TSTInfo.
// The library's token check looks at none of this, so without it a TSA's
// signature over other content (an id-data attribute) would pass for a
// token once the unsigned eContentType is set to id-ct-TSTInfo.
bool token_content_type_matches(TS_RESP* response)
{
    PKCS7* token = TS_RESP_get_token(response);
    if (token == nullptr || !PKCS7_type_is_signed(token) || token->d.sign == nullptr
        || token->d.sign->contents == nullptr)
        return false;
    const ASN1_OBJECT* content_type = token->d.sign->contents->type;
    if (content_type == nullptr || OBJ_obj2nid(content_type) != NID_id_smime_ct_TSTInfo)
        return false;
    PKCS7_SIGNER_INFO* const info = sole_token_signer(token);
    if (info == nullptr)
        return false;
    const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS7_get_signed_attributes(info);
    const int at = X509at_get_attr_by_NID(attributes, NID_pkcs9_contentType, -1);
    if (at < 0 || X509at_get_attr_by_NID(attributes, NID_pkcs9_contentType, at) >= 0)
        return false;
    X509_ATTRIBUTE* attribute = X509at_get_attr(attributes, at);
    if (X509_ATTRIBUTE_count(attribute) != 1)
        return false;
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    return value != nullptr && value->type == V_ASN1_OBJECT && OBJ_cmp(value->value.object, content_type) == 0;
}

// RFC 3161 lets a token follow them: one SignerInfo without unsigned
// attributes, no revocation data, only plain certificates (the TSA's own
// among them is usual and allowed), the version numbers its layout calls for
// (the content is id-ct-TSTInfo, so the SignedData is version 3), algorithm
// parameters no more than an explicit NULL, and digestAlgorithms naming the
// signer's digest alone. The token's signature covers none of these bytes.
bool token_framing_is_strict(TS_RESP* response)
{
    PKCS7* token = TS_RESP_get_token(response);
    PKCS7_SIGNER_INFO* const info = sole_token_signer(token);
    if (info == nullptr)
        return false;
    if (X509at_get_attr_count(PKCS7_get_attributes(info)) >= 0)
        return false;
    X509_ALGOR* digest = nullptr;
    X509_ALGOR* signature = nullptr;
    PKCS7_SIGNER_INFO_get0_algs(info, nullptr, &digest, &signature);
    if (!without_parameters(digest) || !without_parameters(signature))
        return false;
    const ASN1_OBJECT* digest_oid = nullptr;
    X509_ALGOR_get0(&digest_oid, nullptr, nullptr, digest);
    const signed_data_fields_t fields(token);
    return !fields.carries_revocation_data() && fields.certificates_are_plain()
           && fields.digest_algorithms_are(digest_oid) && fields.versions_as_required(false);
}

}  // namespace

detail::ts_resp_ptr decode_timestamp_response(const unsigned char* p, const unsigned char* end)
{
    detail::ts_resp_ptr response = decode_response_with_shared_certificates(p, end);
    if (!response)
        response.reset(d2i_TS_RESP(nullptr, &p, static_cast<long>(end - p)));
    ERR_clear_error();
    return response;
}

bool verify_timestamp_response(const trust_store_t& trust, TS_RESP* response, TS_REQ* request, std::error_code* why)
{
    if (why != nullptr)
        why->clear();
    // The library's queue entries are dropped on the way out: the queue is
    // emptied, and the mark restores it to that.
    clear_error_queue();
    const error_mark_t drop_entries;

    if (response == nullptr || request == nullptr)
        return false;
    lent_ts_verify_ctx_ptr ctx(TS_REQ_to_TS_VERIFY_CTX(request, nullptr));
    if (!ctx)
        return false;
    // The library checks the status, version, policy, imprint and nonce; the
    // token's content type and framing, which it leaves alone, and its
    // signature (its TS_VFY_SIGNATURE) are checked beside it, the latter with
    // the same steps, the signer's chain remembered across files.
    TS_VERIFY_CTX_set_store(ctx.get(), trust.store());
    if (TS_RESP_verify_response(ctx.get(), response) == 0 || !token_content_type_matches(response)
        || !token_framing_is_strict(response) || !token_signature_verifies(trust, response))
        return false;
    const time_stamp_chain_t chain = signer_chain_to_store(trust, response);
    if (!chain.valid)
        return false;

    // The token is genuine; what follows decides whether it counts.
    const auto refuse = [why](timestamp_errc reason, std::size_t depth = 0) {
        if (why != nullptr)
            *why = make_timestamp_error(reason, static_cast<int>(depth));
        return false;
    };
    TS_TST_INFO* const info = TS_RESP_get_tst_info(response);
    if (info == nullptr || !read_gen_time(TS_TST_INFO_get_time(info)))
        return refuse(timestamp_errc::gen_time_not_utc);
    const std::optional<timestamp_interval_t> interval = timestamp_interval(response);
    if (!interval)
        return refuse(timestamp_errc::accuracy_malformed);
    for (std::size_t depth = 0; depth < chain.chain.size(); ++depth)
        if (!valid_over(chain.chain[depth].get(), *interval))
            return refuse(timestamp_errc::certificate_out_of_validity, depth);
    // Every certificate of the chain, the root included (a root is looked
    // up as its own issuer). RFC 3161 4: a TSA revoked for a reason that
    // does not put its key in doubt keeps the tokens made before the
    // revocation; any other revocation voids them all.
    if (const revocation_set_t* const revocations = trust.revocations()) {
        for (std::size_t depth = 0; depth < chain.chain.size(); ++depth) {
            X509* const certificate = chain.chain[depth].get();
            X509* const issuer = depth + 1 < chain.chain.size() ? chain.chain[depth + 1].get() : certificate;
            const std::optional<revocation_t> found = revocations->find(certificate, issuer);
            if (found && !(keeps_earlier_tokens(*found) && found->time && interval->ends_before(*found->time)))
                return refuse(timestamp_errc::certificate_revoked, depth);
        }
    }
    return true;
}

bool timestamp_interval_t::ends_before(std::time_t t) const
{
    return floor_div(latest, micros_per_second) < static_cast<std::int64_t>(t);
}

bool timestamp_interval_t::starts_at_or_after(std::time_t t) const
{
    return floor_div(earliest, micros_per_second) >= static_cast<std::int64_t>(t);
}

bool timestamp_interval_t::within(std::time_t from, std::time_t to) const
{
    return starts_at_or_after(from) && ceil_div(latest, micros_per_second) <= static_cast<std::int64_t>(to);
}

std::optional<timestamp_interval_t> timestamp_interval(TS_RESP* response)
{
    TS_TST_INFO* const info = response != nullptr ? TS_RESP_get_tst_info(response) : nullptr;
    if (info == nullptr)
        return std::nullopt;
    const std::optional<gen_time_t> time = read_gen_time(TS_TST_INFO_get_time(info));
    const std::optional<std::int64_t> accuracy = accuracy_microseconds(TS_TST_INFO_get_accuracy(info));
    if (!time || !accuracy)
        return std::nullopt;
    return timestamp_interval_t{time->microseconds - *accuracy, time->microseconds + *accuracy + (time->finer ? 1 : 0)};
}

std::vector<unsigned char> timestamp_nonce(TS_RESP* response)
{
    // A response without a granted status has no TSTInfo and so no nonce.
    TS_TST_INFO* const info = response != nullptr ? TS_RESP_get_tst_info(response) : nullptr;
    const ASN1_INTEGER* const nonce = info != nullptr ? TS_TST_INFO_get_nonce(info) : nullptr;
    if (nonce == nullptr)
        return {};
    std::vector<unsigned char> der = detail::encode_der(nonce, i2d_ASN1_INTEGER);
    if (der.empty())
        throw cms_exception("Failed to encode the time-stamp nonce.");
    return der;
}

std::string timestamp_text(TS_RESP* response)
{
    if (response == nullptr)
        return {};
    std::string text;
    iostreams::container_sink<std::string> text_sink(text);
    bio_sink_t sink([&text_sink](const char* data, std::int64_t count) { return text_sink.write(data, count); });
    if (TS_TST_INFO* info = TS_RESP_get_tst_info(response)) {
        // A malformed time prints "Bad time value"; that text is the result.
        ASN1_GENERALIZEDTIME_print(sink.bio(), TS_TST_INFO_get_time(info));
        sink.rethrow_if_failed();
        ERR_clear_error();
    }
    return text;
}

std::optional<std::time_t> timestamp_time(TS_RESP* response)
{
    if (response == nullptr)
        return std::nullopt;
    TS_TST_INFO* info = TS_RESP_get_tst_info(response);
    std::tm tm{};
    const bool read = info != nullptr && ASN1_TIME_to_tm(TS_TST_INFO_get_time(info), &tm) == 1;
    ERR_clear_error();
    if (!read)
        return std::nullopt;
    return core::time::utc_seconds(tm);
}

}  // namespace core::crypto::openssl
