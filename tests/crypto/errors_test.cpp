// Error categories, exceptions, the BIO adapters and the initializer.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/crypto/openssl/bio.hpp"
#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/initializer.hpp"

namespace crypto_test {
namespace {

using namespace core::crypto::openssl;

// Pins down how OpenSSL failures turn into error codes and exceptions, and how callables serve as
// the two ends of a BIO. Crypto codes carry an entry of OpenSSL's error queue, while x509 codes
// pack a verification error and its chain depth into one int. The queue is shared by whatever runs
// on the thread, so the tests that read a code from it clear it first. The BIO tests write through
// bio_sink_t and read through bio_source_t, whose caller must ask for a kept exception after the
// library call.
TEST(ErrorCategories, NamesAreFixed)
{
    EXPECT_STREQ(crypto_category().name(), "core.crypto");
    EXPECT_STREQ(x509_category().name(), "core.crypto.x509");
    // Two calls must give one object, because std::error_code compares categories by address; a
    // second instance would make equal codes differ.
    EXPECT_EQ(&crypto_category(), &crypto_category());
    EXPECT_NE(&crypto_category(), &x509_category());
}

struct x509_message_case_t {
    int value;
    std::string message;
};

void PrintTo(const x509_message_case_t& c, std::ostream* os) { *os << c.value; }

class X509Messages : public ::testing::TestWithParam<x509_message_case_t> {};

TEST_P(X509Messages, LibraryTextThenDepth)
{
    EXPECT_EQ(std::error_code(GetParam().value, x509_category()).message(), GetParam().message);
}

// 65556 is 65536 + 20, the decimal form of the value before it. In 0xFFFF0014 the low half is 0x14
// = 20 and the high half 0xFFFF, which reads as -1.
INSTANTIATE_TEST_SUITE_P(
    DepthText, X509Messages,
    ::testing::Values(
        x509_message_case_t{20, "unable to get local issuer certificate (certificate depth: 0)"},
        x509_message_case_t{(1 << 16) | 20, "unable to get local issuer certificate (certificate depth: 1)"},
        x509_message_case_t{65556, "unable to get local issuer certificate (certificate depth: 1)"},
        x509_message_case_t{(2 << 16) | 19, "self-signed certificate in certificate chain (certificate depth: 2)"},
        x509_message_case_t{18, "self-signed certificate (certificate depth: 0)"},
        // The high half is shifted arithmetically: a negative depth stays negative.
        x509_message_case_t{static_cast<int>(0xFFFF0014u),
                            "unable to get local issuer certificate (certificate depth: -1)"}));

// make_x509_error(code, depth) packs as the chain check's own codes do, so
// a revocation judged beside the library reads as the library's verdict.
struct x509_packing_case_t {
    int code;
    int depth;
    // The packed result: error 23 (certificate revoked) at depth 2 is 2 * 65536 + 23 = 131095.
    int value;
    std::string message;
};

void PrintTo(const x509_packing_case_t& c, std::ostream* os) { *os << c.code << " at " << c.depth; }

class X509Packing : public ::testing::TestWithParam<x509_packing_case_t> {};

TEST_P(X509Packing, CodeAtDepth)
{
    const auto code = make_x509_error(GetParam().code, GetParam().depth);
    // Compares value and category together, as std::error_code equality does.
    EXPECT_EQ(code, std::error_code(GetParam().value, x509_category()));
    EXPECT_EQ(code.message(), GetParam().message);
}

// In the last row the code passed is 65536 + 23 = 65559. Its low half, 23, is kept and the depth
// argument gives the upper half, so the result is 65559 again; a plain sum without the mask would
// be 131095, which reads as depth 2.
INSTANTIATE_TEST_SUITE_P(
    Revoked, X509Packing,
    ::testing::Values(x509_packing_case_t{x509_certificate_revoked, 0, X509_V_ERR_CERT_REVOKED,
                                          "certificate revoked (certificate depth: 0)"},
                      x509_packing_case_t{x509_certificate_revoked, 2, (2 << 16) | X509_V_ERR_CERT_REVOKED,
                                          "certificate revoked (certificate depth: 2)"},
                      // Only the low half holds the code: a wider one cannot spill into the depth.
                      x509_packing_case_t{0x10000 | X509_V_ERR_CERT_REVOKED, 1, (1 << 16) | X509_V_ERR_CERT_REVOKED,
                                          "certificate revoked (certificate depth: 1)"}));

TEST(CryptoErrors, EmptyQueueGivesValueZero)
{
    // Entries left by an earlier test on this thread would otherwise be taken for this one's.
    ERR_clear_error();
    const auto code = make_crypto_error();
    // With value 0 the code tests as false, so a caller cannot tell a failure from its truth value
    // alone.
    EXPECT_EQ(code.value(), 0);
    EXPECT_EQ(&code.category(), &crypto_category());
}

TEST(CryptoErrors, OldestPendingEntryIsTakenWithItsReasonText)
{
    ERR_clear_error();
    // Two failures in a row: the code names the first one.
    const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01};
    // d2i_X509 takes the address of a pointer it may advance, so it gets a separate one and not
    // the array.
    const unsigned char* p = garbage;
    EXPECT_EQ(d2i_X509(nullptr, &p, sizeof garbage), nullptr);
    // Peeking returns the oldest entry and leaves it queued, so make_crypto_error() still finds
    // it.
    const unsigned long first = ERR_peek_error();
    ASSERT_NE(first, 0u);
    // A newer entry behind the first; a code built from the latest error would name this one.
    ERR_raise(ERR_LIB_CMS, CMS_R_NO_CONTENT);

    const auto code = make_crypto_error();
    // Goes through unsigned int because the value is a signed int: with bit 31 set, a direct cast
    // to a 64-bit unsigned long would extend the sign and no longer equal the queue entry.
    EXPECT_EQ(static_cast<unsigned long>(static_cast<unsigned int>(code.value())), first);
    EXPECT_EQ(code.message(), ERR_reason_error_string(first));
    ERR_clear_error();
}

TEST(CryptoErrors, MessageWithoutReasonTextDoesNotFail)
{
    // A system error (bit 31 set in OpenSSL 3) and an unknown number have no
    // reason text; the message still names the number.
    ERR_clear_error();
    // Bit 31 makes the value negative as an int, which is why the check below asks for non-zero
    // and not for a positive number.
    ERR_raise(ERR_LIB_SYS, 13);
    const auto system = make_crypto_error();
    EXPECT_NE(system.value(), 0);
    EXPECT_FALSE(system.message().empty());
    // ERR_reason_error_string() returns null where it knows no text, and building a std::string
    // from null is undefined, so message() needs another text for such numbers.
    EXPECT_NE(std::error_code(0x7FFFFFFF, crypto_category()).message(), "");
}

TEST(CryptoErrors, X509ErrorPacksDepthAndCode)
{
    // A certificate whose issuer is missing from an empty store: error 20 at depth 0.
    const detail::x509_store_ptr store(X509_STORE_new());
    const detail::x509_store_ctx_ptr ctx(X509_STORE_CTX_new());
    const detail::x509_ptr certificate(X509_new());
    const detail::x509_name_ptr issuer(X509_NAME_new());
    // The first -1 lets the library measure the string; the other -1 and the 0 append the entry as
    // a new name component.
    X509_NAME_add_entry_by_txt(issuer.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("issuer"), -1,
                               -1, 0);
    // Makes the issuer differ from the subject, which stays empty. With equal names the
    // certificate would look self-issued and fail with another error. The name is copied, so the
    // local one is still freed by its own pointer.
    X509_set_issuer_name(certificate.get(), issuer.get());
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), certificate.get(), nullptr), 1);
    // Zero means not verified and a negative value means the check could not be completed; both
    // are refusals.
    EXPECT_LE(X509_verify_cert(ctx.get()), 0);
    const auto code = make_x509_error(ctx.get());
    // At depth 0 the upper half is zero, so the packed value equals the library's error number,
    // 20.
    EXPECT_EQ(code.value(), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    EXPECT_EQ(&code.category(), &x509_category());
    ERR_clear_error();
}

TEST(Exceptions, CarryTheirMessageAndCopy)
{
    const x509_exception a("Missing public key.");
    const cms_exception b("Invalid CMS data.");
    const public_key_exception c("Unsupported public key type.");
    const x509_store_exception d("Bad X509 certificate.");
    // Read through the base class, the way a general handler sees them, so what() has to be a
    // proper override.
    const std::exception* all[] = {&a, &b, &c, &d};
    const char* texts[] = {"Missing public key.", "Invalid CMS data.", "Unsupported public key type.",
                           "Bad X509 certificate."};
    for (int i = 0; i < 4; ++i)
        EXPECT_STREQ(all[i]->what(), texts[i]);
    // Throwing by value copies or moves the object, so the text must survive a copy.
    const cms_exception copy = b;
    EXPECT_STREQ(copy.what(), "Invalid CMS data.");
}

// Callers tell the kinds apart by the handler that catches them: one kind
// must never be caught by another kind's handler.
TEST(Exceptions, EachKindIsCaughtByItsOwnHandlerOnly)
{
    // The parameter is taken by value with its exact type, so the throw below raises that kind.
    // Handlers are tried from top to bottom: if public_key_exception were derived from
    // x509_exception, the first handler would take it and the result would be 0 instead of 2.
    const auto caught_as = [](auto thrown) {
        try {
            throw thrown;
        } catch (const x509_exception&) {
            return 0;
        } catch (const cms_exception&) {
            return 1;
        } catch (const public_key_exception&) {
            return 2;
        } catch (const x509_store_exception&) {
            return 3;
        }
    };
    EXPECT_EQ(caught_as(x509_exception("a")), 0);
    EXPECT_EQ(caught_as(cms_exception("b")), 1);
    EXPECT_EQ(caught_as(public_key_exception("c")), 2);
    EXPECT_EQ(caught_as(x509_store_exception("d")), 3);
}

TEST(BioSink, ZeroLengthWritesNeverReachTheCallable)
{
    int calls = 0;
    std::string text;
    // Counts its calls and collects the text, so the test can tell a write that was dropped from
    // one passed on with length zero.
    bio_sink_t sink([&](const char* data, std::int64_t count) {
        ++calls;
        text.append(data, static_cast<std::size_t>(count));
        return count;
    });
    EXPECT_EQ(BIO_write(sink.bio(), "abc", 0), 0);
    EXPECT_EQ(BIO_puts(sink.bio(), ""), 0);
    EXPECT_EQ(calls, 0);

    // The three ways of writing reach the same callable: 3, 4 and 2 characters make up the nine of
    // the final text.
    EXPECT_EQ(BIO_write(sink.bio(), "abc", 3), 3);
    EXPECT_EQ(BIO_puts(sink.bio(), "defg"), 4);
    EXPECT_EQ(BIO_printf(sink.bio(), "%d", 42), 2);
    EXPECT_EQ(text, "abcdefg42");
}

TEST(BioSink, ReturnsWhatTheCallableAccepted)
{
    // Accepts one byte less than offered: of 4 bytes 3 are taken, and the writer has to see 3 to
    // know that one is still to be sent.
    bio_sink_t sink([](const char*, std::int64_t count) { return count - 1; });
    EXPECT_EQ(BIO_write(sink.bio(), "abcd", 4), 3);
}

TEST(BioAdapters, MethodTablesAreNamedAndTyped)
{
    bio_sink_t sink([](const char*, std::int64_t count) { return count; });
    const bio_source_t::read_callable_t read = [](char*, std::int64_t) -> std::int64_t { return 0; };
    bio_source_t source(read);
    EXPECT_EQ(BIO_method_type(sink.bio()), 0x402);
    EXPECT_EQ(BIO_method_type(source.bio()), 0x402);
    EXPECT_STREQ(BIO_method_name(sink.bio()), "bio_sink_t");
    EXPECT_STREQ(BIO_method_name(source.bio()), "bio_source_t");
    // Each direction has only its own slot.
    char buffer[4];
    // Reading from a sink or writing to a source must end in an error return and not in a call
    // through a missing function.
    EXPECT_LE(BIO_read(sink.bio(), buffer, 4), 0);
    EXPECT_LE(BIO_write(source.bio(), "x", 1), 0);
}

TEST(BioSource, LibraryReadsThroughTheCallable)
{
    const std::string pem = "-----BEGIN X509 CRL-----\nnot base64 at all\n-----END X509 CRL-----\n";
    std::size_t position = 0;
    int calls = 0;
    const bio_source_t::read_callable_t read = [&](char* buffer, std::int64_t count) -> std::int64_t {
        ++calls;
        // Never hands out more than is left; once the text is used up this gives 0, which marks
        // the end of the data.
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), pem.size() - position);
        std::copy_n(pem.data() + position, n, buffer);
        position += n;
        return static_cast<std::int64_t>(n);
    };
    bio_source_t source(read);
    char buffer[16] = {};
    EXPECT_EQ(BIO_read(source.bio(), buffer, 10), 10);
    // The length is given because the callable writes no terminator; the expected text is exactly
    // the ten characters asked for.
    EXPECT_EQ(std::string(buffer, 10), "-----BEGIN");
    // One library read makes one call, with nothing fetched ahead.
    EXPECT_EQ(calls, 1);
}

TEST(BioSource, CallableExceptionIsKeptAndRethrownAfterTheLibraryCall)
{
    const bio_source_t::read_callable_t read = [](char*, std::int64_t) -> std::int64_t {
        throw std::runtime_error("bad read");
    };
    bio_source_t source(read);
    char buffer[8];
    // A C++ exception must not unwind through the library's C frames, so the read reports -1 and
    // the exception waits in the source.
    EXPECT_EQ(BIO_read(source.bio(), buffer, 8), -1);
    try {
        // The library's return value says just that the read failed; this call brings back the
        // original exception with its type and text.
        source.rethrow_if_failed();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bad read");
    }
    EXPECT_NO_THROW(source.rethrow_if_failed());  // raised once
}

TEST(Initializer, SeveralInstancesShareOneSetUp)
{
    // Held by pointer so that it can be destroyed before the others, which a local object could
    // not be.
    auto first = std::make_unique<detail::initializer_base_t>();
    detail::initializer_base_t second;
    const detail::initializer_base_t copy = second;
    // The first instance goes while the second and its copy remain, so its destructor must not
    // undo the set-up they rely on.
    first.reset();
    // The library still works after one owner went away.
    EXPECT_NE(EVP_get_digestbyname("sha256"), nullptr);
    // Asks for a reason text as well as a digest, since the error strings are tables of their own.
    EXPECT_NE(ERR_reason_error_string(ERR_PACK(ERR_LIB_CMS, 0, CMS_R_NO_CONTENT)), nullptr);
}

}  // namespace
}  // namespace crypto_test
