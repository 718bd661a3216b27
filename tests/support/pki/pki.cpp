/*
 * Creates the cryptographic material that tests need through OpenSSL: keys, X.509 certificates,
 * CMS signatures, RFC 3161 time-stamp responses and CRLs. The builders' setters just store values,
 * and the OpenSSL objects come into being in the final build or sign call, which is const, so one
 * builder can serve several times. Names feed certificates, and certificates together with their
 * keys feed the CMS and time-stamp builders. The time-stamp builder first lets the library make a
 * regular response and then rewrites parts of it on request. A shared PKI with two separate roots
 * ties the pieces together, and failed checks surface as std::runtime_error.
 */
#include "tests/support/pki/pki.hpp"

#include "core/crypto/openssl/certificate_set.hpp"
#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/timestamp_request.hpp"
#include "core/crypto/openssl/x509.hpp"
#include "tests/support/files.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

namespace test_support::pki {
namespace {

using namespace core::crypto::openssl::detail;

// Every failure of the toolkit is a broken test set-up: say which call
// failed and why.
[[noreturn]] void fail(const std::string& what)
{
    // The text starts with the failed step and gains the oldest queued OpenSSL error, which tends
    // to be the root cause. With an empty queue the step alone is reported.
    std::string text = "test PKI: " + what;
    if (const unsigned long code = ERR_get_error()) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += ": ";
        text += reason;
    }
    // Drops the errors still queued behind the reported one, so that a test which catches this
    // exception does not find them attached to a later, unrelated failure.
    ERR_clear_error();
    throw std::runtime_error(text);
}

// The message is built by the caller before the call, on success too, so it must not depend on the
// condition being true.
void check(bool ok, const std::string& what)
{
    if (!ok)
        fail(what);
}

// Works with any i2d function: given a null output pointer, i2d allocates the buffer itself and
// returns its length, or a value below 1 on failure.
template <class T, class Encode>
bytes_t encode(const T* object, Encode i2d)
{
    unsigned char* der = nullptr;
    const int length = i2d(object, &der);
    // Takes the buffer over before the check, so it is freed both when check throws and after the
    // bytes are copied into the result.
    openssl_buffer_ptr owner(der);
    check(length > 0 && der != nullptr, "DER encoding");
    return {der, der + length};
}

// BIO_get_mem_data hands out a pointer into the BIO's own buffer. The bytes are copied here
// because that pointer dies with the BIO.
bytes_t bio_bytes(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return {data, data + length};
}

// The fixed clock handed to the time-stamp context as callback data. It is passed by address, so
// it has to outlive the creation of the response.
struct time_source_t {
    long seconds;
    long microseconds;
};

// Replaces the system clock, which makes genTime repeatable. Returning 1 tells the library that
// the time was obtained.
int time_callback(TS_RESP_CTX*, void* data, long* seconds, long* microseconds)
{
    const auto* source = static_cast<const time_source_t*>(data);
    *seconds = source->seconds;
    *microseconds = source->microseconds;
    return 1;
}

// `data` points at a std::uint64_t owned by the caller. The library takes over the returned
// integer, hence the release; a null result makes the response creation fail.
ASN1_INTEGER* serial_callback(TS_RESP_CTX*, void* data)
{
    asn1_integer_ptr serial(ASN1_INTEGER_new());
    if (!serial || ASN1_INTEGER_set_uint64(serial.get(), *static_cast<const std::uint64_t*>(data)) != 1)
        return nullptr;
    return serial.release();
}

}  // namespace

// std::tm counts years from 1900 and months from 0, so utc(2024, 1, 2, 3, 4, 5) fills in tm_year
// 124 and tm_mon 0. timegm reads the fields as UTC, which keeps the result independent of the
// machine's time zone.
std::time_t utc(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

// The 32 bytes are the fixed size of a SHA-256 digest, so the length that EVP_Digest reports is
// not needed afterwards.
bytes_t sha256(const bytes_t& data)
{
    bytes_t digest(32);
    unsigned int length = 0;
    check(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1, "SHA-256");
    return digest;
}

// A missing path or a directory is refused here, before the shared reader is called, so a wrong
// path gives an error that names it instead of empty content.
bytes_t read_file(const boost::filesystem::path& path)
{
    if (!boost::filesystem::is_regular_file(path))
        throw std::runtime_error("test PKI: cannot read " + path.string());
    const std::string bytes = test_support::read_file(path);
    return {bytes.begin(), bytes.end()};
}

// Replaces an existing file. The one test after the write also catches a failed open, because the
// stream then is already in a failed state and the write does nothing.
void write_file(const boost::filesystem::path& path, const bytes_t& bytes)
{
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("test PKI: cannot write " + path.string());
}

// Goes through the binary overload, so line ends are written exactly as they stand in the text.
void write_file(const boost::filesystem::path& path, const std::string& text)
{
    write_file(path, bytes_t(text.begin(), text.end()));
}

// ---------------------------------------------------------------- keys

key_t::key_t(EVP_PKEY* key) : key_(key, EVP_PKEY_free) { check(key != nullptr, "key generation"); }

// Generates a fresh key on each call. Size and public exponent have to be set between keygen_init
// and keygen, since the context takes parameters for the operation that was initialised.
key_t key_t::rsa(int bits, unsigned long exponent)
{
    evp_pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1, "RSA key context");
    bn_ptr e(BN_new());
    check(e && BN_set_word(e.get(), exponent) == 1, "RSA exponent");
    // The set1 call copies the exponent, so `e` stays owned by this function.
    check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) == 1
              && EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) == 1,
          "RSA key parameters");
    // A null pointer asks EVP_PKEY_keygen to allocate the key; key_t then owns it.
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_keygen(ctx.get(), &key) == 1, "RSA key generation");
    return key_t(key);
}

// DSA needs two stages: domain parameters are generated first, then a key pair from them. The size
// of q follows that of p: 1024 bits give a 160-bit q, 2048 bits a 256-bit one.
key_t key_t::dsa(int bits)
{
    evp_pkey_ctx_ptr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    check(pctx && EVP_PKEY_paramgen_init(pctx.get()) == 1 && EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), bits) == 1
              && EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), bits <= 1024 ? 160 : 256) == 1,
          "DSA parameter context");
    EVP_PKEY* params = nullptr;
    check(EVP_PKEY_paramgen(pctx.get(), &params) == 1, "DSA parameters");
    // Holds the parameters until the key has been generated from them, and frees them if a later
    // check throws.
    evp_pkey_ptr owner(params);
    evp_pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr));
    EVP_PKEY* key = nullptr;
    check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_keygen(ctx.get(), &key) == 1, "DSA key generation");
    return key_t(key);
}

// `curve` is a group name known to OpenSSL, such as "P-256"; an unknown one ends in the key
// generation check.
key_t key_t::ec(const std::string& curve, bool compressed)
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str());
    check(key != nullptr, "EC key generation");
    // Wrapped before the point format is set, so the key is freed if that step throws. `key` still
    // points at the same object, which is why the change below reaches `result`.
    key_t result(key);
    // Changes how the public point is encoded, not the key itself: on a 256-bit curve the point
    // takes 33 bytes (prefix and x) instead of 65 (prefix, x and y).
    if (compressed)
        check(EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                             OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED)
                  == 1,
              "EC point format");
    return result;
}

// A failed generation yields null, which the key_t constructor turns into an exception.
key_t key_t::ed25519() { return key_t(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

// The key uses a named group, so no slow parameter generation is needed. DH keys only do key
// agreement: a certificate for such a key has to be signed with another key, as self_sign would
// fail.
key_t key_t::dh()
{
    evp_pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1, "DH key context");
    // Length 0 lets OpenSSL take the string's own length, and the end entry terminates the array.
    // The const_cast is there because the constructor function wants a char*; the group name is
    // merely read.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("ffdhe2048"), 0),
        OSSL_PARAM_construct_end()};
    check(EVP_PKEY_CTX_set_params(ctx.get(), params) == 1, "DH group");
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_keygen(ctx.get(), &key) == 1, "DH key generation");
    return key_t(key);
}

// No cipher and no password callback are given, so the private key is written unencrypted.
std::string key_t::pem_private() const
{
    bio_ptr out(BIO_new(BIO_s_mem()));
    check(out && PEM_write_bio_PrivateKey(out.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "private key PEM");
    const auto bytes = bio_bytes(out.get());
    return {bytes.begin(), bytes.end()};
}

// ---------------------------------------------------------------- names

name_t& name_t::add(const std::string& field, const std::string& value, int type, bool same_rdn)
{
    // Nothing is checked yet: an unknown field name or an unfit value shows up in build. The order
    // of the calls is the order in which build appends the attributes.
    entries_.push_back({field, value, type, same_rdn});
    return *this;
}

name_t& name_t::bmp_cn(const std::string& utf8_value) { return add("CN", utf8_value, V_ASN1_BMPSTRING); }

// Makes a new X509_NAME on each call, so changing the result does not touch the builder. Without
// entries the result is an empty name.
std::shared_ptr<X509_NAME> name_t::build() const
{
    std::shared_ptr<X509_NAME> name(X509_NAME_new(), X509_NAME_free);
    check(name != nullptr, "X509_NAME_new");
    for (const auto& entry : entries_) {
        // -1 puts the attribute into the same RDN as the one before it, 0 opens a new RDN. CN
        // followed by OU with same_rdn set therefore gives one RDN holding two attributes.
        const int set = entry.same_rdn ? -1 : 0;
        if (entry.type == V_ASN1_BMPSTRING) {
            // UTF-8 in, UCS-2 big-endian out.
            ASN1_STRING* raw = nullptr;
            // The mask allows BMPString alone, so "é" (bytes C3 A9) becomes 00 E9, and a character
            // beyond U+FFFF fails instead of falling back to another type. Success returns the
            // string type, hence the test for a positive value.
            check(ASN1_mbstring_copy(&raw, reinterpret_cast<const unsigned char*>(entry.value.data()),
                                     static_cast<int>(entry.value.size()), MBSTRING_UTF8, B_ASN1_BMPSTRING)
                      > 0,
                  "BMPString conversion");
            asn1_string_ptr bmp(raw);
            check(X509_NAME_add_entry_by_txt(name.get(), entry.field.c_str(), V_ASN1_BMPSTRING,
                                             ASN1_STRING_get0_data(bmp.get()), ASN1_STRING_length(bmp.get()), -1, set)
                      == 1,
                  "name attribute " + entry.field);
            continue;
        }
        // With a V_ASN1_ type the bytes are stored as given and not converted, so the value may be
        // one that does not suit its declared type.
        check(X509_NAME_add_entry_by_txt(name.get(), entry.field.c_str(), entry.type,
                                         reinterpret_cast<const unsigned char*>(entry.value.data()),
                                         static_cast<int>(entry.value.size()), -1, set)
                  == 1,
              "name attribute " + entry.field);
    }
    return name;
}

// ---------------------------------------------------------------- certificates

certificate_t::certificate_t(X509* owned) : certificate_(owned, X509_free) { check(owned != nullptr, "certificate"); }

// Ownership passes from the decoder's smart pointer to the certificate_t through release.
certificate_t certificate_t::from_bytes(const bytes_t& bytes)
{
    return certificate_t(core::crypto::openssl::decode_certificate(bytes).release());
}

bytes_t certificate_t::der() const { return encode(certificate_.get(), i2d_X509); }

std::string certificate_t::pem() const
{
    bio_ptr out(BIO_new(BIO_s_mem()));
    check(out && PEM_write_bio_X509(out.get(), certificate_.get()) == 1, "certificate PEM");
    const auto bytes = bio_bytes(out.get());
    return {bytes.begin(), bytes.end()};
}

void certificate_t::write_der(const boost::filesystem::path& path) const { write_file(path, der()); }
void certificate_t::write_pem(const boost::filesystem::path& path) const { write_file(path, pem()); }

// The default validity, 2020 to 2040, covers both the default time of the time stamps (2 January
// 2024) and the lastUpdate of the CRLs (1 January 2026), so the defaults fit together. Changing
// one of these dates means checking the others.
certificate_builder_t::certificate_builder_t(const key_t& subject_key)
    : key_(subject_key),
      not_before_(utc(2020, 1, 1)),
      not_after_(utc(2040, 1, 1)),
      digest_(EVP_sha256())
{}

certificate_builder_t& certificate_builder_t::subject(const name_t& name)
{
    subject_ = name;
    return *this;
}
// Overrides the issuer field even when sign gets an issuer certificate, which allows a certificate
// whose issuer name does not match the certificate of its signer.
certificate_builder_t& certificate_builder_t::issuer_name(const name_t& name)
{
    issuer_name_ = name;
    return *this;
}
// Clears a hexadecimal serial set earlier, because make prefers that one; so the last of the two
// setters to be called wins.
certificate_builder_t& certificate_builder_t::serial(std::int64_t value)
{
    serial_ = value;
    serial_hex_.reset();
    return *this;
}
// For serial numbers beyond 64 bits. The sign is given apart from the digits: "FF" with negative
// set yields -255.
certificate_builder_t& certificate_builder_t::serial_hex(const std::string& hex, bool negative)
{
    serial_hex_ = std::make_pair(hex, negative);
    return *this;
}
// The two times are not compared, so an expired or even an inverted period is accepted.
certificate_builder_t& certificate_builder_t::validity(std::time_t not_before, std::time_t not_after)
{
    not_before_ = not_before;
    not_after_ = not_after;
    return *this;
}
// The encoded value counts from zero: 2 stands for an X.509 v3 certificate.
certificate_builder_t& certificate_builder_t::version(long value)
{
    version_ = value;
    return *this;
}
// A negative path_length leaves the constraint out, while ca(0) yields
// "critical,CA:TRUE,pathlen:0". This also adds a keyUsage, and since extensions are a list and not
// a map, another keyUsage through extension() would be a second one, not a replacement.
certificate_builder_t& certificate_builder_t::ca(int path_length)
{
    std::string constraints = "critical,CA:TRUE";
    if (path_length >= 0)
        constraints += ",pathlen:" + std::to_string(path_length);
    extensions_.emplace_back("basicConstraints", constraints);
    extensions_.emplace_back("keyUsage", "critical,keyCertSign,cRLSign");
    return *this;
}
// RFC 3161 wants a critical extendedKeyUsage with timeStamping as its sole purpose, and OpenSSL
// refuses a TSA certificate without it when timestamp_builder_t::build sets the signer.
certificate_builder_t& certificate_builder_t::time_stamping()
{
    extensions_.emplace_back("extendedKeyUsage", "critical,timeStamping");
    extensions_.emplace_back("keyUsage", "critical,digitalSignature");
    return *this;
}
// Name and value use the syntax of OpenSSL configuration files. They are parsed in make, so a
// mistake shows up when the certificate is signed.
certificate_builder_t& certificate_builder_t::extension(const std::string& name, const std::string& value)
{
    extensions_.emplace_back(name, value);
    return *this;
}
// `value` becomes the content of the extension's OCTET STRING without being parsed, so it has to
// be the complete inner encoding, and malformed content gets through.
certificate_builder_t& certificate_builder_t::raw_extension(const std::string& oid, const bytes_t& value, bool critical)
{
    raw_extensions_.push_back({oid, value, critical});
    return *this;
}
certificate_builder_t& certificate_builder_t::key_identifiers(bool on)
{
    key_identifiers_ = on;
    return *this;
}
// Keeps the pointer without owning it. The digest is ignored when the signing key is Ed25519 or
// Ed448.
certificate_builder_t& certificate_builder_t::digest(const EVP_MD* md)
{
    digest_ = md;
    return *this;
}

certificate_t certificate_builder_t::sign(const certificate_t& issuer, const key_t& issuer_key) const
{
    return make(issuer.get(), issuer_key);
}

// The null issuer tells make to use the new certificate itself as the issuer, signed with the
// subject's own key.
certificate_t certificate_builder_t::self_sign() const { return make(nullptr, key_); }

// Fills in all fields and extensions first and signs last, as the signature covers everything set
// before it. Nothing checks that issuer_key belongs to `issuer`, so a mismatched pair yields a
// certificate that does not verify.
certificate_t certificate_builder_t::make(X509* issuer, const key_t& issuer_key) const
{
    x509_ptr x(X509_new());
    check(x != nullptr, "X509_new");
    check(X509_set_version(x.get(), version_) == 1, "certificate version");

    asn1_integer_ptr serial(ASN1_INTEGER_new());
    if (serial_hex_) {
        // BN_hex2bn allocates the number when given a null pointer and returns the count of digits
        // it read, 0 on failure. It sees digits only; the sign is applied afterwards.
        BIGNUM* raw = nullptr;
        check(BN_hex2bn(&raw, serial_hex_->first.c_str()) > 0, "serial number");
        bn_ptr value(raw);
        BN_set_negative(value.get(), serial_hex_->second ? 1 : 0);
        serial.reset(BN_to_ASN1_INTEGER(value.get(), nullptr));
        check(serial != nullptr, "serial number");
    } else {
        check(serial && ASN1_INTEGER_set_int64(serial.get(), serial_) == 1, "serial number");
    }
    check(X509_set_serialNumber(x.get(), serial.get()) == 1, "serial number");

    const auto subject = subject_.build();
    check(X509_set_subject_name(x.get(), subject.get()) == 1, "subject");
    // The issuer comes from the explicit name if set, else from the issuer certificate's subject,
    // else, when self-signed, from the certificate's own subject.
    if (issuer_name_) {
        const auto name = issuer_name_->build();
        check(X509_set_issuer_name(x.get(), name.get()) == 1, "issuer");
    } else {
        check(X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : subject.get()) == 1, "issuer");
    }
    // UTCTime up to 2049, GeneralizedTime from 2050 (RFC 5280 4.1.2.5).
    check(ASN1_TIME_set(X509_getm_notBefore(x.get()), not_before_) != nullptr
              && ASN1_TIME_set(X509_getm_notAfter(x.get()), not_after_) != nullptr,
          "validity");
    check(X509_set_pubkey(x.get(), key_.get()) == 1, "public key");

    X509V3_CTX ctx;
    // Extensions such as authorityKeyIdentifier are derived from this context. A self-signed
    // certificate plays both roles, and the signing key is then supplied as well. The public key
    // must already be set, because the key identifier is a hash of it.
    X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
    if (!issuer)
        X509V3_set_issuer_pkey(&ctx, issuer_key.get());
    // X509_add_ext stores a copy, so `ext` is freed on return. Without a configuration database,
    // values that refer to a section ("@name") cannot be resolved.
    const auto add = [&](const std::string& name, const std::string& value) {
        x509_extension_ptr ext(X509V3_EXT_conf(nullptr, &ctx, name.c_str(), value.c_str()));
        check(ext && X509_add_ext(x.get(), ext.get(), -1) == 1, "extension " + name + "=" + value);
    };
    // The order matters for a self-signed certificate: its authority identifier is derived from
    // the subject identifier just added. "keyid:always" is an error if the issuer has no key
    // identifier, so a certificate signed by an issuer built with key_identifiers(false) has to
    // turn them off too.
    if (key_identifiers_) {
        add("subjectKeyIdentifier", "hash");
        add("authorityKeyIdentifier", "keyid:always");
    }
    for (const auto& [name, value] : extensions_)
        add(name, value);
    // Raw extensions come after the key identifiers and the named ones, whatever the order of the
    // setter calls. Duplicates are kept.
    for (const auto& raw : raw_extensions_) {
        // The 1 accepts dotted numbers only, so a short name such as "keyUsage" fails here.
        asn1_object_ptr oid(OBJ_txt2obj(raw.oid.c_str(), 1));
        asn1_octet_string_ptr data(ASN1_OCTET_STRING_new());
        check(oid && data
                  && ASN1_OCTET_STRING_set(data.get(), raw.value.data(), static_cast<int>(raw.value.size())) == 1,
              "raw extension " + raw.oid);
        x509_extension_ptr ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), raw.critical ? 1 : 0, data.get()));
        check(ext && X509_add_ext(x.get(), ext.get(), -1) == 1, "raw extension " + raw.oid);
    }

    // Ed25519 and Ed448 hash internally, and OpenSSL demands a null digest for them. The issuer's
    // key decides, since that is the key which signs; the subject key may be of another type.
    const int id = EVP_PKEY_get_base_id(issuer_key.get());
    const EVP_MD* md = (id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448) ? nullptr : digest_;
    // X509_sign returns the size of the signature, not 1, so success is any positive value.
    check(X509_sign(x.get(), issuer_key.get(), md) > 0, "certificate signature");
    return certificate_t(x.release());
}

// ---------------------------------------------------------------- CMS

cms_builder_t::cms_builder_t(bytes_t content) : content_(std::move(content)), digest_(EVP_sha256()) {}

// Adds a signer but does not embed its certificate; that takes a call to certificates().
cms_builder_t& cms_builder_t::signer(const certificate_t& certificate, const key_t& key)
{
    signers_.emplace_back(certificate, key);
    return *this;
}
cms_builder_t& cms_builder_t::certificates(std::vector<certificate_t> list)
{
    certificates_ = std::move(list);
    return *this;
}
// When on, the certificates stay in the order of the library's DER encoding and the order given to
// certificates() is ignored.
cms_builder_t& cms_builder_t::der_sorted_certificates(bool on)
{
    sorted_ = on;
    return *this;
}
cms_builder_t& cms_builder_t::detached(bool on)
{
    detached_ = on;
    return *this;
}
// Without signed attributes the signature covers the content directly instead of the attributes
// that hold its digest.
cms_builder_t& cms_builder_t::signed_attributes(bool on)
{
    signed_attributes_ = on;
    return *this;
}
cms_builder_t& cms_builder_t::digest(const EVP_MD* md)
{
    digest_ = md;
    return *this;
}

// Starts with an empty partial structure, adds signers and certificates, and lets CMS_final digest
// the content and make the signatures. The certificate order is changed afterwards in the finished
// DER; the signatures do not cover the certificate set, so they stay valid.
bytes_t cms_builder_t::build() const
{
    // CMS_BINARY keeps the content as it is; otherwise OpenSSL would translate line ends to the
    // MIME form and sign different bytes.
    const unsigned int base = CMS_BINARY | (detached_ ? CMS_DETACHED : 0);
    cms_ptr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, base | CMS_PARTIAL));
    check(cms != nullptr, "CMS_sign");
    for (const auto& [certificate, key] : signers_) {
        // CMS_PARTIAL delays this signer's signature until CMS_final, when the content is known.
        // CMS_NOCERTS leaves the choice of embedded certificates to certificates_, so a message
        // without its signer's certificate is possible.
        const unsigned int flags =
            base | CMS_PARTIAL | CMS_NOCERTS | CMS_NOSMIMECAP | (signed_attributes_ ? 0 : CMS_NOATTR);
        check(CMS_add1_signer(cms.get(), certificate.get(), key.get(), digest_, flags) != nullptr, "CMS_add1_signer");
    }
    for (const auto& certificate : certificates_)
        check(CMS_add1_cert(cms.get(), certificate.get()) == 1, "CMS_add1_cert");
    bio_ptr data(BIO_new_mem_buf(content_.data(), static_cast<int>(content_.size())));
    check(data && CMS_final(cms.get(), data.get(), nullptr, base) == 1, "CMS_final");
    bytes_t der = encode(cms.get(), i2d_CMS_ContentInfo);
    // A single certificate, or none, has no order to restore.
    if (sorted_ || certificates_.size() < 2)
        return der;

    // Put the certificates in the order they were given.
    std::vector<bytes_t> wanted;
    for (const auto& certificate : certificates_)
        wanted.push_back(certificate.der());
    if (core::crypto::openssl::encoded_certificates(der).size() != wanted.size())
        return der;  // duplicates collapsed by the library: keep its order
    // DER sorts the members of a SET by their encoding, so the library's order depends on the
    // certificates' bytes. This puts them back as listed, for example the user before the SPV in
    // taggant_pki_t::sign.
    return core::crypto::openssl::put_certificates_first(der, wanted);
}

// Returns the certificates in the order of their encoding, so a test can see the effect of the
// sorting and reordering.
std::vector<certificate_t> encoded_certificates(const bytes_t& cms)
{
    std::vector<certificate_t> list;
    for (const auto& der : core::crypto::openssl::encoded_certificates(cms))
        list.push_back(certificate_t::from_bytes(der));
    return list;
}

bytes_t reorder_certificates(const bytes_t& cms, const std::vector<std::size_t>& order)
{
    return core::crypto::openssl::reorder_certificates(cms, order);
}

// ---------------------------------------------------------------- RFC 3161

timestamp_builder_t::timestamp_builder_t(const certificate_t& tsa, const key_t& tsa_key)
    : tsa_(tsa),
      key_(tsa_key),
      digest_(32, 0),
      imprint_md_(EVP_sha256()),
      seconds_(utc(2024, 1, 2, 3, 4, 5))
{}

// A null md stands for SHA-256. The length of the digest is not compared with that of the
// algorithm here.
timestamp_builder_t& timestamp_builder_t::imprint(const bytes_t& digest, const EVP_MD* md)
{
    digest_ = digest;
    imprint_md_ = md ? md : EVP_sha256();
    return *this;
}
// Hashes with SHA-256, so it also sets the imprint algorithm back to SHA-256 if another was chosen
// before.
timestamp_builder_t& timestamp_builder_t::imprint_of(const bytes_t& data) { return imprint(sha256(data)); }
timestamp_builder_t& timestamp_builder_t::policy(const std::string& oid)
{
    policy_ = oid;
    return *this;
}
timestamp_builder_t& timestamp_builder_t::nonce(std::optional<std::uint64_t> value)
{
    nonce_ = value;
    return *this;
}
// The microseconds show in genTime only as far as fraction_digits allows: 123456 with 3 digits
// gives ".123", and with 0 digits the fraction is dropped.
timestamp_builder_t& timestamp_builder_t::time(std::time_t seconds, long microseconds, unsigned fraction_digits)
{
    seconds_ = seconds;
    microseconds_ = microseconds;
    fraction_digits_ = fraction_digits;
    return *this;
}
timestamp_builder_t& timestamp_builder_t::serial(std::uint64_t value)
{
    serial_ = value;
    return *this;
}
// With all three values at 0, build leaves the accuracy field out of the token.
timestamp_builder_t& timestamp_builder_t::accuracy(int seconds, int millis, int micros)
{
    accuracy_seconds_ = seconds;
    accuracy_millis_ = millis;
    accuracy_micros_ = micros;
    return *this;
}
// The text replaces genTime after the response has been made. It is not parsed, so it may break
// the GeneralizedTime format; time() then no longer affects the token.
timestamp_builder_t& timestamp_builder_t::gen_time_text(const std::string& text)
{
    gen_time_text_ = text;
    return *this;
}
timestamp_builder_t& timestamp_builder_t::extra_certificates(std::vector<certificate_t> list)
{
    extra_ = std::move(list);
    return *this;
}
// Sets certReq in the request. The library embeds certificates only when that is asked for, so
// turning it off also leaves out the extra_certificates.
timestamp_builder_t& timestamp_builder_t::include_signer(bool on)
{
    include_signer_ = on;
    return *this;
}
timestamp_builder_t& timestamp_builder_t::tsa_name(bool on)
{
    tsa_name_ = on;
    return *this;
}
timestamp_builder_t& timestamp_builder_t::ess_cert_id_digest(const EVP_MD* md)
{
    ess_digest_ = md;
    return *this;
}
// Makes build skip registering the imprint algorithm, and the response then carries a rejection
// and no token. Combined with gen_time_text, edit_token or a changed content_type, build throws,
// because those need a token.
timestamp_builder_t& timestamp_builder_t::rejected(bool on)
{
    rejected_ = on;
    return *this;
}
timestamp_builder_t& timestamp_builder_t::content_type(token_content_type_t how)
{
    content_type_ = how;
    return *this;
}

// The function runs last, on the finished token inside the response, and nothing is signed after
// it. If the signature has to match the edit, the function must sign again itself.
timestamp_builder_t& timestamp_builder_t::edit_token(std::function<void(PKCS7*)> edit)
{
    edit_ = std::move(edit);
    return *this;
}

namespace {

// Rewrites the content-type attribute among the token's signed attributes
// and signs them again with the TSA's key.
void rewrite_content_type(TS_RESP* response, EVP_PKEY* key, token_content_type_t how)
{
    PKCS7* token = TS_RESP_get_token(response);
    check(token != nullptr && PKCS7_type_is_signed(token), "time-stamp token");
    // The token has to have exactly one signer, as RFC 3161 prescribes; with more it would be
    // unclear whose attributes to change.
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(token);
    check(infos != nullptr && sk_PKCS7_SIGNER_INFO_num(infos) == 1, "time-stamp token SignerInfo");
    PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(infos, 0);
    // This is the live stack inside the SignerInfo, not a copy, so the edits below take effect
    // directly.
    STACK_OF(X509_ATTRIBUTE)* attributes = info->auth_attr;
    const int at = X509at_get_attr_by_NID(attributes, NID_pkcs9_contentType, -1);
    check(at >= 0, "time-stamp token content-type attribute");
    ASN1_OBJECT* tst_info = OBJ_nid2obj(NID_id_smime_ct_TSTInfo);
    // The content stays untouched in each case, so the messageDigest attribute remains right.
    // re_signed changes no attribute but still reaches the signing step, which shows the effect of
    // signing again by itself.
    switch (how) {
    case token_content_type_t::as_made:
    case token_content_type_t::re_signed: break;
    case token_content_type_t::data:
        // Adding an attribute of a type that is already present replaces it, so the token still
        // has one content-type attribute, now naming plain data.
        check(PKCS7_add_signed_attribute(info, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data)) == 1,
              "content-type attribute");
        break;
    // Deleting just detaches the attribute from the stack and returns it, so it has to be freed
    // here.
    case token_content_type_t::absent: X509_ATTRIBUTE_free(X509at_delete_attr(attributes, at)); break;
    case token_content_type_t::twice: {
        // Pushed straight onto the stack, because PKCS7_add_signed_attribute would replace the
        // first attribute instead of adding a second. The stack owns the new attribute from then
        // on.
        X509_ATTRIBUTE* second = X509_ATTRIBUTE_create(NID_pkcs9_contentType, V_ASN1_OBJECT, tst_info);
        check(second != nullptr && sk_X509_ATTRIBUTE_push(attributes, second) > 0, "second content-type attribute");
        break;
    }
    case token_content_type_t::two_values:
        // Appends a value to the existing attribute, giving one attribute with two equal values.
        // Length -1 says that the data is an ASN.1 object to copy, not raw bytes.
        check(X509_ATTRIBUTE_set1_data(X509at_get_attr(attributes, at), V_ASN1_OBJECT, tst_info, -1) == 1,
              "second content-type value");
        break;
    }
    // Signing takes the private key from the SignerInfo, which may no longer hold it once the
    // response is made. The SignerInfo frees its key, so it needs a reference of its own.
    if (info->pkey == nullptr) {
        check(EVP_PKEY_up_ref(key) == 1, "TSA key");
        info->pkey = key;
    }
    check(PKCS7_SIGNER_INFO_sign(info) == 1, "re-signing the time-stamp token");
}

// Writes genTime as `text` into the token's TSTInfo, sets the messageDigest
// attribute to the new content's SHA-256 (the test TSA's digest) and signs
// the signed attributes again.
void rewrite_gen_time(TS_RESP* response, EVP_PKEY* key, const std::string& text)
{
    // The response holds the TSTInfo twice: as a decoded structure and as encoded bytes inside the
    // token. Both are updated, then the digest over the bytes, then the signature over the
    // attributes; each step depends on the one before.
    PKCS7* token = TS_RESP_get_token(response);
    TS_TST_INFO* tst_info = TS_RESP_get_tst_info(response);
    check(token != nullptr && PKCS7_type_is_signed(token) && tst_info != nullptr, "time-stamp token");
    std::unique_ptr<ASN1_GENERALIZEDTIME, decltype(&ASN1_GENERALIZEDTIME_free)> time(ASN1_GENERALIZEDTIME_new(),
                                                                                     ASN1_GENERALIZEDTIME_free);
    // ASN1_STRING_set takes any bytes, whereas the GeneralizedTime setters would refuse a
    // malformed time.
    check(time && ASN1_STRING_set(time.get(), text.data(), static_cast<int>(text.size())) == 1
              && TS_TST_INFO_set_time(tst_info, time.get()) == 1,
          "genTime");
    const bytes_t content = encode(tst_info, i2d_TS_TST_INFO);
    // PKCS7 has no built-in type for TSTInfo content, so it sits in the generic `other` field as
    // an OCTET STRING.
    PKCS7* inner = token->d.sign->contents;
    check(inner != nullptr && inner->d.other != nullptr, "time-stamp token content");
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    check(octets != nullptr && ASN1_OCTET_STRING_set(octets, content.data(), static_cast<int>(content.size())) == 1,
          "time-stamp token content");
    // ASN1_TYPE_set frees the old value and takes ownership of `octets`, so it is not freed here.
    ASN1_TYPE_set(inner->d.other, V_ASN1_OCTET_STRING, octets);
    PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(token), 0);
    check(info != nullptr, "time-stamp token SignerInfo");
    const bytes_t digest = sha256(content);
    // Replaces the old messageDigest attribute. Left as it was, it would not match the new content
    // and verification would fail at the digest, whatever the signature.
    check(PKCS7_add1_attrib_digest(info, digest.data(), static_cast<int>(digest.size())) == 1, "messageDigest");
    if (info->pkey == nullptr) {
        check(EVP_PKEY_up_ref(key) == 1, "TSA key");
        info->pkey = key;
    }
    check(PKCS7_SIGNER_INFO_sign(info) == 1, "re-signing the time-stamp token");
}

}  // namespace

// Encodes a request, lets OpenSSL's own TSA code answer it with a fixed clock and serial number,
// and then applies the requested changes to the response. Returns the DER of the whole
// TimeStampResp, not of the token alone.
bytes_t timestamp_builder_t::build() const
{
    // The request the response answers.
    core::crypto::openssl::timestamp_request_fields_t fields;
    fields.imprint = digest_;
    fields.algorithm = imprint_md_;
    if (nonce_)
        fields.nonce = core::crypto::openssl::encode_nonce(*nonce_);
    fields.certificate_request = include_signer_;
    bytes_t request_der;
    // Turns the core library's exception into the same std::runtime_error as the other failures of
    // these helpers.
    try {
        request_der = core::crypto::openssl::encode_timestamp_request(
            core::crypto::openssl::make_timestamp_request(fields).get());
    } catch (const core::crypto::openssl::cms_exception&) {
        fail("TS_REQ");
    }

    ts_resp_ctx_ptr ctx(TS_RESP_CTX_new());
    check(ctx != nullptr, "TS_RESP_CTX_new");
    check(TS_RESP_CTX_set_signer_cert(ctx.get(), tsa_.get()) == 1, "TSA certificate (needs critical EKU timeStamping)");
    check(TS_RESP_CTX_set_signer_key(ctx.get(), key_.get()) == 1, "TSA key");
    // Fixed to SHA-256 whatever the imprint algorithm; rewrite_gen_time relies on this when it
    // computes the new messageDigest.
    check(TS_RESP_CTX_set_signer_digest(ctx.get(), EVP_sha256()) == 1, "TSA signer digest");
    asn1_object_ptr policy(OBJ_txt2obj(policy_.c_str(), 1));
    check(policy && TS_RESP_CTX_set_def_policy(ctx.get(), policy.get()) == 1, "TSA policy " + policy_);
    // An imprint algorithm the TSA does not accept makes it reject the request.
    if (!rejected_)
        check(TS_RESP_CTX_add_md(ctx.get(), imprint_md_) == 1, "TSA digest");
    if (ess_digest_)
        check(TS_RESP_CTX_set_ess_cert_id_digest(ctx.get(), ess_digest_) == 1, "ESS digest");
    if (!extra_.empty()) {
        // The stack holds a reference of its own to each certificate, hence the up_ref before each
        // push; extra_ keeps its references.
        x509_stack_ptr certs(sk_X509_new_null());
        for (const auto& c : extra_) {
            check(certs && X509_up_ref(c.get()) == 1, "TSA certificates");
            sk_X509_push(certs.get(), c.get());
        }
        check(TS_RESP_CTX_set_certs(ctx.get(), certs.get()) == 1, "TSA certificates");
    }
    if (tsa_name_)
        TS_RESP_CTX_add_flags(ctx.get(), TS_TSA_NAME);
    if (accuracy_seconds_ != 0 || accuracy_millis_ != 0 || accuracy_micros_ != 0)
        check(TS_RESP_CTX_set_accuracy(ctx.get(), accuracy_seconds_, accuracy_millis_, accuracy_micros_) == 1,
              "accuracy");
    if (fraction_digits_ > 0)
        check(TS_RESP_CTX_set_clock_precision_digits(ctx.get(), fraction_digits_) == 1, "clock precision");
    // The callbacks get the addresses of these locals, so both must live until
    // TS_RESP_create_response returns. The copy of serial_ also provides the non-const pointer
    // that callback data needs, since build is const.
    std::uint64_t serial = serial_;
    TS_RESP_CTX_set_serial_cb(ctx.get(), serial_callback, &serial);
    time_source_t clock{static_cast<long>(seconds_), microseconds_};
    TS_RESP_CTX_set_time_cb(ctx.get(), time_callback, &clock);

    // The BIO reads from request_der without copying it, so the vector has to stay unchanged while
    // the response is made.
    bio_ptr in(BIO_new_mem_buf(request_der.data(), static_cast<int>(request_der.size())));
    ts_resp_ptr response(TS_RESP_create_response(ctx.get(), in.get()));
    check(response != nullptr, "TS_RESP_create_response");
    // The library reports a refusal through the status of a regular response and not by returning
    // null, so the status needs a check of its own. In the rejected case it is left unchecked.
    const long status = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(response.get())));
    if (!rejected_ && status != TS_STATUS_GRANTED)
        fail("the test TSA did not grant the request (status " + std::to_string(status) + ")");
    // The order matters: a new genTime changes the content and its digest, the content-type step
    // then signs the attributes as they stand, and the caller's edit comes last so that no later
    // step overwrites it.
    if (gen_time_text_)
        rewrite_gen_time(response.get(), key_.get(), *gen_time_text_);
    if (content_type_ != token_content_type_t::as_made)
        rewrite_content_type(response.get(), key_.get(), content_type_);
    if (edit_) {
        PKCS7* token = TS_RESP_get_token(response.get());
        check(token != nullptr && PKCS7_type_is_signed(token), "time-stamp token to edit");
        edit_(token);
    }
    return encode(response.get(), i2d_TS_RESP);
}

// ---------------------------------------------------------------- shared PKI

taggant_pki_t::taggant_pki_t()
    // 1024-bit keys: strength does not matter here, and every test process
    // generates the PKI afresh.
    : root_key(key_t::rsa(1024)),
      spv_key(key_t::rsa(1024)),
      user_key(key_t::rsa(1024)),
      tsa_root_key(key_t::rsa(1024)),
      tsa_key(key_t::rsa(1024))
{
    // Each certificate needs its issuer, so the order runs from root to leaf. The path length of 1
    // leaves room for one CA below the root, the SPV.
    root = certificate_builder_t(root_key)
               .subject(name_t().add("C", "US").add("O", "Taggant Test").cn("Taggant Test Root CA"))
               .serial(0x1000)
               .ca(1)
               .self_sign();
    // Path length 0: the SPV may issue end-entity certificates such as the user's, but no further
    // CA.
    spv = certificate_builder_t(spv_key)
              .subject(
                  name_t().add("C", "US").add("O", "Taggant Test Vendor").add("OU", "Packers").cn("Taggant Test SPV"))
              .serial(0x2000)
              .ca(0)
              .sign(root, root_key);
    user = certificate_builder_t(user_key)
               .subject(name_t().add("O", "Taggant Test Customer").cn("Taggant Test User"))
               .serial(0x3000)
               .extension("keyUsage", "critical,digitalSignature")
               .sign(spv, spv_key);
    // The TSA has a root of its own, so trust in signatures and trust in time stamps can be tested
    // apart from each other.
    tsa_root = certificate_builder_t(tsa_root_key)
                   .subject(name_t().add("C", "ZA").add("O", "Taggant Test").cn("Taggant Test TSA Root"))
                   .serial(0x4000)
                   .ca()
                   .self_sign();
    tsa = certificate_builder_t(tsa_key)
              .subject(name_t().add("C", "ZA").add("O", "Taggant Test").cn("Taggant Test TSA"))
              .serial(0x5000)
              .time_stamping()
              .sign(tsa_root, tsa_root_key);
}

// Built on first use and then shared for the rest of the process, which keeps the five RSA key
// generations to one round. The initialisation is thread-safe, and the object is const, so tests
// cannot disturb each other through it.
const taggant_pki_t& taggant_pki_t::instance()
{
    static const taggant_pki_t pki;
    return pki;
}

// Embeds the user's certificate first and then its issuer. The root is left out, so a verifier has
// to get it elsewhere, for instance from write_anchors.
bytes_t taggant_pki_t::sign(const bytes_t& content) const
{
    return cms_builder_t(content).signer(user, user_key).certificates({user, spv}).build();
}

// The imprint is the SHA-256 of the whole blob; `when` becomes the genTime.
bytes_t taggant_pki_t::timestamp(const bytes_t& blob, std::time_t when) const
{
    return timestamp_builder_t(tsa, tsa_key).imprint_of(blob).time(when).build();
}

// Writes the trust anchors only: both roots, without the intermediate or leaf certificates.
void taggant_pki_t::write_anchors(const boost::filesystem::path& directory) const
{
    boost::filesystem::create_directories(directory);
    root.write_pem(directory / "root.pem");
    tsa_root.write_pem(directory / "tsa-root.pem");
}

namespace {

std::string make_crl_pem(const X509_NAME* issuer, const key_t& key, const std::vector<crl_entry_t>& entries)
{
    namespace detail = core::crypto::openssl::detail;
    detail::x509_crl_ptr crl(X509_CRL_new());
    // Value 1 means CRL version 2, which is required for the entry extensions added below.
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), issuer);
    // A fixed date, so the CRL does not depend on the day of the run. No nextUpdate is set.
    detail::asn1_string_ptr update(ASN1_TIME_set(nullptr, utc(2026, 1, 1)));
    X509_CRL_set1_lastUpdate(crl.get(), update.get());
    for (const auto& entry : entries) {
        X509_REVOKED* revoked = X509_REVOKED_new();
        detail::asn1_integer_ptr serial(ASN1_INTEGER_new());
        ASN1_INTEGER_set_int64(serial.get(), entry.serial);
        X509_REVOKED_set_serialNumber(revoked, serial.get());
        detail::asn1_string_ptr when(ASN1_TIME_set(nullptr, entry.time));
        X509_REVOKED_set_revocationDate(revoked, when.get());
        // A negative reason leaves the extension out, while 0 (unspecified) is written. The add1
        // call encodes the value, so `code` is still freed here.
        if (entry.reason >= 0) {
            ASN1_ENUMERATED* code = ASN1_ENUMERATED_new();
            ASN1_ENUMERATED_set(code, entry.reason);
            X509_REVOKED_add1_ext_i2d(revoked, NID_crl_reason, code, 0, 0);
            ASN1_ENUMERATED_free(code);
        }
        // RFC 5280 defines invalidityDate as GeneralizedTime in every year, so ASN1_TIME_set,
        // which picks UTCTime for dates before 2050, would give the wrong type.
        if (entry.invalidity) {
            detail::asn1_string_ptr invalid(ASN1_GENERALIZEDTIME_set(nullptr, *entry.invalidity));
            X509_REVOKED_add1_ext_i2d(revoked, NID_invalidity_date, invalid.get(), 0, 0);
        }
        // Names the CA that issued the revoked certificate, as an indirect CRL needs. The
        // extension is marked critical (the 1), as RFC 5280 requires.
        if (entry.certificate_issuer) {
            GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
            GENERAL_NAME* name = GENERAL_NAME_new();
            const std::shared_ptr<X509_NAME> directory = entry.certificate_issuer->build();
            // The general name takes ownership of what it is given, whereas `directory` belongs to
            // a shared_ptr, so a copy is needed to avoid a double free.
            X509_NAME* const copy = X509_NAME_dup(directory.get());
            if (names == nullptr || name == nullptr || copy == nullptr)
                throw std::runtime_error("certificateIssuer extension");
            GENERAL_NAME_set0_value(name, GEN_DIRNAME, copy);
            if (sk_GENERAL_NAME_push(names, name) <= 0
                || X509_REVOKED_add1_ext_i2d(revoked, NID_certificate_issuer, names, 1, 0) != 1)
                throw std::runtime_error("certificateIssuer extension");
            // Frees the list together with the name and the copied directory name inside it; the
            // entry holds its own encoding.
            GENERAL_NAMES_free(names);
        }
        // Hands the entry over to the CRL, so it is not freed here.
        X509_CRL_add0_revoked(crl.get(), revoked);
    }
    // Orders the entries by serial number: 7 and 3 end up as 3 and 7. In an indirect CRL an entry
    // without certificateIssuer takes the issuer of the entry before it, so the sorted order
    // counts, not that of `entries`. Sorting has to come before signing.
    X509_CRL_sort(crl.get());
    if (X509_CRL_sign(crl.get(), key.get(), EVP_sha256()) <= 0)
        throw std::runtime_error("X509_CRL_sign failed");
    detail::bio_ptr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509_CRL(bio.get(), crl.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// The key is not compared with the issuer's certificate, so a CRL signed with a foreign key can be
// made as well.
std::string make_crl_pem(const certificate_t& issuer, const key_t& key, const std::vector<crl_entry_t>& entries)
{
    return make_crl_pem(X509_get_subject_name(issuer.get()), key, entries);
}

// Needs just a name, so the issuer may have no certificate at all. The temporary name lives until
// the inner call has returned.
std::string make_crl_pem(const name_t& issuer, const key_t& key, const std::vector<crl_entry_t>& entries)
{
    return make_crl_pem(issuer.build().get(), key, entries);
}

// If (r, s) is a valid ECDSA signature, so is (r, n - s), where n is the order of the curve's
// group: with n = 13, s = 5 turns into 8. The result is a certificate with the same signed part
// and a signature that also verifies, but with different bytes and so a different hash.
certificate_t with_mirrored_ecdsa_signature(const certificate_t& certificate, const key_t& issuer_key)
{
    namespace detail = core::crypto::openssl::detail;
    BIGNUM* order_raw = nullptr;
    if (EVP_PKEY_get_bn_param(issuer_key.get(), "order", &order_raw) != 1)
        throw std::runtime_error("not an EC key");
    detail::bn_ptr order(order_raw);
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, certificate.get());
    // d2i moves the pointer it is given forward, so it works on a copy and not on the signature's
    // own data pointer.
    const unsigned char* p = signature->data;
    ECDSA_SIG* decoded = d2i_ECDSA_SIG(nullptr, &p, signature->length);
    if (decoded == nullptr)
        throw std::runtime_error("not an ECDSA signature");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s still belong to `decoded` and are valid until its values are replaced.
    ECDSA_SIG_get0(decoded, &r, &s);
    BIGNUM* other_s = BN_new();
    BN_sub(other_s, order.get(), s);
    // set0 frees the old r and s and takes over the new ones. Passing r itself would store a
    // pointer that has just been freed, hence the duplicate; s has been used by then.
    ECDSA_SIG_set0(decoded, BN_dup(r), other_s);
    unsigned char* value = nullptr;
    // The encoding may be longer or shorter than the original, as the size of a DER integer
    // depends on its value.
    const int length = i2d_ECDSA_SIG(decoded, &value);
    ECDSA_SIG_free(decoded);
    // A copy made through its DER, so that the TBSCertificate keeps its
    // bytes; only the signature value is set anew.
    certificate_t copy = certificate_t::from_bytes(certificate.der());
    const ASN1_BIT_STRING* copy_signature = nullptr;
    X509_get0_signature(&copy_signature, nullptr, copy.get());
    // The library gives out the signature as const only. The cast is permissible because `copy` is
    // this function's own object, separate from the caller's certificate.
    ASN1_BIT_STRING* const bits = const_cast<ASN1_BIT_STRING*>(copy_signature);
    ASN1_BIT_STRING_set(bits, value, length);
    // The low three flag bits hold the number of unused bits; they are set to 0 and marked as
    // given. Without the mark the encoder would work the number out from trailing zero bits: a
    // signature ending in 0x08 would be written with 3 unused bits.
    bits->flags &= ~0x07L;
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    OPENSSL_free(value);
    // Decoded again from the new DER, so that the returned object matches its bytes and keeps
    // nothing of the manual change.
    certificate_t mirrored = certificate_t::from_bytes(copy.der());
    // Confirms both halves of the promise: the signature verifies with the issuer's key, and the
    // bytes differ from the original.
    if (X509_verify(mirrored.get(), issuer_key.get()) != 1 || mirrored.der() == certificate.der())
        throw std::runtime_error("the mirrored signature does not verify");
    return mirrored;
}

}  // namespace test_support::pki
