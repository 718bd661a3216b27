// Certificates put back from the shared cache. Whatever the cache holds and
// in whatever order files come, the decoded CMS and time-stamp response are
// the ones the library decodes from the same bytes: the same re-encoding and
// the same certificates in the same order. Shapes the shortcut does not take
// (no SET, a repeated certificate, another certificate format, truncation)
// go the library's way and give its result.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/ts.h>

#include "core/crypto/openssl/bounded_cache.hpp"
#include "core/crypto/openssl/certificate_cache.hpp"
#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/x509_store.hpp"
#include "tests/crypto/fixtures.hpp"

namespace crypto_test {
namespace {

namespace ssl = core::crypto::openssl;

const taggant_pki_t& pki() { return taggant_pki_t::instance(); }

// What a decoder made of some bytes: nothing, or the re-encoding and the
// certificates in their order.
struct decoded_t {
    // A failed decode leaves the other two fields empty, so any two failures compare equal
    // whatever caused them.
    bool ok = false;
    bytes_t encoding;
    std::vector<bytes_t> certificates;
    // Certificates are compared by their bytes and by position: the same set in another order is a
    // mismatch.
    bool operator==(const decoded_t& o) const
    {
        return ok == o.ok && encoding == o.encoding && certificates == o.certificates;
    }
};

// Given a null output pointer, i2d_X509 allocates the buffer itself and reports its size, or a
// negative value on failure, which becomes an empty result here.
bytes_t der_of(X509* certificate)
{
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    // Owned before the copy is made, so the buffer is released even if building the vector throws.
    const ssl::detail::openssl_buffer_ptr owner(der);
    return size > 0 ? bytes_t(der, der + size) : bytes_t{};
}

// Reads the structure without taking it over; the caller still frees it. Null stands for a decode
// that failed and gives the default value, with ok false.
decoded_t decoded(CMS_ContentInfo* cms)
{
    decoded_t out;
    if (cms == nullptr)
        return out;
    out.ok = true;
    unsigned char* der = nullptr;
    const int size = i2d_CMS_ContentInfo(cms, &der);
    const ssl::detail::openssl_buffer_ptr owner(der);
    // On an encoding error size is negative and der may still be null; clamping to 0 makes the
    // range empty instead of running backwards.
    out.encoding.assign(der, der + std::max(size, 0));
    // CMS_get1_certs hands out a stack that belongs to the caller, hence the owning pointer. It is
    // null when the CMS carries no certificates, which the loop condition allows for.
    const ssl::detail::x509_stack_ptr certificates(CMS_get1_certs(cms));
    for (int i = 0; certificates && i < sk_X509_num(certificates.get()); ++i)
        out.certificates.push_back(der_of(sk_X509_value(certificates.get(), i)));
    return out;
}

// The same reading for a time-stamp response, whose token is a PKCS7 and not a CMS structure.
decoded_t decoded(TS_RESP* response)
{
    decoded_t out;
    if (response == nullptr)
        return out;
    out.ok = true;
    unsigned char* der = nullptr;
    const int size = i2d_TS_RESP(response, &der);
    const ssl::detail::openssl_buffer_ptr owner(der);
    out.encoding.assign(der, der + std::max(size, 0));
    PKCS7* token = TS_RESP_get_token(response);
    // The token and its certificate stack are borrowed from the response, so nothing is freed
    // here. A rejected response has no token, and d.sign may only be read once the type is known
    // to be signed data; in either other case the list stays empty.
    STACK_OF(X509)* certificates = token != nullptr && PKCS7_type_is_signed(token) ? token->d.sign->cert : nullptr;
    for (int i = 0; certificates != nullptr && i < sk_X509_num(certificates); ++i)
        out.certificates.push_back(der_of(sk_X509_value(certificates, i)));
    return out;
}

// The reference result: plain OpenSSL, with no cache involved. A failed decode leaves entries in
// the thread's error queue, which are cleared so that later checks don't pick them up.
decoded_t library_cms(const bytes_t& der)
{
    // d2i moves the pointer it is given past what it read, so it gets a copy and not the vector's
    // own.
    const unsigned char* p = der.data();
    const ssl::detail::cms_ptr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    return decoded(cms.get());
}

// Goes through parse_cms, as a caller would. A refusal arrives as cms_exception and is turned into
// the same empty value library_cms gives for undecodable bytes; any other exception escapes and
// fails the test.
decoded_t analyzer_cms(const bytes_t& der)
{
    try {
        const auto cms = parse_cms(der);
        return decoded(cms.signed_data().native_handle());
    } catch (const ssl::cms_exception&) {
        return {};
    }
}

// The reference result for responses. d2i reads one element and ignores what comes after it, so a
// trailing byte does not make this fail.
decoded_t library_response(const bytes_t& der)
{
    const unsigned char* p = der.data();
    const ssl::detail::ts_resp_ptr response(d2i_TS_RESP(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    return decoded(response.get());
}

// The shortcut where it applies, the library where it does not: what the
// analyzer does.
decoded_t analyzer_response(const bytes_t& der)
{
    // Null means the shortcut declined these bytes, not that they are malformed; the library then
    // decides.
    auto response = ssl::decode_response_with_shared_certificates(der.data(), der.data() + der.size());
    if (!response)
        return library_response(der);
    return decoded(response.get());
}

// The bytes with the one at the first occurrence of part, plus offset, changed.
bytes_t flip_inside(bytes_t bytes, const bytes_t& part, std::size_t offset)
{
    // The offset counts from the start of part and must lie inside it. With part.size() - 1 the
    // last byte changes, which in a certificate is the end of its signature value.
    const auto at = std::search(bytes.begin(), bytes.end(), part.begin(), part.end());
    EXPECT_NE(at, bytes.end());
    // EXPECT_NE records a failure but carries on, so the write still needs its own guard.
    if (at != bytes.end())
        at[static_cast<std::ptrdiff_t>(offset)] ^= 0x01;
    return bytes;
}

// The CMS with its certificate SET holding these encodings instead. Every
// enclosing length is in the two-octet long form, as for any taggant CMS.
bytes_t with_certificate_set(const bytes_t& cms, const std::vector<bytes_t>& certificates)
{
    bytes_t body;
    for (const auto& certificate : certificates)
        body.insert(body.end(), certificate.begin(), certificate.end());
    const unsigned char* const base = cms.data();
    const unsigned char* const end = base + cms.size();
    // Walks down the nesting: the ContentInfo SEQUENCE holds the content type and then an explicit
    // [0] wrapper, and inside that is the SignedData SEQUENCE. The content type is read only to
    // find where it ends.
    const auto content_info = ssl::read_der_element(base, end);
    const auto content_type = ssl::read_der_element(content_info->contents, content_info->end());
    const auto explicit_content = ssl::read_der_element(content_type->end(), content_info->end());
    const auto signed_data = ssl::read_der_element(explicit_content->contents, explicit_content->end());
    const unsigned char* field = signed_data->contents;
    // Steps over version, digest algorithms and encapsulated content; the optional certificate SET
    // comes fourth, under the implicit tag [0], 0xA0.
    for (int i = 0; i < 3; ++i)
        field = ssl::read_der_element(field, end)->end();
    const auto set = ssl::read_der_element(field, end);
    EXPECT_EQ(set->tag, 0xA0);
    // Signed, because the new SET may be shorter than the old one, as when the SPV is left alone.
    const auto delta = static_cast<long>(body.size()) - static_cast<long>(set->length);
    // Everything up to the SET's contents is copied with its old lengths, then the new
    // certificates, then what followed the SET. The lengths are put right afterwards.
    bytes_t out(base, set->contents);
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), set->end(), end);
    // These four elements are the ones that enclose the certificates, so each length changes by
    // the same delta. Their headers all lie before the replaced bytes, so an offset taken in the
    // original is also right in out.
    for (const auto& element : {*content_info, *explicit_content, *signed_data, *set}) {
        const auto at = static_cast<std::size_t>(element.begin - base);
        // 0x82 says that two length octets follow, high byte first. For example 05 DC is 1500;
        // with a delta of -300 it becomes 1200, written 04 B0. The sum must still fit in two
        // octets, as the header is not resized.
        EXPECT_EQ(out[at + 1], 0x82);
        const long length = (long{out[at + 2]} << 8 | out[at + 3]) + delta;
        out[at + 2] = static_cast<unsigned char>(length >> 8);
        out[at + 3] = static_cast<unsigned char>(length & 0xFF);
    }
    return out;
}

struct cms_case_t {
    std::string name;
    bytes_t der;
    bool shortcut;  // the cache takes it
    // What verify_signers must return against test_trust(); the decoding test looks at it only
    // when the library decodes the bytes.
    bool signers_valid;
};

// The order matters: the genuine CMS comes first and again after near copies of its certificates,
// so a cache that confused them would hand the wrong one back.
std::vector<cms_case_t> cms_cases()
{
    // A self-signed certificate under a key of its own: it decodes like any other, but the test
    // trust does not vouch for it.
    const auto rogue_key = key_t::rsa(1024);
    const auto rogue = certificate_builder_t(rogue_key).subject(name_t().cn("Taggant Test User")).self_sign();
    const bytes_t genuine = pki().sign(blob(300));
    const bytes_t user = pki().user.der();
    const bytes_t spv = pki().spv.der();
    bytes_t truncated = genuine;
    // The outer length now promises seven bytes more than there are.
    truncated.resize(truncated.size() - 7);
    // The SPV's SEQUENCE tag turned into [1] (an attribute certificate).
    bytes_t other_format = genuine;
    other_format[static_cast<std::size_t>(std::search(other_format.begin(), other_format.end(), spv.begin(), spv.end())
                                          - other_format.begin())] = 0xA1;
    return {
        {"genuine", genuine, true, true},
        {"rogue User beside the genuine SPV",
         cms_builder_t(blob(300)).signer(rogue, rogue_key).certificates({rogue, pki().spv}).build(), true, false},
        // The last byte of the signature value, and a byte of the serial number.
        {"User signature one byte off", flip_inside(genuine, user, user.size() - 1), true, false},
        {"SPV serial one byte off", flip_inside(genuine, spv, 15), true, false},
        {"genuine again", genuine, true, true},
        {"no certificates", cms_builder_t(blob(300)).signer(pki().user, pki().user_key).certificates({}).build(), false,
         false},
        {"User carried twice", with_certificate_set(genuine, {user, spv, user}), false, false},
        {"SPV alone", with_certificate_set(genuine, {spv}), true, false},
        {"other certificate format", other_format, false, false},
        {"truncated", truncated, false, false},
    };
}

TEST(CertificateCache, CmsDecodesAsTheLibraryDecodes)
{
    const auto cases = cms_cases();
    // In the first round certificates may be met for the first time; in the second every case has
    // been seen, so the altered ones too come up against a filled cache.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + ", round " + std::to_string(round));
            const auto shortcut = ssl::decode_cms_with_shared_certificates(c.der.data(), c.der.data() + c.der.size());
            EXPECT_EQ(shortcut != nullptr, c.shortcut);
            const decoded_t expected = library_cms(c.der);
            // A declined shortcut gives null, which would compare as a failed decode even where
            // the library succeeds, as for the CMS without certificates.
            if (shortcut) {
                EXPECT_TRUE(decoded(shortcut.get()) == expected);
            }
            // Checked for every case, including those the shortcut declines: there the analyzer
            // has to end up with the library's result, failure included.
            EXPECT_TRUE(analyzer_cms(c.der) == expected);
            if (expected.ok) {
                auto cms = parse_cms(c.der);
                EXPECT_EQ(cms.verify_signers(test_trust()), c.signers_valid);
            }
        }
    }
}

TEST(CertificateCache, SharedAcrossThreads)
{
    const auto cases = cms_cases();
    std::vector<decoded_t> expected;
    for (const auto& c : cases)
        expected.push_back(library_cms(c.der));
    // One counter per thread, so no two threads write the same element; gtest is consulted only
    // after the joins.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t n = 0; n < 60; ++n) {
                // Each thread starts one case further on, so different certificates are asked for
                // at the same moment. With ten cases, thread 3 begins at case 3 and reaches case 0
                // at n = 7; 60 steps take it through every case six times.
                const std::size_t i = (n + static_cast<std::size_t>(t)) % cases.size();
                auto cms = ssl::decode_cms_with_shared_certificates(cases[i].der.data(),
                                                                    cases[i].der.data() + cases[i].der.size());
                // A declined shortcut is no mismatch here; which cases it takes is checked in the
                // test above.
                bool same = !cms || decoded(cms.get()) == expected[i];
                // The result is encoded again and parsed anew, so signature checks also run while
                // other threads are decoding.
                if (cms && cases[i].signers_valid) {
                    unsigned char* der = nullptr;
                    const int size = i2d_CMS_ContentInfo(cms.get(), &der);
                    const ssl::detail::openssl_buffer_ptr owner(der);
                    auto parsed = parse_cms(bytes_t(der, der + std::max(size, 0)));
                    same = same && parsed.verify_signers(test_trust());
                }
                if (!same)
                    ++mismatches[static_cast<std::size_t>(t)];
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// The cache keys name a certificate by its identity, remembered when the
// certificate is shared: it must be the identity its encoding gives a copy
// decoded apart, and no two certificates may have one.
TEST(CertificateCache, RememberedIdentityIsTheEncodingsOwn)
{
    // Both vectors grow together: the distinct encodings met so far and the identity of each.
    std::vector<bytes_t> seen;
    std::vector<ssl::cache_key_t> identities;
    for (const auto& c : cms_cases()) {
        // The loop binds to a member of the returned temporary, which keeps the whole value alive
        // until the loop ends. Cases the library cannot decode have an empty list and add nothing.
        for (const bytes_t& der : library_cms(c.der).certificates) {
            // The same certificate turns up in several cases; without this skip its own earlier
            // identity would count as a clash.
            if (std::find(seen.begin(), seen.end(), der) != seen.end())
                continue;
            SCOPED_TRACE(c.name + ", certificate " + std::to_string(seen.size()));
            const unsigned char* p = der.data();
            // Decoded straight by the library, so its identity cannot come from the shared copy it
            // is compared with.
            const ssl::detail::x509_ptr apart(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
            ASSERT_TRUE(apart);
            const auto expected = ssl::certificate_identity(apart.get());
            ASSERT_TRUE(expected);
            const auto shared = ssl::shared_certificate(der.data(), der.size());
            ASSERT_TRUE(shared);
            EXPECT_EQ(ssl::certificate_identity(shared.get()), expected);
            // The cases include certificates that differ from a genuine one in a single byte, and
            // those too must get an identity of their own.
            EXPECT_EQ(std::count(identities.begin(), identities.end(), *expected), 0);
            seen.push_back(der);
            identities.push_back(*expected);
        }
    }
    // Keeps the test from passing on an empty loop, and the uniqueness check needs two
    // certificates to mean anything.
    EXPECT_GE(seen.size(), 2u);
}

TEST(CertificateCache, TimeStampResponseDecodesAsTheLibraryDecodes)
{
    const auto& tsa = crypto_pki_t::instance();
    const bytes_t genuine = timestamp_builder_t(tsa.tsa, tsa.tsa_key).imprint_of(blob(200)).build();
    const bytes_t tsa_der = tsa.tsa.der();
    bytes_t trailing = genuine;
    trailing.push_back(0);
    const std::vector<std::pair<std::string, bytes_t>> cases = {
        {"genuine", genuine},
        {"with an intermediate", timestamp_builder_t(tsa.low_tsa, tsa.low_tsa_key)
                                     .extra_certificates({tsa.intermediate})
                                     .imprint_of(blob(200))
                                     .build()},
        {"TSA signature one byte off", flip_inside(genuine, tsa_der, tsa_der.size() - 1)},
        {"TSA serial one byte off", flip_inside(genuine, tsa_der, 15)},
        {"without the signer certificate",
         timestamp_builder_t(tsa.tsa, tsa.tsa_key).include_signer(false).imprint_of(blob(200)).build()},
        {"rejected, no token", timestamp_builder_t(tsa.tsa, tsa.tsa_key).rejected().build()},
        {"followed by a byte", trailing},
        {"genuine again", genuine},
    };
    for (const auto& [name, der] : cases) {
        SCOPED_TRACE(name);
        const decoded_t expected = library_response(der);
        // Every response here must decode, even the rejected one and the one with a trailing byte,
        // so the next comparison never passes merely because both sides failed.
        EXPECT_TRUE(expected.ok);
        // Holds whether or not the shortcut took the bytes, since analyzer_response falls back to
        // the library.
        EXPECT_TRUE(analyzer_response(der) == expected);
    }
}

// The token's signature is checked beside the library's response check with
// the signer's chain remembered. Each verdict, met first and met again, is the
// library's own (TS_VFY_SIGNATURE) for a TSA issued by the trusted root. The
// twin is a certificate with the TSA's key, issuer, subject and serial but
// other bytes: only the ESS signing-certificate hash tells it apart.
TEST(CertificateCache, TimeStampVerdictsAreTheLibrarys)
{
    const auto& p = crypto_pki_t::instance();
    const bytes_t content = blob(200);
    // Stamped while the TSA (2012-2019) was valid.
    const auto stamp = [&] { return timestamp_builder_t(p.tsa, p.tsa_key).imprint_of(content).time(utc(2016, 1, 2)); };
    const bytes_t genuine = stamp().build();
    const auto twin = certificate_builder_t(p.tsa_key)
                          .subject(name_t().add("O", "Crypto Test").cn("Crypto Test TSA"))
                          .serial(7)
                          .validity(utc(2012, 1, 2), utc(2019, 1, 1))
                          .time_stamping()
                          .sign(p.tsa_root, p.tsa_root_key);
    const bytes_t tsa_der = p.tsa.der();
    const bytes_t twin_der = twin.der();
    // The twin is copied over the TSA certificate in place; only with equal sizes do all the
    // enclosing DER lengths stay right.
    ASSERT_EQ(twin_der.size(), tsa_der.size());
    bytes_t with_twin = genuine;
    const auto at = std::search(with_twin.begin(), with_twin.end(), tsa_der.begin(), tsa_der.end());
    ASSERT_NE(at, with_twin.end());
    std::copy(twin_der.begin(), twin_der.end(), at);
    bytes_t signature_off = genuine;
    // The token's signature value ends the response, so this changes the signature and leaves the
    // structure decodable.
    signature_off.back() ^= 0x01;

    const std::vector<std::tuple<std::string, bytes_t, bool>> cases = {
        {"genuine", genuine, true},
        {"SigningCertificateV2", stamp().ess_cert_id_digest(EVP_sha256()).build(), true},
        {"twin TSA certificate", with_twin, false},
        {"token signature one bit off", signature_off, false},
        {"signer certificate not carried", stamp().include_signer(false).build(), false},
        {"genuine again", genuine, true},
    };
    X509_STORE* const store = test_trust().store();
    // The second round repeats each verdict once it may have been remembered, bad ones as well as
    // good.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [name, response_der, valid] : cases) {
            SCOPED_TRACE(name + ", round " + std::to_string(round));
            // The response follows the content it stamps, and the user's signature covers both.
            // The signers must verify first, so that a false time-stamp verdict comes from the
            // response alone.
            auto cms = parse_cms(pki().sign(concat(content, response_der)));
            ASSERT_TRUE(cms.verify_signers(test_trust()));
            EXPECT_EQ(cms.verify_timestamp(test_trust()), valid);

            const unsigned char* q = response_der.data();
            const ssl::detail::ts_resp_ptr response(d2i_TS_RESP(nullptr, &q, static_cast<long>(response_der.size())));
            ASSERT_TRUE(response);
            std::unique_ptr<TS_VERIFY_CTX, decltype(&TS_VERIFY_CTX_free)> ctx(TS_VERIFY_CTX_new(), TS_VERIFY_CTX_free);
            // With this flag alone the library checks the token's signature, signer certificate
            // and chain, but does not compare imprint, policy or nonce.
            TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_SIGNATURE);
            TS_VERIFY_CTX_set_store(ctx.get(), store);
            EXPECT_EQ(TS_RESP_verify_response(ctx.get(), response.get()) == 1, valid);
            // TS_VERIFY_CTX_free also frees the store it holds. This one belongs to the test trust
            // and is used again for the next case, so it is detached first.
            TS_VERIFY_CTX_set_store(ctx.get(), nullptr);
            // The cases expected to fail leave errors queued, which must not carry over into the
            // next case.
            ERR_clear_error();
        }
    }
}

}  // namespace
}  // namespace crypto_test
