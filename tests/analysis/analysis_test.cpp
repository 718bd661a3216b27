#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include "core/analysis/analysis.hpp"
#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/x509.hpp"
#include "core/iostreams/file_source.hpp"
#include "core/run_error.hpp"
#include "core/taggant/hash.hpp"
#include "taggant_fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pe/pe_builder.hpp"
#include "tests/support/pki/pki.hpp"

namespace {

namespace fs = boost::filesystem;
namespace pki = test_support::pki;
using core::crypto::openssl::x509_t;

core::analysis::certificate_info_t fill(const pki::certificate_t& certificate)
{
    core::analysis::certificate_info_t info;
    core::analysis::fill_certificate_info(info, x509_t(certificate.get()));
    return info;
}

const pki::key_t& rsa_key()
{
    static const pki::key_t key = pki::key_t::rsa(1024);
    return key;
}

pki::certificate_builder_t builder(const pki::key_t& key = rsa_key())
{
    return std::move(pki::certificate_builder_t(key).subject(pki::name_t().cn("Subject")));
}

TEST(fill_certificate_info, TextsAndBytesOfARsaCertificate)
{
    const auto certificate = builder()
                                 .validity(pki::utc(2012, 9, 20), pki::utc(2032, 9, 20))
                                 .issuer_name(pki::name_t().add("O", "Org, Inc.").cn("Issuer"))
                                 .self_sign();
    // The magnitude is printed as stored, leading zero byte included.
    ASN1_INTEGER* serial = X509_get_serialNumber(certificate.get());
    ASSERT_EQ(ASN1_STRING_set(serial, "\x00\xff", 2), 1);
    serial->type = V_ASN1_NEG_INTEGER;
    const auto info = fill(certificate);
    EXPECT_EQ(info.version, 2);
    EXPECT_EQ(info.valid_from, "Sep 20 00:00:00 2012 GMT");
    EXPECT_EQ(info.valid_to, "Sep 20 00:00:00 2032 GMT");
    EXPECT_EQ(info.subject, "commonName=Subject");
    EXPECT_EQ(info.issuer, "organizationName=Org, Inc.,commonName=Issuer");
    EXPECT_EQ(info.serial_number, "-00FF");
    EXPECT_EQ(info.signature_algorithm, "sha256WithRSAEncryption");
    EXPECT_EQ(info.signature.size(), 2u * 128);  // 1024-bit RSA
    EXPECT_EQ(info.thumbprint_algorithm, "SHA256");
    EXPECT_EQ(info.thumbprint.size(), 64u);
    EXPECT_EQ(info.public_key.kind, core::analysis::public_key_kind::rsa);
    EXPECT_EQ(info.public_key.exponent, "010001");
    EXPECT_EQ(info.public_key.modulus.size(), 2u * 128);
    // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
    EXPECT_EQ(info.public_key.key.substr(0, 2), "30");
    EXPECT_NE(info.public_key.key.find(info.public_key.modulus), std::string::npos);
    EXPECT_EQ(info.public_key.key.substr(info.public_key.key.size() - 10), "0203010001");
    EXPECT_TRUE(info.public_key.prime.empty());
    for (const char c : info.signature + info.thumbprint + info.public_key.key)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << c;
}

TEST(fill_certificate_info, SerialAndThumbprint)
{
    const auto certificate = builder().serial(-1).self_sign();
    const auto info = fill(certificate);
    EXPECT_EQ(info.serial_number, "-01");
    EXPECT_EQ(fill(builder().serial(0).self_sign()).serial_number, "00");
    EXPECT_EQ(info.thumbprint, core::analysis::to_hex_upper(pki::sha256(certificate.der())));
}

TEST(fill_certificate_info, KeyKindsFillTheirOwnFields)
{
    const auto dsa = fill(builder(pki::key_t::dsa()).self_sign());
    EXPECT_EQ(dsa.public_key.kind, core::analysis::public_key_kind::dsa);
    EXPECT_FALSE(dsa.public_key.prime.empty());
    EXPECT_EQ(dsa.public_key.subprime.size(), 40u);  // 160-bit q, top bit set: no 00 in front
    EXPECT_FALSE(dsa.public_key.generator.empty());
    EXPECT_FALSE(dsa.public_key.key.empty());
    EXPECT_TRUE(dsa.public_key.modulus.empty());

    const auto ec = fill(builder(pki::key_t::ec()).self_sign());
    EXPECT_EQ(ec.public_key.kind, core::analysis::public_key_kind::ec);
    EXPECT_EQ(ec.public_key.key.size(), 130u);
    EXPECT_EQ(ec.public_key.key.substr(0, 2), "04");
    EXPECT_TRUE(ec.public_key.exponent.empty());
}

TEST(fill_certificate_info, ExpiredUnlessNowIsInsideTheValidity)
{
    const std::time_t now = std::time(nullptr);
    const std::time_t day = 24 * 60 * 60;
    const struct {
        std::time_t from, to;
        bool expired;
    } cases[] = {
        {now - day, now + day, false},
        {now + day, now + 2 * day, true},  // not yet valid
        {now - 2 * day, now - day, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fill(builder().validity(c.from, c.to).self_sign()).expired, c.expired)
            << c.from - now << " " << c.to - now;
}

TEST(fill_certificate_info, VersionAsStored)
{
    EXPECT_EQ(fill(builder().version(0).key_identifiers(false).self_sign()).version, 0);
    EXPECT_EQ(fill(builder().version(1).key_identifiers(false).self_sign()).version, 1);
}

TEST(fill_certificate_info, ExtensionsInCertificateOrder)
{
    EXPECT_TRUE(fill(builder().version(0).key_identifiers(false).self_sign()).extensions.empty());

    const auto info = fill(
        builder().key_identifiers(false).ca(1).raw_extension("1.2.3.4.5", {0x04, 0x03, 0x41, 0x42, 0x43}).self_sign());
    ASSERT_EQ(info.extensions.size(), 3u);
    EXPECT_EQ(info.extensions[0].name, "X509v3 Basic Constraints");
    EXPECT_TRUE(info.extensions[0].critical);
    EXPECT_EQ(info.extensions[0].value, "CA:TRUE, pathlen:1");
    EXPECT_EQ(info.extensions[1].name, "X509v3 Key Usage");
    EXPECT_EQ(info.extensions[1].value, "Certificate Sign, CRL Sign");
    EXPECT_EQ(info.extensions[2].name, "1.2.3.4.5");
    EXPECT_FALSE(info.extensions[2].critical);
    EXPECT_EQ(info.extensions[2].value, "..ABC");
}

TEST(fill_certificate_info, BmpStringNameBecomesUtf8)
{
    const auto info = fill(pki::certificate_builder_t(rsa_key())
                               .subject(pki::name_t().bmp_cn("Gr\xc3\xbc\xc3\x9f"
                                                             "e \xe2\x82\xac"))
                               .self_sign());
    EXPECT_EQ(info.subject, "commonName=Gr\xc3\xbc\xc3\x9f"
                            "e \xe2\x82\xac");
}

TEST(fill_certificate_info, AccessorFailuresPropagate)
{
    // An empty subject cannot be printed; a Diffie-Hellman key has no view.
    EXPECT_THROW(
        {
            try {
                fill(pki::certificate_builder_t(rsa_key())
                         .issuer_name(pki::name_t().cn("I"))
                         .sign(builder().self_sign(), rsa_key()));
            } catch (const std::exception& error) {
                EXPECT_STREQ(error.what(), "Failed to convert subject name.");
                throw;
            }
        },
        core::crypto::openssl::x509_exception);
    // The key is read after most fields: the record is still left as it was.
    core::analysis::certificate_info_t info;
    info.subject = "before";
    try {
        core::analysis::fill_certificate_info(
            info, x509_t(builder(pki::key_t::dh()).sign(builder().self_sign(), rsa_key()).get()));
        ADD_FAILURE() << "no exception for a DH key";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Unsupported public key type.");
    }
    EXPECT_EQ(info.subject, "before");
    EXPECT_TRUE(info.valid_from.empty());
    EXPECT_TRUE(info.thumbprint.empty());
}

class analyze_file_test : public ::testing::Test {
protected:
    const core::analysis::analysis_context_t context_;
    const test_support::temp_directory_t scratch_{"analysis-analyze"};
    const fs::path dir_ = scratch_.path();
};

TEST_F(analyze_file_test, VerdictsWithoutTaggant)
{
    using test_support::pe::format_t;
    const struct {
        const char* name;
        test_support::pe::bytes_t bytes;
        bool valid_pe;
    } cases[] = {
        {"text.txt", {'h', 'i', '\n'}, false},
        {"empty", {}, false},
        {"pe32.exe", test_support::pe::pe_builder_t(format_t::pe32).build().bytes, true},
        {"pe32plus.dll", test_support::pe::pe_builder_t(format_t::pe32plus).build().bytes, true},
        {"bad-base.exe", test_support::pe::pe_builder_t().image_base(0x401000).build().bytes, false},
    };
    for (const auto& c : cases) {
        pki::write_file(dir_ / c.name, c.bytes);
        const core::analysis::file_report_t entry = core::analysis::analyze(context_, dir_ / c.name);
        EXPECT_EQ(entry.valid_pe, c.valid_pe) << c.name;
        EXPECT_FALSE(entry.has_taggant) << c.name;
        EXPECT_FALSE(entry.taggant.valid) << c.name;
        EXPECT_TRUE(entry.taggant.validation_error.empty()) << c.name;
    }
}

// A file over memory that a writer changes, by one byte, at the moment the
// read that gives the SHA-256 begins (the first whole block read from the
// first byte): after the parse, the container and the hash map were read.
class changing_source_t {
public:
    changing_source_t(const std::vector<unsigned char>& bytes, std::optional<std::size_t> flip)
        : data_(bytes.begin(), bytes.end()),
          flip_(flip)
    {}

    std::int64_t read(char* buffer, std::int64_t count)
    {
        const std::int64_t n = read_at(position_, buffer, count);
        if (n > 0)
            position_ += n;
        return n;
    }
    std::int64_t read_at(std::int64_t offset, char* buffer, std::int64_t count)
    {
        if (flip_ && offset == 0 && count == static_cast<std::int64_t>(core::taggant::hash_block_size)) {
            data_[*flip_] = static_cast<char>(data_[*flip_] ^ 0x01);
            flip_.reset();
        }
        const auto size = static_cast<std::int64_t>(data_.size());
        if (offset < 0 || offset >= size || count <= 0)
            return -1;
        const std::int64_t n = std::min(count, size - offset);
        std::memcpy(buffer, data_.data() + offset, static_cast<std::size_t>(n));
        return n;
    }
    std::int64_t seek(std::int64_t offset, core::iostreams::seek_origin_t origin)
    {
        using core::iostreams::seek_origin_t;
        const std::int64_t base = origin == seek_origin_t::current ? position_
                                  : origin == seek_origin_t::end   ? static_cast<std::int64_t>(data_.size())
                                                                   : std::int64_t{0};
        position_ = base + offset;
        return position_;
    }
    std::uint64_t size() const { return data_.size(); }
    const std::string& data() const { return data_; }

private:
    std::string data_;
    std::int64_t position_ = 0;
    std::optional<std::size_t> flip_;
};

// The SHA-256 beside a verdict is the digest of the bytes the verdict came
// from: a byte of the container (which the full-file hash leaves out) or of
// a hash-map range that changed before the digest's read is an error, never
// VALID beside the digest of another file.
TEST(analysis_digest, AFileChangedBeforeItsDigestIsAnError)
{
    const test_support::temp_directory_t dir("analysis-digest");
    pki::write_file(dir / "root.pem", pki::taggant_pki_t::instance().root.pem());
    core::analysis::analysis_options_t options;
    options.signer_anchors = {dir / "root.pem"};
    const core::analysis::analysis_context_t context(options);
    taggant_test::taggant_recipe_t mapped;
    mapped.hash_map = {{0, 0x40}};
    const taggant_test::taggant_file_t plain = taggant_test::make_taggant_file();
    const taggant_test::taggant_file_t with_map = taggant_test::make_taggant_file(mapped);
    const struct {
        const char* name;
        const taggant_test::taggant_file_t& file;
        std::optional<std::size_t> flip;
    } cases[] = {
        {"unchanged", plain, std::nullopt},
        {"unchanged, hash map", with_map, std::nullopt},
        {"CMS signature", plain, plain.cms() + plain.cms_length - 3},
        {"container padding", plain, plain.padding() + 1},
        {"container header", plain, plain.container + 5},
        {"hash-map range", with_map, 0x10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        changing_source_t source(c.file.bytes, c.flip);
        core::analysis::file_options_t sha256;
        sha256.sha256 = true;
        try {
            const auto entry = core::analysis::analyze(context, core::iostreams::make_callback_device(source), sha256);
            EXPECT_FALSE(c.flip) << "a changed file gave a record";
            EXPECT_EQ(entry.verdict, core::analysis::verdict_t::valid);
            EXPECT_EQ(entry.sha256, core::analysis::to_hex_upper(pki::sha256(c.file.bytes)));
        } catch (const std::runtime_error& error) {
            EXPECT_TRUE(c.flip) << error.what();
            EXPECT_STREQ(error.what(), "changed while it was read");
        }
    }
}

// Where the read cannot compare the bytes (the headers, a file with no
// taggant), a write after the open shows in the file's size and times.
TEST_F(analyze_file_test, AWriteAfterTheOpenShowsInTheFileSource)
{
    const fs::path file = dir_ / "growing.exe";
    pki::write_file(file, test_support::pe::pe_builder_t(test_support::pe::format_t::pe32).build().bytes);
    // An old modification time: the write below gives a new one, whatever
    // the clock's tick.
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
    core::iostreams::file_source_t source(file);
    EXPECT_TRUE(source.unchanged());
    {
        std::fstream out(file.string(), std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(2);
        out.put('x');
    }
    EXPECT_FALSE(source.unchanged());
}

// The open's failure leaves the core as a run failure of kind io, with the
// open's errno, file and message.
TEST_F(analyze_file_test, MissingFileIsTheOpenError)
{
    try {
        core::analysis::analyze(context_, dir_ / "missing");
        FAIL() << "no exception";
    } catch (const core::run_error& error) {
        EXPECT_EQ(error.kind(), core::run_error_kind::io);
        EXPECT_EQ(error.system_error(), ENOENT);
        EXPECT_EQ(error.path(), (dir_ / "missing").string());
        EXPECT_EQ(std::string(error.what()),
                  "bad open: No such file or directory: \"" + (dir_ / "missing").string() + "\"");
    }
}

}  // namespace
