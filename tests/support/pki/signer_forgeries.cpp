/*
 * Makes CMS signings that a taggant signer check has to refuse, and close neighbours it has to
 * accept. A table row pairs a function from content to CMS bytes with the verdict, error and names
 * expected, so nothing is signed until that function is called. Some rows only vary the keys, the
 * certificates and their order. Others sign normally and then edit parts the signature does not
 * cover, either through OpenSSL's parsed structure or by splitting the DER into fields and
 * encoding it again. The edits leave the signature bytes alone, so a refusal has to come from the
 * rule the row names.
 */
#include "tests/support/pki/signer_forgeries.hpp"

#include "core/crypto/openssl/handles.hpp"

#include <stdexcept>

#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

namespace test_support::pki {
namespace {

using namespace core::crypto::openssl::detail;

// One shared PKI instance supplies the root, the SPV key and the user key, so certificates made in
// different cases still chain to the same root.
const taggant_pki_t& pki() { return taggant_pki_t::instance(); }

// Turns a failed step into an exception, so a forgery that could not be made stops with an error
// instead of passing as a blob that was refused for some other reason.
void check(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error("signer forgeries: " + what);
}

// The common name must stay equal to user_cn below, which the tables expect to see reported.
name_t user_name() { return name_t().add("O", "Taggant Test Customer").cn("Taggant Test User"); }

// The subject, serial and key are the same on every call; only the issuer and the key usage
// differ. Two results under one issuer therefore share issuer and serial, the pair that can
// identify a signer in CMS, so do not carry both in one blob.
certificate_t user_below(const certificate_t& issuer, const key_t& issuer_key, const std::string& key_usage = "")
{
    certificate_builder_t builder(pki().user_key);
    builder.subject(user_name()).serial(0x3100);
    // An empty string leaves the extension out altogether, which is a different case from a
    // keyUsage that lacks digitalSignature.
    if (!key_usage.empty())
        builder.extension("keyUsage", key_usage);
    return builder.sign(issuer, issuer_key);
}

// The signer and the carried certificates are separate arguments, so a case can sign with one
// identity and list the certificates in whatever order it needs. Without signed attributes the
// signature is made over the content directly.
bytes_t sign_with(const bytes_t& content, const certificate_t& signer, const key_t& key,
                  std::vector<certificate_t> certificates, bool signed_attributes = true)
{
    return cms_builder_t(content)
        .signer(signer, key)
        .certificates(std::move(certificates))
        .signed_attributes(signed_attributes)
        .build();
}

// The ordinary signing that the editing cases start from: user first, SPV second, signed
// attributes on. It is also used unedited as the UserFirst row, which shows that the base itself
// is accepted.
bytes_t sign_named(const bytes_t& content)
{
    return sign_with(content, user_of_named_spv(), pki().user_key, {user_of_named_spv(), named_spv()});
}

// Decodes the CMS, lets change() alter what no signature covers, encodes it
// again. The certificates keep their order: only the parts named change.
bytes_t altered(const bytes_t& der, const std::function<void(CMS_ContentInfo*)>& change)
{
    // d2i advances the pointer it is given, so it gets a copy and not the vector's own.
    const unsigned char* p = der.data();
    cms_ptr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    check(cms != nullptr, "d2i_CMS_ContentInfo");
    change(cms.get());
    // A null output pointer makes i2d allocate the buffer itself. The owner takes it before the
    // result is checked, and the bytes are copied into the returned vector before the owner goes
    // out of scope.
    unsigned char* out = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &out);
    openssl_buffer_ptr owner(out);
    check(length > 0 && out != nullptr, "i2d_CMS_ContentInfo");
    return {out, out + length};
}

// The pointer belongs to cms and is valid only while cms lives. For a CMS that is not SignedData
// the stack is null, its count is -1, and the check fails in the same way as for two signers.
CMS_SignerInfo* only_signer_info(CMS_ContentInfo* cms)
{
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
    check(sk_CMS_SignerInfo_num(infos) == 1, "one SignerInfo");
    return sk_CMS_SignerInfo_value(infos, 0);
}

// A CRL of the SPV, revoking nothing.
std::shared_ptr<X509_CRL> spv_crl()
{
    std::shared_ptr<X509_CRL> crl(X509_CRL_new(), X509_CRL_free);
    check(crl != nullptr, "X509_CRL_new");
    // Both times are allocated here. They are tested for null inside the chain below, each before
    // the call that uses it.
    asn1_string_ptr last(ASN1_TIME_set(nullptr, utc(2024, 1, 1)));
    asn1_string_ptr next(ASN1_TIME_set(nullptr, utc(2034, 1, 1)));
    // The encoded version 1 means a v2 CRL. The issuer name and the signing key are both the
    // SPV's, so the list is a genuine one and only its presence breaks the rule. Signing comes
    // last because it covers the fields set before it; it returns the signature's length, hence
    // the comparison with 0.
    check(X509_CRL_set_version(crl.get(), 1) == 1
              && X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(named_spv().get())) == 1 && last
              && X509_CRL_set1_lastUpdate(crl.get(), last.get()) == 1 && next
              && X509_CRL_set1_nextUpdate(crl.get(), next.get()) == 1
              && X509_CRL_sign(crl.get(), pki().spv_key.get(), EVP_sha256()) > 0,
          "CRL");
    return crl;
}

// DER, enough to rebuild the SignedData around one more field.
struct element_t {
    // The identifier octet is kept whole, class and constructed bits included, so an element that
    // is not edited goes back with the same tag.
    unsigned char tag;
    bytes_t contents;
};

// Reads one tag-length-value at offset at and moves at past it, so repeated calls walk through
// siblings. Only single-octet tags are understood. Contents are not parsed further: to go down a
// level, call it again on the contents with a new offset starting at 0.
element_t read_element(const bytes_t& der, std::size_t& at)
{
    check(at + 2 <= der.size(), "DER element header");
    element_t element{der[at], {}};
    std::size_t length = der[at + 1];
    at += 2;
    // With the top bit set, the low seven bits count the length octets that follow: 82 04 00 gives
    // two octets and a length of 1024. The indefinite form, 80, has a count of 0 and is rejected,
    // as are counts above 4.
    if (length & 0x80) {
        const std::size_t octets = length & 0x7F;
        check(octets >= 1 && octets <= 4 && at + octets <= der.size(), "DER length");
        length = 0;
        for (std::size_t i = 0; i < octets; ++i)
            length = (length << 8) | der[at++];
    }
    // Compares with the bytes left instead of adding length to at, so a huge length cannot wrap
    // round. at is never beyond the end here, so the subtraction cannot wrap either.
    check(length <= der.size() - at, "DER contents");
    element.contents.assign(der.begin() + static_cast<long>(at), der.begin() + static_cast<long>(at + length));
    at += length;
    return element;
}

// The inverse of read_element, always with the shortest length form, as DER requires. Enclosing
// lengths are computed from the contents passed in, so after an edit every outer level has to be
// encoded again from the inside out.
bytes_t encode_element(unsigned char tag, const bytes_t& contents)
{
    bytes_t out{tag};
    // Up to 127 bytes the length fits in one octet, and empty contents give a length of 00. Longer
    // contents take the other branch: 1024 bytes are 0x0400, so the octets are 82 04 00.
    if (contents.size() < 0x80) {
        out.push_back(static_cast<unsigned char>(contents.size()));
    } else {
        bytes_t length;
        // Takes the low octet first and inserts each at the front, which leaves the most
        // significant octet first and no leading zeros.
        for (std::size_t n = contents.size(); n != 0; n >>= 8)
            length.insert(length.begin(), static_cast<unsigned char>(n & 0xFF));
        out.push_back(static_cast<unsigned char>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// Decodes the SignedData's fields, lets change() edit them, encodes the
// ContentInfo again around them.
bytes_t rebuild_signed_data(const bytes_t& der, const std::function<void(std::vector<element_t>&)>& change)
{
    // Goes down through ContentInfo, its content type and the explicit [0] wrapper to the
    // SignedData sequence. Each level needs an offset of its own because each is read from a
    // different buffer.
    std::size_t at = 0;
    const element_t content_info = read_element(der, at);
    std::size_t inner = 0;
    const element_t content_type = read_element(content_info.contents, inner);
    const element_t explicit_content = read_element(content_info.contents, inner);
    std::size_t in_explicit = 0;
    const element_t signed_data = read_element(explicit_content.contents, in_explicit);

    std::vector<element_t> fields;
    // read_element advances the loop variable, so the loop has no step of its own. It ends exactly
    // at the end of the contents, since an element that runs past it throws.
    for (std::size_t field = 0; field < signed_data.contents.size();)
        fields.push_back(read_element(signed_data.contents, field));
    // The callback may change contents or insert whole fields. Indices count from the version at
    // 0, the digest algorithms at 1 and the encapsulated content at 2; optional fields follow, so
    // signerInfos is reached from the back.
    change(fields);
    bytes_t encoded;
    for (const auto& field : fields) {
        const bytes_t bytes = encode_element(field.tag, field.contents);
        encoded.insert(encoded.end(), bytes.begin(), bytes.end());
    }
    // Rebuilt from the inside out: fields, SignedData, explicit wrapper, ContentInfo. The tags are
    // those that were read, and only the lengths are worked out anew.
    bytes_t content = encode_element(content_type.tag, content_type.contents);
    const bytes_t wrapped = encode_element(explicit_content.tag, encode_element(signed_data.tag, encoded));
    content.insert(content.end(), wrapped.begin(), wrapped.end());
    return encode_element(content_info.tag, content);
}

// Attacker bytes as an OCTET STRING: x86 NOPs.
bytes_t smuggled(std::size_t size) { return encode_element(0x04, bytes_t(size, 0x90)); }

// Already a complete element with its tag and length, 11 bytes in all. Put it straight into an
// AlgorithmIdentifier sequence and do not pass it through encode_element first.
const bytes_t sha256_oid{0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};

// Adds crls [1] holding one OtherRevocationInfoFormat (RFC 5652 10.2.1),
// an OCSP-response entry (RFC 5940) of attacker bytes, before the
// signerInfos (the last field). The library hands such entries to no one.
bytes_t with_other_revocation_info(const bytes_t& der)
{
    return rebuild_signed_data(der, [](std::vector<element_t>& fields) {
        bytes_t other{0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x10, 0x02};  // id-ri-ocsp-response
        // Becomes 1028 bytes: the octets 04 82 04 00 and then the 1024 filler bytes.
        const bytes_t payload = smuggled(1024);
        other.insert(other.end(), payload.begin(), payload.end());
        // The tag A1 appears twice on purpose. The outer one is the crls field of SignedData, the
        // inner one the choice of the other format within that set.
        fields.insert(fields.end() - 1, element_t{0xA1, encode_element(0xA1, other)});
    });
}

// Replaces the digestAlgorithms SET's contents.
bytes_t with_digest_algorithms(const bytes_t& der, const bytes_t& contents)
{
    // The signature covers the content or the signed attributes, not this set, so the signature
    // value still matches after the swap. The tag check guards against editing some other field if
    // the layout is not as expected.
    return rebuild_signed_data(der, [&contents](std::vector<element_t>& fields) {
        check(fields.size() > 1 && fields[1].tag == 0x31, "digestAlgorithms");
        fields[1].contents = contents;
    });
}

// The first argument is taken by value and returned, so the caller's bytes, such as the shared
// sha256_oid, stay as they are.
bytes_t concat(bytes_t a, const bytes_t& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gives the SignerInfo's digest or signature algorithm OCTET STRING
// parameters.
bytes_t with_algorithm_parameters(const bytes_t& der, bool signature)
{
    return altered(der, [signature](CMS_ContentInfo* cms) {
        X509_ALGOR* digest = nullptr;
        X509_ALGOR* signature_algorithm = nullptr;
        // These are pointers into the SignerInfo itself, so changing target changes what altered()
        // then encodes.
        CMS_SignerInfo_get0_algs(only_signer_info(cms), nullptr, nullptr, &digest, &signature_algorithm);
        X509_ALGOR* target = signature ? signature_algorithm : digest;
        const ASN1_OBJECT* oid = nullptr;
        X509_ALGOR_get0(&oid, nullptr, nullptr, target);
        asn1_octet_string_ptr parameters(ASN1_OCTET_STRING_new());
        const bytes_t code(512, 0x90);
        check(parameters && ASN1_OCTET_STRING_set(parameters.get(), code.data(), static_cast<int>(code.size())) == 1,
              "parameters");
        // X509_ALGOR_set0 takes over the object it is given and frees the one it replaces. The
        // identifier borrowed from target therefore has to be duplicated before it is put back,
        // and the parameters are released to it as well.
        ASN1_OBJECT* copy = OBJ_dup(oid);
        check(copy != nullptr && X509_ALGOR_set0(target, copy, V_ASN1_OCTET_STRING, parameters.release()) == 1,
              "X509_ALGOR_set0");
    });
}

// Expected values for the tables. spv_cn is also the name put into the SPV certificate, and packer
// is the answer expected for that name, so the two must change together with the packer table.
constexpr const char* user_cn = "Taggant Test User";
constexpr const char* spv_cn = "Quillon Software CA";
constexpr const char* packer = "Quillon";
constexpr const char* cms_category = "core.crypto.cms";
constexpr const char* x509_category = "core.crypto.x509";

}  // namespace

const certificate_t& named_spv()
{
    // Made on first use and then kept, so every case carries the identical certificate. Being a
    // local static, it does not depend on the order in which source files are initialised.
    static const certificate_t spv = certificate_builder_t(pki().spv_key)
                                         .subject(name_t().add("O", "Quillon Software").cn(spv_cn))
                                         .serial(0x2100)
                                         .ca(0)
                                         .sign(pki().root, pki().root_key);
    return spv;
}

const certificate_t& user_of_named_spv()
{
    // Making this one first makes the SPV if needed. The key usage is the one the signer rule asks
    // for, so cases built on this certificate are not refused for that reason.
    static const certificate_t user = user_below(named_spv(), pki().spv_key, "critical,digitalSignature");
    return user;
}

const std::vector<signer_case_t>& signer_forgeries()
{
    // Building the table only stores strings and functions; certificates and signatures are made
    // when sign is called. Columns after the function are validity, error category, message, User
    // name, SPV name and packer name.
    static const std::vector<signer_case_t> cases{
        // The SPV's own key signs and a customer's certificate rides along:
        // the signer is the one shown as User, and it did not issue itself.
        {"RolesSpvSignsCarryingACustomerFirst",
         [](const bytes_t& content) {
             // The names expected are swapped: whoever signed is the User, so the SPV's name
             // stands there and the customer's stands as SPV. The packer table is then asked for
             // the customer's name and answers Unknown. The next row repeats this in the other
             // order, so position cannot decide the roles.
             return sign_with(content, named_spv(), pki().spv_key, {user_of_named_spv(), named_spv()});
         },
         false, cms_category, "SPV certificate not issued by the root certificate", spv_cn, user_cn, "Unknown"},
        {"RolesSpvSignsCarryingACustomerSecond",
         [](const bytes_t& content) {
             return sign_with(content, named_spv(), pki().spv_key, {named_spv(), user_of_named_spv()});
         },
         false, cms_category, "SPV certificate not issued by the root certificate", spv_cn, user_cn, "Unknown"},
        // The root issued the User: it chains, but not through the SPV shown.
        {"ChainUserIssuedByTheRoot",
         [](const bytes_t& content) {
             // Both certificates chain to the root, so a check that only looked for a path to the
             // root would accept this.
             const auto user = user_below(pki().root, pki().root_key, "critical,digitalSignature");
             return sign_with(content, user, pki().user_key, {user, named_spv()});
         },
         false, cms_category, "signer certificate not issued by the SPV certificate", user_cn, spv_cn, packer},
        {"ChainSelfSignedUser",
         [](const bytes_t& content) {
             // Signed by its own key, so the failure comes from building the chain, which is why
             // the category is the X.509 one here.
             const auto user = certificate_builder_t(pki().user_key).subject(user_name()).self_sign();
             return sign_with(content, user, pki().user_key, {named_spv(), user});
         },
         false, x509_category, "self-signed certificate (certificate depth: 0)", user_cn, spv_cn, packer},
        // The signer is a CA under the root that issued the SPV shown.
        {"ChainSpvIssuedByTheSigner",
         [](const bytes_t& content) {
             // The chain is turned upside down: the root issued the signer, and the signer issued
             // the certificate shown as SPV. That certificate bears the known common name, so the
             // name alone must not be enough.
             const auto signer =
                 certificate_builder_t(pki().user_key).subject(user_name()).ca(0).sign(pki().root, pki().root_key);
             const auto spv =
                 certificate_builder_t(pki().spv_key).subject(name_t().cn(spv_cn)).sign(signer, pki().user_key);
             return sign_with(content, signer, pki().user_key, {spv, signer});
         },
         false, cms_category, "SPV certificate not issued by the root certificate", user_cn, spv_cn, packer},
        // 4 KiB of x86 NOPs where a section may map them.
        {"FramingUnsignedAttribute",
         [](const bytes_t& content) {
             // Unsigned attributes lie outside the signature by definition, so adding one leaves
             // it verifying. The call copies the bytes, so the local buffer may go.
             return altered(sign_named(content), [](CMS_ContentInfo* cms) {
                 const bytes_t code(4096, 0x90);
                 check(CMS_unsigned_add1_attr_by_txt(only_signer_info(cms), "1.3.6.1.4.1.311.2.4.1",
                                                     V_ASN1_OCTET_STRING, code.data(), static_cast<int>(code.size()))
                           == 1,
                       "unsigned attribute");
             });
         },
         false, cms_category, "unsigned attributes present", user_cn, spv_cn, packer},
        {"FramingSecondSignerInfo",
         [](const bytes_t& content) {
             // Both signers sign with their own keys and both certificates are carried, so the
             // number of signers is the only thing out of order.
             return cms_builder_t(content)
                 .signer(user_of_named_spv(), pki().user_key)
                 .signer(named_spv(), pki().spv_key)
                 .certificates({user_of_named_spv(), named_spv()})
                 .build();
         },
         false, cms_category, "more than one SignerInfo present", "", "", ""},
        {"FramingCrl",
         [](const bytes_t& content) {
             return altered(sign_named(content), [](CMS_ContentInfo* cms) {
                 // The add1 call takes its own reference, so the temporary shared pointer may drop
                 // its one at the end of the statement.
                 check(CMS_add1_crl(cms, spv_crl().get()) == 1, "CMS_add1_crl");
             });
         },
         false, cms_category, "revocation data present", user_cn, spv_cn, packer},
        {"FramingOtherRevocationInfo",
         [](const bytes_t& content) { return with_other_revocation_info(sign_named(content)); }, false, cms_category,
         "revocation data present", user_cn, spv_cn, packer},
        {"FramingSecondDigestAlgorithm",
         [](const bytes_t& content) {
             // The first entry is the plain algorithm the signer uses, the second the same
             // identifier with 1024 bytes of parameters. The two are already in DER set order,
             // since 30 0B sorts before 30 82.
             return with_digest_algorithms(
                 sign_named(content),
                 concat(encode_element(0x30, sha256_oid), encode_element(0x30, concat(sha256_oid, smuggled(1024)))));
         },
         false, cms_category, "digest algorithms differ from the signer's", user_cn, spv_cn, packer},
        {"FramingDigestAlgorithmsWithParameters",
         [](const bytes_t& content) {
             // One entry only, as expected, but with parameters: 11 bytes of identifier and 66 of
             // octet string make 77, still a one-octet length.
             return with_digest_algorithms(sign_named(content), encode_element(0x30, concat(sha256_oid, smuggled(64))));
         },
         false, cms_category, "digest algorithms differ from the signer's", user_cn, spv_cn, packer},
        {"FramingSignerDigestAlgorithmParameters",
         [](const bytes_t& content) { return with_algorithm_parameters(sign_named(content), false); }, false,
         cms_category, "algorithm parameters present", user_cn, spv_cn, packer},
        {"FramingSignatureAlgorithmParameters",
         [](const bytes_t& content) { return with_algorithm_parameters(sign_named(content), true); }, false,
         cms_category, "algorithm parameters present", user_cn, spv_cn, packer},
        // CertificateChoices other [3] (RFC 5652 10.2.2) beside the two
        // certificates.
        {"FramingOtherCertificateFormat",
         [](const bytes_t& content) {
             return rebuild_signed_data(sign_named(content), [](std::vector<element_t>& fields) {
                 // The certificates are at index 3 because they are the first optional field after
                 // the three fixed ones. The extra entry goes behind the existing two, whose order
                 // and bytes do not change.
                 check(fields.size() > 3 && fields[3].tag == 0xA0, "certificates");
                 const bytes_t other = encode_element(0xA3, concat({0x06, 0x03, 0x2A, 0x03, 0x04}, smuggled(1024)));
                 fields[3].contents = concat(fields[3].contents, other);
             });
         },
         false, cms_category, "certificates other than X.509 present", user_cn, spv_cn, packer},
        // The version numbers are covered by nothing; RFC 5652 fixes them by
        // what the structure holds (1 and 1 here).
        {"FramingSignedDataVersion",
         [](const bytes_t& content) {
             return rebuild_signed_data(sign_named(content), [](std::vector<element_t>& fields) {
                 // Confirms the starting value first, so the case cannot quietly turn into one
                 // that changes nothing. The new value has the same length.
                 check(fields[0].tag == 0x02 && fields[0].contents == bytes_t{0x01}, "SignedData version 1");
                 fields[0].contents = {0x00};
             });
         },
         false, cms_category, "version numbers differ from what the content requires", user_cn, spv_cn, packer},
        {"FramingSignerInfoVersion",
         [](const bytes_t& content) {
             return rebuild_signed_data(sign_named(content), [](std::vector<element_t>& fields) {
                 // signerInfos is the last field; its one SignerInfo starts
                 // with INTEGER 1 (issuerAndSerialNumber).
                 std::size_t at = 0;
                 // Within the SignerInfo, byte 0 is the INTEGER tag, byte 1 its length and byte 2
                 // the value. Setting it to 3 claims a signer named by key identifier, while the
                 // structure still names it by issuer and serial.
                 element_t info = read_element(fields.back().contents, at);
                 check(info.contents.size() > 3 && info.contents[0] == 0x02 && info.contents[2] == 0x01,
                       "SignerInfo version 1");
                 info.contents[2] = 0x03;
                 // Replacing the whole set is right only because it holds a single SignerInfo.
                 fields.back().contents = encode_element(info.tag, info.contents);
             });
         },
         false, cms_category, "version numbers differ from what the content requires", user_cn, spv_cn, packer},
        {"KeyUsageWithoutDigitalSignature",
         [](const bytes_t& content) {
             // The chain is the proper one here, user below SPV below root; only the purpose of
             // the key is wrong.
             const auto user = user_below(named_spv(), pki().spv_key, "critical,keyEncipherment");
             return sign_with(content, user, pki().user_key, {user, named_spv()});
         },
         false, cms_category, "signer certificate key usage lacks digitalSignature", user_cn, spv_cn, packer},
        // The signed content-type attribute still says id-data.
        {"ContentTypeChanged",
         [](const bytes_t& content) {
             return altered(sign_named(content), [](CMS_ContentInfo* cms) {
                 check(CMS_set1_eContentType(cms, OBJ_nid2obj(NID_id_smime_ct_TSTInfo)) == 1, "eContentType");
             });
         },
         false, cms_category, "content type differs from the signed content-type attribute", user_cn, spv_cn, packer},
        // Without signed attributes nothing covers the content type; a long
        // object identifier would carry anyone's bytes.
        {"ContentTypeChangedWithoutSignedAttributes",
         [](const bytes_t& content) {
             const auto der =
                 sign_with(content, user_of_named_spv(), pki().user_key, {user_of_named_spv(), named_spv()}, false);
             return altered(der, [](CMS_ContentInfo* cms) {
                 check(CMS_set1_eContentType(cms, OBJ_nid2obj(NID_id_smime_ct_TSTInfo)) == 1, "eContentType");
             });
         },
         false, cms_category, "content type other than data without signed attributes", user_cn, spv_cn, packer},
        {"CountThreeCertificates",
         [](const bytes_t& content) {
             // All three certificates are genuine and the signature is good, but a third one
             // leaves no fixed pair to read as User and SPV. The next row breaks the same rule
             // from the other side.
             return sign_with(content, user_of_named_spv(), pki().user_key,
                              {user_of_named_spv(), named_spv(), pki().root});
         },
         false, "", "", "", "", ""},
        {"CountOneCertificate",
         [](const bytes_t& content) {
             return sign_with(content, user_of_named_spv(), pki().user_key, {user_of_named_spv()});
         },
         false, "", "", "", "", ""},
    };
    return cases;
}

const std::vector<signer_case_t>& legitimate_signers()
{
    // The accepted counterparts keep the checks from becoming too strict: each row varies
    // something a refused row also touches, such as order, digest parameters or key usage, while
    // staying within the rules.
    static const std::vector<signer_case_t> cases{
        {"UserFirst", sign_named, true, "", "", user_cn, spv_cn, packer},
        {"UserSecond",
         [](const bytes_t& content) {
             return sign_with(content, user_of_named_spv(), pki().user_key, {named_spv(), user_of_named_spv()});
         },
         true, "", "", user_cn, spv_cn, packer},
        {"UserFirstWithoutSignedAttributes",
         [](const bytes_t& content) {
             return sign_with(content, user_of_named_spv(), pki().user_key, {user_of_named_spv(), named_spv()}, false);
         },
         true, "", "", user_cn, spv_cn, packer},
        {"UserSecondWithoutSignedAttributes",
         [](const bytes_t& content) {
             return sign_with(content, user_of_named_spv(), pki().user_key, {named_spv(), user_of_named_spv()}, false);
         },
         true, "", "", user_cn, spv_cn, packer},
        {"DerSortedCertificates",
         [](const bytes_t& content) {
             return cms_builder_t(content)
                 .signer(user_of_named_spv(), pki().user_key)
                 .certificates({user_of_named_spv(), named_spv()})
                 .der_sorted_certificates()
                 .build();
         },
         true, "", "", user_cn, spv_cn, packer},
        // Other writers give the digest algorithm an explicit NULL.
        {"DigestAlgorithmsWithNullParameters",
         [](const bytes_t& content) {
             // The same edit as the refused digest rows, but the parameters are the two bytes 05
             // 00, so the sequence is 30 0D followed by 13 bytes.
             return with_digest_algorithms(sign_named(content), encode_element(0x30, concat(sha256_oid, {0x05, 0x00})));
         },
         true, "", "", user_cn, spv_cn, packer},
        {"UserWithoutKeyUsage",
         [](const bytes_t& content) {
             // With no keyUsage extension X.509 sets no limit on the key, so this must pass where
             // keyEncipherment alone is refused.
             const auto user = user_below(named_spv(), pki().spv_key);
             return sign_with(content, user, pki().user_key, {named_spv(), user});
         },
         true, "", "", user_cn, spv_cn, packer},
        {"UserKeyUsageWithDigitalSignatureAndMore",
         [](const bytes_t& content) {
             const auto user = user_below(named_spv(), pki().spv_key, "critical,digitalSignature,keyEncipherment");
             return sign_with(content, user, pki().user_key, {user, named_spv()});
         },
         true, "", "", user_cn, spv_cn, packer},
    };
    return cases;
}

}  // namespace test_support::pki
