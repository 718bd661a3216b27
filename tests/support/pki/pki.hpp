#pragma once

// A small PKI toolkit for tests, on the OpenSSL API: keys, X.509
// certificates, CMS SignedData and RFC 3161 time-stamp responses, all made
// at test time. Times are always given explicitly, so fixtures are
// deterministic where time matters (RSA signatures are deterministic too;
// DSA/ECDSA signatures are not).
//
//   using namespace test_support::pki;
//   auto root_key = key_t::rsa();
//   auto root = certificate_builder_t(root_key).subject(name_t().cn("Root")).ca(1).self_sign();
//   auto leaf_key = key_t::ec();
//   auto leaf = certificate_builder_t(leaf_key).subject(name_t().cn("Leaf")).sign(root, root_key);
//   bytes_t cms = cms_builder_t(content).signer(leaf, leaf_key).certificates({leaf, root}).build();
//
// The shared taggant PKI (taggant_pki_t::instance()) gives a ready-made root
// for the taggant signers (stand-in for the IEEE Root CA), an SPV and a User
// certificate below it, and a time-stamping root with a TSA below it.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace test_support::pki {

using bytes_t = std::vector<unsigned char>;

// Seconds since the epoch of a UTC calendar time.
std::time_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

bytes_t sha256(const bytes_t& data);
bytes_t read_file(const boost::filesystem::path& path);
void write_file(const boost::filesystem::path& path, const bytes_t& bytes);
void write_file(const boost::filesystem::path& path, const std::string& text);

// ---------------------------------------------------------------- keys

// Qualify it (test_support::pki::key_t): under a using-directive the name
// clashes with POSIX key_t from <sys/types.h>.
class key_t {
public:
    static key_t rsa(int bits = 2048, unsigned long exponent = 65537);
    static key_t dsa(int bits = 1024);  // q of 160 bits (its top bit is set)
    static key_t ec(const std::string& curve = "P-256", bool compressed = false);
    static key_t ed25519();
    static key_t dh();  // ffdhe2048: a key type the library decodes but no view supports

    EVP_PKEY* get() const { return key_.get(); }
    std::string pem_private() const;

private:
    explicit key_t(EVP_PKEY* key);
    std::shared_ptr<EVP_PKEY> key_;
};

// ---------------------------------------------------------------- names

// An X.509 Name built attribute by attribute, in encoded order.
class name_t {
public:
    // field: a short or long name ("CN", "organizationName") or a dotted OID.
    // type: MBSTRING_UTF8 (the library picks the string type) or an explicit
    // ASN.1 type: V_ASN1_BMPSTRING (value given in UTF-8, stored as UCS-2),
    // V_ASN1_PRINTABLESTRING, V_ASN1_UTF8STRING, V_ASN1_OCTET_STRING (raw
    // bytes, not a character string), ...
    // same_rdn: join the previous attribute's RDN (a multi-valued RDN).
    name_t& add(const std::string& field, const std::string& value, int type = 0x1000 /* MBSTRING_UTF8 */,
                bool same_rdn = false);
    name_t& cn(const std::string& value) { return add("CN", value); }
    name_t& bmp_cn(const std::string& utf8_value);  // CN as a BMPString
    bool empty() const { return entries_.empty(); }

    std::shared_ptr<X509_NAME> build() const;

private:
    struct entry_t {
        std::string field;
        std::string value;
        int type;
        bool same_rdn;
    };
    std::vector<entry_t> entries_;
};

// ---------------------------------------------------------------- certificates

class certificate_t {
public:
    certificate_t() = default;
    explicit certificate_t(X509* owned);  // takes ownership
    static certificate_t from_bytes(const bytes_t& der_or_pem);

    X509* get() const { return certificate_.get(); }
    explicit operator bool() const { return certificate_ != nullptr; }
    bytes_t der() const;
    std::string pem() const;
    void write_der(const boost::filesystem::path& path) const;
    void write_pem(const boost::filesystem::path& path) const;

private:
    std::shared_ptr<X509> certificate_;
};

class certificate_builder_t {
public:
    explicit certificate_builder_t(const key_t& subject_key);

    certificate_builder_t& subject(const name_t& name);      // default: empty Name
    certificate_builder_t& issuer_name(const name_t& name);  // overrides the issuer's subject
    certificate_builder_t& serial(std::int64_t value);       // default 1; negative and zero allowed
    certificate_builder_t& serial_hex(const std::string& hex, bool negative = false);
    certificate_builder_t& validity(std::time_t not_before, std::time_t not_after);  // default 2020..2040
    certificate_builder_t& version(long value);  // the encoded number; default 2 (v3)
    // basicConstraints critical CA:TRUE (pathlen when >= 0), keyUsage
    // critical keyCertSign, cRLSign.
    certificate_builder_t& ca(int path_length = -1);
    // Extended key usage timeStamping (critical) and keyUsage digitalSignature.
    certificate_builder_t& time_stamping();
    // Any extension in the library's configuration syntax, e.g.
    // ("keyUsage", "critical,digitalSignature"), ("subjectAltName", "DNS:x").
    certificate_builder_t& extension(const std::string& name, const std::string& value);
    // An extension with a raw extnValue (e.g. an unknown OID).
    certificate_builder_t& raw_extension(const std::string& oid, const bytes_t& value, bool critical = false);
    certificate_builder_t& key_identifiers(bool on);  // subject/authority key ids; default on
    certificate_builder_t& digest(const EVP_MD* md);  // default SHA-256

    certificate_t sign(const certificate_t& issuer, const key_t& issuer_key) const;
    certificate_t self_sign() const;

private:
    certificate_t make(X509* issuer, const key_t& issuer_key) const;

    key_t key_;
    name_t subject_;
    std::optional<name_t> issuer_name_;
    std::int64_t serial_ = 1;
    std::optional<std::pair<std::string, bool>> serial_hex_;
    std::time_t not_before_;
    std::time_t not_after_;
    long version_ = 2;
    std::vector<std::pair<std::string, std::string>> extensions_;
    struct raw_extension_t {
        std::string oid;
        bytes_t value;
        bool critical;
    };
    std::vector<raw_extension_t> raw_extensions_;
    bool key_identifiers_ = true;
    const EVP_MD* digest_;
};

// ---------------------------------------------------------------- CMS

class cms_builder_t {
public:
    explicit cms_builder_t(bytes_t content);

    // A SignerInfo made with this certificate and key (the certificate is
    // not carried unless it is in certificates()).
    cms_builder_t& signer(const certificate_t& certificate, const key_t& key);
    // The certificates carried in the SignedData. By default they are
    // encoded in the order given here (certificate_order_as_given); DER sorts
    // a SET OF by encoding, so OpenSSL alone would put them in that order.
    cms_builder_t& certificates(std::vector<certificate_t> list);
    cms_builder_t& der_sorted_certificates(bool on = true);
    cms_builder_t& detached(bool on = true);
    cms_builder_t& signed_attributes(bool on);  // default on (no S/MIME capabilities)
    cms_builder_t& digest(const EVP_MD* md);    // default SHA-256

    bytes_t build() const;

private:
    bytes_t content_;
    std::vector<std::pair<certificate_t, key_t>> signers_;
    std::vector<certificate_t> certificates_;
    bool sorted_ = false;
    bool detached_ = false;
    bool signed_attributes_ = true;
    const EVP_MD* digest_;
};

// The certificates of a DER ContentInfo/SignedData in their encoded order.
std::vector<certificate_t> encoded_certificates(const bytes_t& cms);
// Re-encodes the certificates [0] IMPLICIT SET of a DER SignedData in the
// given order (indices into the encoded order). The SET's length does not
// change and the signatures do not cover it, so the CMS stays valid.
bytes_t reorder_certificates(const bytes_t& cms, const std::vector<std::size_t>& order);

// ---------------------------------------------------------------- CRLs

struct crl_entry_t {
    std::int64_t serial;
    std::time_t time;
    int reason = -1;                                       // CRLReason, -1 for none
    std::optional<std::time_t> invalidity = std::nullopt;  // the invalidityDate extension
    // A critical certificateIssuer extension naming this issuer (RFC 5280
    // 5.3.3): the entry, and those after it, are another CA's.
    std::optional<name_t> certificate_issuer = std::nullopt;
};

// A v2 CRL (PEM) over `entries`, signed with `key` under `issuer`'s name:
// pass another key than the issuer's to get a CRL that does not verify.
std::string make_crl_pem(const certificate_t& issuer, const key_t& key, const std::vector<crl_entry_t>& entries);
// The same under a name given here, e.g. the issuer's written otherwise.
std::string make_crl_pem(const name_t& issuer, const key_t& key, const std::vector<crl_entry_t>& entries);

// The certificate with its ECDSA signature (r, s) rewritten as (r, n - s),
// n the order of `issuer_key`'s curve: it still verifies, but its DER and
// thumbprint differ. Anyone can do it without a key.
certificate_t with_mirrored_ecdsa_signature(const certificate_t& certificate, const key_t& issuer_key);

// ---------------------------------------------------------------- RFC 3161

// What the token's signed content-type attribute (RFC 5652 11.1) holds; any
// change is re-signed with the TSA's key, so the token's signature verifies.
enum class token_content_type_t {
    as_made,     // once, id-ct-TSTInfo, as the library makes it
    re_signed,   // unchanged, but signed again: the control for the others
    data,        // once, id-data (eContentType stays id-ct-TSTInfo)
    absent,      // no content-type attribute
    twice,       // two attributes, both id-ct-TSTInfo
    two_values,  // one attribute with the values id-ct-TSTInfo and id-ct-TSTInfo
};

class timestamp_builder_t {
public:
    // The TSA's certificate needs a critical extendedKeyUsage of
    // timeStamping only (TS_RESP_CTX refuses it otherwise).
    timestamp_builder_t(const certificate_t& tsa, const key_t& tsa_key);

    timestamp_builder_t& imprint(const bytes_t& digest, const EVP_MD* md = nullptr);  // default SHA-256
    timestamp_builder_t& imprint_of(const bytes_t& data);                             // SHA-256 of data
    timestamp_builder_t& policy(const std::string& oid);                              // default "1.1.3"
    timestamp_builder_t& nonce(std::optional<std::uint64_t> value);                   // default none
    // genTime; fraction_digits > 0 writes that many digits of microseconds
    // (trailing zeros dropped by the library), e.g. (t, 250000, 2) -> ".25".
    timestamp_builder_t& time(std::time_t seconds, long microseconds = 0, unsigned fraction_digits = 0);
    timestamp_builder_t& serial(std::uint64_t value);  // default 1
    // The TSTInfo's accuracy field; none by default (all zero: none).
    timestamp_builder_t& accuracy(int seconds, int millis = 0, int micros = 0);
    // genTime written as this text, whatever its form (e.g. without the
    // "Z"); the token is signed again over it, so its signature verifies.
    timestamp_builder_t& gen_time_text(const std::string& text);
    timestamp_builder_t& extra_certificates(std::vector<certificate_t> list);  // e.g. an intermediate
    timestamp_builder_t& include_signer(bool on);               // certReq: signer certificate in the token; default on
    timestamp_builder_t& tsa_name(bool on);                     // TSTInfo names the TSA; default off
    timestamp_builder_t& ess_cert_id_digest(const EVP_MD* md);  // SHA-1: SigningCertificate; else V2
    timestamp_builder_t& rejected(bool on = true);              // status rejection, no token
    timestamp_builder_t& content_type(token_content_type_t how);
    // Changes the finished token in place, after any content-type rewrite and
    // without signing again: for the parts its signature does not cover.
    timestamp_builder_t& edit_token(std::function<void(PKCS7*)> edit);

    bytes_t build() const;  // DER TimeStampResp

private:
    certificate_t tsa_;
    key_t key_;
    bytes_t digest_;
    const EVP_MD* imprint_md_;
    std::string policy_ = "1.1.3";
    std::optional<std::uint64_t> nonce_;
    std::time_t seconds_;
    long microseconds_ = 0;
    unsigned fraction_digits_ = 0;
    std::uint64_t serial_ = 1;
    int accuracy_seconds_ = 0, accuracy_millis_ = 0, accuracy_micros_ = 0;
    std::optional<std::string> gen_time_text_;
    std::vector<certificate_t> extra_;
    bool include_signer_ = true;
    bool tsa_name_ = false;
    const EVP_MD* ess_digest_ = nullptr;
    bool rejected_ = false;
    token_content_type_t content_type_ = token_content_type_t::as_made;
    std::function<void(PKCS7*)> edit_;
};

// ---------------------------------------------------------------- shared PKI

// Generated once per process. Subjects (all with a CN):
//   root      "Taggant Test Root CA" (self-signed, CA pathlen 1): the signers' anchor
//   spv       "Taggant Test SPV" (CA pathlen 0, issued by root)
//   user      "Taggant Test User" (end entity, issued by spv)
//   tsa_root  "Taggant Test TSA Root" (self-signed, CA): the time-stamping anchor
//   tsa       "Taggant Test TSA" (time stamping, issued by tsa_root)
// Validity 2020-01-01 .. 2040-01-01; RSA 1024-bit keys (fast to generate),
// SHA-256 signatures.
struct taggant_pki_t {
    key_t root_key, spv_key, user_key, tsa_root_key, tsa_key;
    certificate_t root, spv, user, tsa_root, tsa;

    static const taggant_pki_t& instance();

    // CMS SignedData over content, signed by user, carrying {user, spv} with
    // the User certificate first in the encoded order.
    bytes_t sign(const bytes_t& content) const;
    // A granted RFC 3161 response from tsa whose imprint is SHA-256(blob),
    // policy 1.1.3, at the given time.
    bytes_t timestamp(const bytes_t& blob, std::time_t when = utc(2024, 1, 2, 3, 4, 5)) const;
    // Writes root.pem and tsa-root.pem into directory (created if needed):
    // the anchor files of the analyzer's --anchor / --anchor-tsa.
    void write_anchors(const boost::filesystem::path& directory) const;

private:
    taggant_pki_t();
};

}  // namespace test_support::pki
