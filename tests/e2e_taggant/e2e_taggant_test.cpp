// End to end: taggant-sign writes a taggant, the taggant program analyses the
// file with the test PKI's roots as anchors, and its console output and XML
// report are compared with the expected ones. Each case differs in one thing:
// the image, the placement, an optional check, the certificates, or one
// patched byte of the tool's output.

#include "core/crypto/openssl/handles.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pe/pe_builder.hpp"
#include "tests/support/pki/pki.hpp"
#include "tests/support/process/child.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <openssl/ts.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>

namespace {

namespace fs = boost::filesystem;
namespace pki = test_support::pki;
namespace pe = test_support::pe;
using bytes_t = std::vector<unsigned char>;

// ------------------------------------------------------------------ helpers

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    // The left operand is taken by value, so the shared option lists such as pe32 and in_section
    // stay unchanged however often a table row adds to them. The right operand goes behind the
    // left, which keeps each option next to its value.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What run() hands back: exit status and both output streams. A time-out is not carried here,
// since run() has already turned it into a test failure. The -1 stays only in a result that was
// never filled.
struct process_result_t {
    int status = -1;
    std::string out, err;
};

// Reads the file in binary mode, so that bytes and line ends come through unchanged. A file that
// cannot be opened gives an empty string and no error here; the caller notices when the text it
// looks for is not found.
std::string slurp(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a program without a shell, stdout and stderr captured in files in
// `scratch`.
process_result_t run(const std::vector<std::string>& args, const fs::path& scratch)
{
    test_support::process::command_t command;
    command.argv = args;
    command.capture = scratch;
    const auto r = test_support::process::run(command);
    // A non-fatal check, because the ASSERT macros can only be used in functions that return void.
    // The result is still returned after a time-out, so the caller's own checks on status and
    // output run as well.
    EXPECT_FALSE(r.timed_out) << args.front() << " did not end";
    return {r.exit_code, r.out, r.err};
}

// An iterator `offset` bytes into `b`; an offset read from a file under test
// that lies past its end fails the test instead of pointing anywhere.
bytes_t::const_iterator at_offset(const bytes_t& b, std::uint64_t offset)
{
    // An offset equal to the size is accepted and gives end(), which a caller needs when its range
    // runs to the last byte. For a larger one end() is returned too, so the caller builds an empty
    // or shorter vector and its comparison fails without reading past the buffer.
    if (offset > b.size()) {
        ADD_FAILURE() << "offset " << offset << " past the end of " << b.size() << " bytes";
        return b.end();
    }
    return b.begin() + static_cast<std::ptrdiff_t>(offset);
}

// Reads a little-endian number of `width` bytes, at most 8. The bytes 0B 02 read with width 2 give
// 0x0B | 0x02 << 8 = 0x20B. The access goes through at(), so an offset past the end throws
// std::out_of_range and does not read foreign memory.
std::uint64_t get(const bytes_t& b, std::uint64_t at, unsigned width)
{
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v |= std::uint64_t{b.at(at + i)} << (8 * i);
    return v;
}

// The reverse of get(): stores the low `width` bytes of the value, lowest first, so 0x1FFF with
// width 4 becomes FF 1F 00 00. Higher bytes of the value are dropped. The buffer never grows;
// writing past its end throws through at().
void put(bytes_t& b, std::uint64_t at, std::uint64_t value, unsigned width)
{
    for (unsigned i = 0; i < width; ++i)
        b.at(at + i) = static_cast<unsigned char>(value >> (8 * i));
}

// Upper case because the thumbprints in the report are compared as text in that form. A comparison
// with lower-case output, such as that of Python's hex(), has to convert first.
std::string hex_upper(const bytes_t& bytes) { return test_support::hex(bytes, test_support::hex_case::upper); }

// An independent decoding of what the tool wrote: the headers it touched,
// the added section, the stub and the container framing.
struct decoded_t {
    // These three are positions in the file, not values. `checksum` is where the CheckSum field
    // lies, so a test can read it with get() or clear it with put(); `data_directory` is where the
    // first directory entry starts.
    std::uint64_t pe_offset = 0, data_directory = 0, checksum = 0;
    std::uint16_t sections = 0;
    std::uint32_t entry_rva = 0, size_of_image = 0;
    struct section_t {
        std::string name;
        std::uint32_t vsize, va, raw_size, raw;
    };
    // In header order. A section the tool added comes last, so the tests reach it with back().
    std::vector<section_t> table;
    // File offset of the entry point. It stays 0 when the raw data of no section covers the entry
    // address, and decode() then looks for no stub.
    std::uint64_t entry_offset = 0;
    // Stays 0 unless the two stub bytes are found at the entry point. Tests that go on to patch
    // the container check for 0 first, because their offsets are all counted from here.
    std::uint64_t taggant = 0;  // T from the stub
    std::uint32_t length = 0, cms_length = 0;
    std::uint64_t lower_bound = 0;  // data directory + 40 per section
};

// Follows the headers from the PE offset at byte 60. The optional header starts 24 bytes later,
// after the 4-byte signature and the 20-byte COFF header. With the PE header at 0x40 it starts at
// 0x58, CheckSum is at 0x98, and the data directory at 0xB8 for PE32 or 0xC8 for PE32+. The
// section table follows the optional header by its stated size, so a size of 0xE0 puts it at
// 0x138.
decoded_t decode(const bytes_t& b)
{
    decoded_t d;
    d.pe_offset = get(b, 60, 4);
    d.sections = static_cast<std::uint16_t>(get(b, d.pe_offset + 6, 2));
    const std::uint64_t oh = d.pe_offset + 24;
    const bool plus = get(b, oh, 2) == 0x20B;
    d.entry_rva = static_cast<std::uint32_t>(get(b, oh + 16, 4));
    d.size_of_image = static_cast<std::uint32_t>(get(b, oh + 56, 4));
    d.checksum = oh + 64;
    d.data_directory = oh + (plus ? 112 : 96);
    const std::uint64_t table = oh + get(b, d.pe_offset + 20, 2);
    for (std::uint16_t i = 0; i < d.sections; ++i) {
        const std::uint64_t at = table + 40ull * i;
        // The name field has 8 bytes and no terminator when it is full, as with ".taggant", which
        // is exactly 8 characters long. strnlen stops at 8, so the name does not run on into the
        // virtual size.
        d.table.push_back(
            {std::string(reinterpret_cast<const char*>(&b.at(at)),
                         strnlen(reinterpret_cast<const char*>(&b.at(at)), 8)),
             static_cast<std::uint32_t>(get(b, at + 8, 4)), static_cast<std::uint32_t>(get(b, at + 12, 4)),
             static_cast<std::uint32_t>(get(b, at + 16, 4)), static_cast<std::uint32_t>(get(b, at + 20, 4))});
    }
    // Turns the entry address into a file offset through the section whose raw data holds it. With
    // va 0x1000 and raw 0x200, an entry address of 0x1010 gives 0x210. The raw size is the limit
    // and not the virtual size, since only bytes present in the file can hold the stub.
    for (const auto& s : d.table)
        if (s.va <= d.entry_rva && d.entry_rva < s.va + s.raw_size)
            d.entry_offset = d.entry_rva - s.va + s.raw;
    // Counted from the start of the data directory, not from the section table, and with the
    // number of sections in the decoded file, an added one included. For PE32 with the header at
    // 0x40 and one section this is 0xB8 + 40 = 0xE0. The row offset_one_below_the_bound writes
    // this value less one into the stub.
    d.lower_bound = d.data_directory + 40ull * d.sections;
    // The bytes EB 08 read as a little-endian number: a short jump over the next 8 bytes. Those 8
    // bytes hold the container's file offset T, so T starts 2 bytes into the stub and execution
    // goes on at byte 10.
    if (d.entry_offset != 0 && get(b, d.entry_offset, 2) == 0x08EB) {
        d.taggant = get(b, d.entry_offset + 2, 8);
        if (d.taggant + 14 <= b.size()) {
            // The framing takes 14 bytes: the container length is at T + 4, the CMS length at T +
            // 8, a 2-byte version at T + 12, and the CMS bytes start at T + 14. The patches in the
            // case table write to these same places.
            d.length = static_cast<std::uint32_t>(get(b, d.taggant + 4, 4));
            d.cms_length = static_cast<std::uint32_t>(get(b, d.taggant + 8, 4));
        }
    }
    return d;
}

// ------------------------------------------------------------------ the PKI

// Certificates and keys on disk for taggant-sign; roots for the analyzer.
struct signer_files_t {
    // The strings are paths for the command line, the certificates are the same ones in memory,
    // for comparing thumbprints and for issuing more. A signer whose file is swapped needs its
    // object swapped too wherever the thumbprint is compared, as `rogue` and `good_mirrored` do.
    std::string user_cert, user_key, spv_cert;
    pki::certificate_t spv, user;
    // Also signs the extra User certificates of user_valid() and of the ed25519 row. Those places
    // dereference it without a check, so a signer used there must come from make_signer() or be a
    // copy of one that did.
    std::optional<pki::key_t> spv_key;  // for the SPV's CRLs
};

// The test PKI, shared by the tests of this program and only read by them. `scratch` has to stay
// declared before `dir`: members are initialised in order of declaration, and `dir` takes its path
// from `scratch`.
struct environment_t {
    const test_support::temp_directory_t scratch{"e2e-taggant"};
    const fs::path dir = scratch.path();
    std::string root, tsa_root;
    // Each set beside `good` exists for one trait: DER files, a self-signed User, an SPV whose
    // validity ended in 2002, an SPV name the analyzer does not know, and an SPV without a common
    // name.
    signer_files_t good, good_der, rogue, expired_spv, unknown_packer, spv_without_cn;
    // The good signer with its User certificate's ECDSA signature (r, s)
    // rewritten as (r, n - s): the chain still verifies, the thumbprint
    // differs. Anyone can make it from a file the good signer signed.
    signer_files_t good_mirrored;
    std::string extra_cert, tsa_cert, tsa_key, rogue_tsa_cert, rogue_tsa_key;
    // Kept in memory, unlike the second authority, so that a test can itself play the authority
    // and answer a time-stamp request. The revocation table also needs this certificate's
    // thumbprint.
    std::optional<pki::certificate_t> tsa;
    std::optional<pki::key_t> tsa_private_key;
    pki::certificate_t root_certificate;
    std::optional<pki::key_t> root_key;  // for the root's CRLs
};

// Null until pki_environment_t::SetUp has run. The case tables are built before that, so a row
// must not read `env` while it is being built; rows hold functions and lambdas that read it when
// the test runs.
environment_t* env = nullptr;

// Returns the path as a string, ready for an argument list. The file name is part of what some
// refusals are expected to print, for example "rogue-user.pem", so a change of name or ending has
// to be carried into those messages.
std::string write_cert(const fs::path& dir, const std::string& name, const pki::certificate_t& c)
{
    const fs::path path = dir / (name + ".pem");
    c.write_pem(path);
    return path.string();
}

// The .key ending keeps the key apart from the certificate, so both can be written under one name.
// One expected refusal names "ed-user.key".
std::string write_key(const fs::path& dir, const std::string& name, const pki::key_t& k)
{
    const fs::path path = dir / (name + ".key");
    pki::write_file(path, k.pem_private());
    return path.string();
}

// Builds a chain of root, SPV and User with new keys on each call. `name` only enters the file
// names and the User's common name. The serials are the same for every signer made here, 2 for the
// SPV and 3 for the User, and the CRLs in the revocation table refer to them by these numbers.
signer_files_t make_signer(const fs::path& dir, const std::string& name, const pki::name_t& spv_name,
                           const pki::certificate_t& root, const pki::key_t& root_key,
                           std::optional<std::pair<std::time_t, std::time_t>> spv_validity = std::nullopt)
{
    const auto spv_key = pki::key_t::ec();
    pki::certificate_builder_t spv_builder(spv_key);
    spv_builder.subject(spv_name).ca(0).serial(2);
    // Has to come before sign(), which makes the finished certificate from what the builder holds.
    // Without a given period the builder's own default stands.
    if (spv_validity)
        spv_builder.validity(spv_validity->first, spv_validity->second);
    const auto spv = spv_builder.sign(root, root_key);
    const auto user_key = pki::key_t::ec();
    const auto user = pki::certificate_builder_t(user_key)
                          .subject(pki::name_t().add("O", "E2E Customer").cn("E2E User " + name))
                          .extension("keyUsage", "critical,digitalSignature")
                          .serial(3)
                          .sign(spv, spv_key);
    // The order follows the members of signer_files_t. The first three are all strings and the
    // next two both certificates, so swapping two of a kind would still compile and only show up
    // as odd test failures.
    return {write_cert(dir, name + "-user", user),
            write_key(dir, name + "-user", user_key),
            write_cert(dir, name + "-spv", spv),
            spv,
            user,
            spv_key};
}

// GoogleTest calls SetUp once before the first test and TearDown after the last one. Making keys
// and certificates once is enough because the tests leave them alone and write their own files
// into separate case directories.
class pki_environment_t : public ::testing::Environment {
public:
    void SetUp() override
    {
        env = new environment_t;
        const fs::path& d = env->dir;

        const auto root_key = pki::key_t::ec();
        const auto root =
            pki::certificate_builder_t(root_key).subject(pki::name_t().cn("E2E Root CA")).ca(1).self_sign();
        env->root = write_cert(d, "root", root);
        env->root_certificate = root;
        env->root_key = root_key;
        // Other expectations depend on these names. The common name is the one that leads to the
        // default packer_name of expected_t, the warning about an unverified CRL must contain it,
        // and the unreadable-details test compares the printed subject, organisation first.
        env->good = make_signer(d, "good", pki::name_t().add("O", "Halvane").cn("Halvane Software"), root, root_key);
        // Valid only from 2001 to 2002. The analyzer is still expected to call such a file VALID;
        // what changes is the <expired> element in the report, which the case table checks through
        // spv_expired.
        env->expired_spv = make_signer(d, "expired", pki::name_t().cn("Halvane Software"), root, root_key,
                                       std::make_pair(pki::utc(2001, 1, 1), pki::utc(2002, 1, 1)));
        env->unknown_packer = make_signer(d, "unknown", pki::name_t().cn("Nobody Packers CA"), root, root_key);
        env->spv_without_cn = make_signer(d, "nocn", pki::name_t().add("O", "Packers Without Names"), root, root_key);

        // The same signer with its certificates in DER.
        env->good_der = env->good;
        // Only the two certificate paths change. The key file stays PEM, and the certificate
        // objects can stay those of `good`, because the other encoding on disk does not change the
        // DER bytes a thumbprint is taken over.
        env->good_der.user_cert = (d / "good-user.der").string();
        env->good_der.spv_cert = (d / "good-spv.der").string();
        env->good.user.write_der(env->good_der.user_cert);
        env->good.spv.write_der(env->good_der.spv_cert);

        // The User key and the SPV files stay those of `good`, so taggant-sign accepts the pair as
        // usual. The thumbprint is a SHA-256 over the whole certificate, its signature included,
        // and so differs. The revocation table uses this signer once with the good User listed and
        // once with an unrelated one.
        env->good_mirrored = env->good;
        env->good_mirrored.user = pki::with_mirrored_ecdsa_signature(env->good.user, *env->good.spv_key);
        env->good_mirrored.user_cert = write_cert(d, "good-mirrored-user", env->good_mirrored.user);

        // A self-signed "User" beside the genuine SPV.
        const auto rogue_key = pki::key_t::ec();
        const auto rogue = pki::certificate_builder_t(rogue_key).subject(pki::name_t().cn("Rogue Signer")).self_sign();
        // Copying `good` first keeps the genuine SPV; then certificate, key and object of the User
        // are replaced together. The object matters as well, because the case table looks for its
        // thumbprint in the report.
        env->rogue = env->good;
        env->rogue.user_cert = write_cert(d, "rogue-user", rogue);
        env->rogue.user_key = write_key(d, "rogue-user", rogue_key);
        env->rogue.user = rogue;

        // Belongs to no chain. It serves only as a third certificate in the CMS.
        const auto extra_key = pki::key_t::ec();
        env->extra_cert = write_cert(
            d, "extra", pki::certificate_builder_t(extra_key).subject(pki::name_t().cn("Extra")).self_sign());

        // Builds two time-stamp authorities in the same way, each under a root of its own. Only
        // the first root is written to disk and given to the analyzer, so the two differ in just
        // that one respect and a failing "rogue-tsa" stamp cannot be blamed on how it was made.
        for (const bool trusted : {true, false}) {
            const std::string prefix = trusted ? "tsa" : "rogue-tsa";
            const auto tsa_root_key = pki::key_t::ec();
            const auto tsa_root =
                pki::certificate_builder_t(tsa_root_key).subject(pki::name_t().cn(prefix + " root")).ca().self_sign();
            const auto tsa_key = pki::key_t::ec();
            const auto tsa = pki::certificate_builder_t(tsa_key)
                                 .subject(pki::name_t().cn(prefix))
                                 .time_stamping()
                                 .sign(tsa_root, tsa_root_key);
            (trusted ? env->tsa_cert : env->rogue_tsa_cert) = write_cert(d, prefix, tsa);
            (trusted ? env->tsa_key : env->rogue_tsa_key) = write_key(d, prefix, tsa_key);
            if (trusted) {
                env->tsa_root = write_cert(d, "tsa-root", tsa_root);
                env->tsa = tsa;
                env->tsa_private_key = tsa_key;
            }
        }
    }
    void TearDown() override
    {
        delete env;
        env = nullptr;
    }
};

// The initialiser runs before main, which registers the environment in time for the first test.
// GoogleTest owns the object and deletes it; the variable is there only to have the call made and
// must not be used to free it.
[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new pki_environment_t);

// ------------------------------------------------------------------ fixture

class signed_file_t : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A directory for each test, because the tests reuse names such as subject.exe and
        // report.xml. It lies inside the directory of the environment, next to the certificate
        // files.
        dir_ = env->dir / fs::unique_path("case-%%%%%%%%");
        fs::create_directories(dir_);
    }

public:
    // signer_args() is protected, and the lambdas in the case tables are not members of the
    // fixture. This public function lets them build the same arguments.
    static std::vector<std::string> signer_args_of(const signer_files_t& s) { return signer_args(s); }

protected:
    static std::vector<std::string> signer_args(const signer_files_t& s)
    {
        // The packer fields are fixed here and appear again in expected_console() and
        // expected_xml() as 7, 2.4.1 and 5. A new value has to be entered in all three places.
        return {"--user-cert", s.user_cert, "--user-key",       s.user_key, "--spv-cert", s.spv_cert,
                "--packer-id", "7",         "--packer-version", "2.4.1",    "--reserved", "5"};
    }

    // taggant-sign with these arguments, writing `name`; fails the test
    // unless the tool succeeds.
    fs::path sign(const std::string& name, std::vector<std::string> args)
    {
        // `name` may contain a subdirectory, as in "share/a.exe", which the caller has to create
        // beforehand. The path is returned even if the tool failed, since only a non-fatal check
        // is possible here; a caller that reads the file next should make sure it exists.
        const fs::path output = dir_ / name;
        args.insert(args.begin(), TAGGANT_SIGN_EXE);
        args.insert(args.end(), {"--output", output.string()});
        const auto r = run(args, dir_);
        EXPECT_EQ(r.status, 0) << r.err;
        return output;
    }

    // Every analysis also writes JSON Lines, which must say what the report
    // says; the console and the report must not change for it.
    process_result_t analyse(const fs::path& file, const fs::path& report)
    {
        const fs::path lines = dir_ / "entries.jsonl";
        // The options -b, -p and -c decide which lines appear, and expected_console() describes
        // exactly this choice. `file` may also be a directory, and the report then has one entry
        // for each file found. A second call in the same test writes to the same JSON Lines path.
        auto r = run({TAGGANT_EXE, "--anchor", env->root, "--anchor-tsa", env->tsa_root, "-i", file.string(), "-b",
                      "-p", "-c", "-r", report.string(), "--json", lines.string()},
                     dir_);
        // Compared only after a successful run, because a failed one need not leave a complete
        // report. The caller checks the status itself.
        if (r.status == 0) {
            const auto check = run({PYTHON3_EXE, JSON_CHECK_SCRIPT, report.string(), lines.string()}, dir_);
            EXPECT_EQ(check.status, 0) << "JSON lines disagree with the report:\n" << check.out << check.err;
        }
        return r;
    }

    fs::path dir_;
};

// ------------------------------------------------------------------ expectations

enum class kind_t { invalid_pe, no_taggant, taggant };

// What the analyzer should say about one file. The defaults describe a valid taggant without time
// stamp or hash map, so a test sets only what differs. expected_console() and expected_xml() both
// work from this, which keeps the two outputs to the same facts.
struct expected_t {
    kind_t kind = kind_t::taggant;
    bool valid = true, full_hash = true, signers = true;
    // Three states: empty means the taggant carries none, true and false are the verdict on the
    // one it has. The console then prints "Has ... False" for an empty one, while the report
    // leaves the element out.
    std::optional<bool> timestamp;
    std::optional<bool> hash_map;
    // When false, the fields that depend on gathered details are expected at their zero values
    // whatever the other members say: full hash False, no time stamp, no hash map, ID 0 and
    // version 0.0.0.
    bool details = true;  // packer fields and certificates gathered
    std::string packer_name = "Warderly";
    // It is put into a line that must match as a whole, so parentheses meant literally have to be
    // escaped, as in "\\(certificate depth: 0\\)".
    std::string validation_error;  // a regular expression; empty: no error element
    // Checked only in the report, by the case table. It does not change the expected verdict.
    bool spv_expired = false;
};

// Starts from a valid taggant and lets `edit` change it, so that a table row shows only its
// difference from the normal case.
expected_t taggant_with(std::function<void(expected_t&)> edit)
{
    expected_t e;
    edit(e);
    return e;
}
// Defined ahead of the tables on purpose: globals of one source file are initialised from top to
// bottom, and the rows copy these two while the tables are being built.
const expected_t valid_taggant{};
const expected_t no_taggant = taggant_with([](expected_t& e) { e.kind = kind_t::no_taggant; });

// Console lines after the banner for -b -p -c, up to the certificate blocks.
// A line starting with '~' is a regular expression.
std::vector<std::string> expected_console(const expected_t& e, const std::string& path)
{
    const std::string quoted = "\"" + path + "\"";
    // Files of these two kinds get a single line, with no details below it.
    if (e.kind == kind_t::invalid_pe)
        return {quoted + " [Invalid PE]"};
    if (e.kind == kind_t::no_taggant)
        return {quoted + " [No Taggant]"};
    auto word = [](bool b) { return b ? std::string("True") : std::string("False"); };
    // `valid` and `signers` are printed as expected, the other checks only if details were
    // gathered. In the three-certificate case full_hash keeps its default of true, yet the line
    // must read False, because `details` is false.
    std::vector<std::string> lines{quoted + " [Taggant " + (e.valid ? "VALID" : "INVALID") + "]",
                                   "Fullhash Valid: " + word(e.details && e.full_hash),
                                   "Signers Valid: " + word(e.signers),
                                   "Has Timestamp: " + word(e.details && e.timestamp.has_value())};
    if (e.details && e.timestamp) {
        lines.push_back("Timestamp Valid: " + word(*e.timestamp));
        // The stamp normally carries the moment of signing, so only its form can be checked. The
        // day is padded with a blank, as in "Jan  2 03:04:05 2024 GMT". The test that answers a
        // request itself knows the time and replaces this line with an exact one.
        lines.push_back("~Timestamp: [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} GMT");
    }
    lines.push_back("Has Hashmap: " + word(e.details && e.hash_map.has_value()));
    if (e.details && e.hash_map)
        lines.push_back("Hashmap Valid: " + word(*e.hash_map));
    lines.push_back("Packer Info:");
    lines.push_back(std::string("    ID:       ") + (e.details ? "7" : "0"));
    lines.push_back("    Name:     " + (e.details ? e.packer_name : std::string()));
    lines.push_back(std::string("    Version:  ") + (e.details ? "2.4.1" : "0.0.0"));
    lines.push_back(std::string("    Reserved: 0x") + (e.details ? "5" : "0"));
    // The empty line closes the packer block and is compared like any other line. A validation
    // error, if there is one, stands between it and the certificates.
    lines.push_back("");
    if (!e.validation_error.empty())
        lines.push_back("~Validation Error: " + e.validation_error);
    lines.push_back("SPV Certificate:");
    return lines;
}

// XML lines of the entry, up to <certificates> (or the whole entry).
std::vector<std::string> expected_xml(const expected_t& e, const std::string& path)
{
    auto word = [](bool b) { return b ? std::string("True") : std::string("False"); };
    std::vector<std::string> lines{"    <entry>", "        <path>" + path + "</path>",
                                   "        <validPE>" + word(e.kind != kind_t::invalid_pe) + "</validPE>"};
    // Both kinds end after <validPE> and differ only in its value: False for a file that is not a
    // PE image, True for one without a taggant.
    if (e.kind != kind_t::taggant) {
        lines.push_back("    </entry>");
        return lines;
    }
    const std::string i3(12, ' '), i4(16, ' ');
    lines.push_back("        <taggant>");
    lines.push_back(i3 + "<valid>" + word(e.valid) + "</valid>");
    lines.push_back(i3 + "<fullHashValid>" + word(e.details && e.full_hash) + "</fullHashValid>");
    lines.push_back(i3 + "<signersValid>" + word(e.signers) + "</signersValid>");
    // Without a time stamp or a hash map the element is missing altogether, where the console
    // still has a "Has ... False" line.
    if (e.details && e.timestamp) {
        lines.push_back(i3 + "<timestamp>");
        lines.push_back(i4 + "<valid>" + word(*e.timestamp) + "</valid>");
        lines.push_back("~" + i4 + "<value>[A-Z][a-z]{2} [ 1-3][0-9] [0-9:]{8} [0-9]{4} GMT</value>");
        lines.push_back(i3 + "</timestamp>");
    }
    if (e.details && e.hash_map)
        lines.push_back(i3 + "<hashMapValid>" + word(*e.hash_map) + "</hashMapValid>");
    lines.push_back(i3 + "<packerInfo>");
    lines.push_back(i4 + "<id>" + (e.details ? "7" : "0") + "</id>");
    lines.push_back(i4 + "<name>" + (e.details ? e.packer_name : "") + "</name>");
    // The report splits the version given as 2.4.1 into three elements, while the console prints
    // it as one text.
    lines.push_back(i4 + "<versionMajor>" + (e.details ? "2" : "0") + "</versionMajor>");
    lines.push_back(i4 + "<versionMinor>" + (e.details ? "4" : "0") + "</versionMinor>");
    lines.push_back(i4 + "<versionBuild>" + (e.details ? "1" : "0") + "</versionBuild>");
    lines.push_back(i4 + "<reserved>" + (e.details ? "5" : "0") + "</reserved>");
    lines.push_back(i3 + "</packerInfo>");
    // The list stops inside the open element. Certificate contents depend on keys made for this
    // run, so they are looked up by thumbprint elsewhere and not compared line by line.
    lines.push_back(i3 + "<certificates>");
    if (!e.validation_error.empty())
        lines.push_back("~" + i4 + "<validationError>" + e.validation_error + "</validationError>");
    return lines;
}

// A line feed at the very end adds no empty last line, while empty lines in between are kept;
// expected_console() counts on the one after the packer block.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The lines from the one equal to `first` up to the next that starts with
// `next` (or the end).
std::vector<std::string> slice(const std::vector<std::string>& lines, const std::string& first, const std::string& next)
{
    // If `first` does not occur, both ends are the same and the result is empty. The search for
    // the end starts one line later because `first` may itself begin with `next`: a file's heading
    // starts with a quote, and so does the heading that ends its block.
    auto begin = std::find(lines.begin(), lines.end(), first);
    auto end = begin == lines.end()
                   ? begin
                   : std::find_if(begin + 1, lines.end(), [&](const std::string& l) { return l.rfind(next, 0) == 0; });
    return {begin, end};
}

// Compares `expected` with the lines of `actual` that start at the first line
// equal to (or matching) expected[0].
void expect_lines(const std::vector<std::string>& expected, const std::vector<std::string>& actual,
                  const std::string& what)
{
    // A leading '~' makes the rest a regular expression for the whole line, not for a part of it.
    // Other lines are compared as plain text, so the dots in a path need no escaping.
    auto matches = [](const std::string& want, const std::string& got) {
        return want.rfind('~', 0) == 0 ? std::regex_match(got, std::regex(want.substr(1))) : want == got;
    };
    // Skips what comes before, such as the banner, then wants the lines in a row without gaps.
    // What follows the last expected line is not looked at. `expected` must not be empty, and its
    // first line should be unique: for a report with several entries "<entry>" finds the first
    // one, so the caller has to cut out the entry it means.
    std::size_t start = 0;
    while (start < actual.size() && !matches(expected.front(), actual[start]))
        ++start;
    // The ASSERT macros leave only this function. The test that called it goes on, so console and
    // report are both checked even if one of them lacks the starting line.
    ASSERT_LT(start, actual.size()) << what << ": no line \"" << expected.front() << "\"";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_LT(start + i, actual.size()) << what << ": ends before \"" << expected[i] << "\"";
        EXPECT_TRUE(matches(expected[i], actual[start + i]))
            << what << " line " << i << ": expected \"" << expected[i] << "\", got \"" << actual[start + i] << "\"";
    }
}

// SHA-256 over the certificate's DER bytes in upper-case hex. The same text is looked for in the
// report and written into the revocation lists.
std::string thumbprint(const pki::certificate_t& c) { return hex_upper(pki::sha256(c.der())); }

// ------------------------------------------------------------------ the table

struct case_t {
    const char* name;
    // "@tsa" stands for the options of the time-stamp authority. The test puts in the paths, which
    // are not known yet when the table is built.
    std::vector<std::string> args;                          // besides the signer
    // A function and not a pointer to the signer, because `env` is still null when the rows are
    // made.
    const signer_files_t* (*signer)();                      // nullptr: the good one
    // Gets the file as the tool wrote it and its decoded form. Some rows change nothing here and
    // only check a length; an ASSERT inside leaves the lambda, not the test, which still goes on
    // to run the analyzer.
    std::function<void(bytes_t&, const decoded_t&)> patch;  // applied to the tool's output
    expected_t expected;
    // Called while the test runs. If it is null, the arguments have to name the source of the
    // image themselves, usually with --make-pe.
    std::function<bytes_t()> input;  // an input PE instead of --make-pe in args
};

// Each of these reads `env` only when called, so their addresses can stand in a table that is
// built before the environment exists.
const signer_files_t* good() { return &env->good; }
const signer_files_t* rogue() { return &env->rogue; }
const signer_files_t* good_der() { return &env->good_der; }
const signer_files_t* expired() { return &env->expired_spv; }
const signer_files_t* unknown() { return &env->unknown_packer; }
const signer_files_t* nocn() { return &env->spv_without_cn; }

// A PE32 image built by the test support library with 256 bytes of overlay.
bytes_t image_with_overlay() { return pe::pe_builder_t(pe::format_t::pe32).overlay(bytes_t(256, 0x5A)).build().bytes; }

// Puts the SPV certificate first in the file's CMS (same length, so the
// container stays as written).
void swap_certificates(bytes_t& b, const decoded_t& d)
{
    const auto cms_at = b.begin() + static_cast<long>(d.taggant + 14);
    const bytes_t cms(cms_at, cms_at + d.cms_length);
    // The order {1, 0} swaps the two entries and presumes there are exactly two. The copy below
    // writes back as many bytes as it got, so it depends on the result being no longer than
    // cms_length; more would spill into the padding.
    const bytes_t swapped = pki::reorder_certificates(cms, {1, 0});
    std::copy(swapped.begin(), swapped.end(), cms_at);
}

std::ostream& operator<<(std::ostream& os, const case_t& c) { return os << c.name; }

class signed_file_case_t : public signed_file_t, public ::testing::WithParamInterface<case_t> {};

// Signs a file, patches it if the row says so, analyses it, and compares the console and report
// with what the row expects. Certificates are looked up in the report only for taggants whose
// details were gathered.
TEST_P(signed_file_case_t, analyzer_reports_the_expected_verdicts)
{
    const case_t& c = GetParam();
    std::vector<std::string> args;
    for (const auto& a : c.args) {
        if (a == "@tsa")  // the TSA files exist only once the environment is set up
            args.insert(args.end(), {"--tsa-cert", env->tsa_cert, "--tsa-key", env->tsa_key});
        else
            args.push_back(a);
    }
    if (c.input) {
        const fs::path input = dir_ / "input.exe";
        pki::write_file(input, c.input());
        args.insert(args.end(), {"--input", input.string()});
    }
    const signer_files_t& signer = *(c.signer ? c.signer() : good());
    const auto signing = signer_args(signer);
    args.insert(args.end(), signing.begin(), signing.end());
    const fs::path file = sign("subject.exe", args);
    // sign() can only record a failure and go on. This stops the test before it reads a file that
    // is not there.
    ASSERT_TRUE(fs::exists(file));

    bytes_t bytes = pki::read_file(file);
    // Decoded before the patch, so that the patch gets the true offsets. Afterwards the framing
    // may be broken on purpose and could no longer be decoded.
    const decoded_t before = decode(bytes);
    ASSERT_NE(before.taggant, 0u) << "the tool wrote no stub at the entry point";
    if (c.patch) {
        c.patch(bytes, before);
        // Written back in place, under the same path, which the expected console and report lines
        // contain.
        pki::write_file(file, bytes);
    }

    const fs::path report = dir_ / "report.xml";
    const auto r = analyse(file, report);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_lines(expected_console(c.expected, file.string()), split_lines(r.out), "console");
    const auto xml = split_lines(slurp(report));
    expect_lines(expected_xml(c.expected, file.string()), xml, "report");

    if (c.expected.kind == kind_t::taggant && c.expected.details) {
        // The SPV block comes first and holds the SPV certificate, the User
        // block the User certificate, whatever their encoded order.
        const std::string report_text = slurp(report);
        const auto spv_at = report_text.find("<certificate type=\"SPV\">");
        const auto user_at = report_text.find("<certificate type=\"User\">");
        ASSERT_NE(spv_at, std::string::npos);
        ASSERT_NE(user_at, std::string::npos);
        EXPECT_NE(report_text.find("<thumbprint>" + thumbprint(signer.spv) + "</thumbprint>", spv_at),
                  std::string::npos);
        EXPECT_NE(report_text.find("<thumbprint>" + thumbprint(signer.user) + "</thumbprint>", user_at),
                  std::string::npos);
        EXPECT_NE(report_text.find(
                      std::string("<expired>") + (c.expected.spv_expired ? "True" : "False") + "</expired>", spv_at),
                  std::string::npos);
    }
}

// These lists stand above the tables that add to them. They are initialised at start-up from top
// to bottom, and a table built earlier would see empty vectors.
const std::vector<std::string> pe32 = {"--make-pe", "pe32"};
const std::vector<std::string> pe32plus = {"--make-pe", "pe32+"};

const std::vector<std::string> in_section = {"--placement", "section"};

// `count` one-byte hash-map ranges below the container of a minimal image:
// 16 blob bytes each, so 600 of them need a container longer than 0x2000.
std::vector<std::string> many_ranges(int count)
{
    // The offsets wrap at 0x400, so each range lies within the first 1024 bytes of the image. With
    // 600 ranges the offsets are all different, and the blob needs 600 * 16 = 9600 bytes, more
    // than 0x2000 = 8192. With 4080, range 1024 is "0:1" again; only the amount counts there.
    std::vector<std::string> a;
    for (int i = 0; i < count; ++i)
        a.insert(a.end(), {"--hash-map", std::to_string(i % 0x400) + ":1"});
    return a;
}

const std::vector<std::string> with_tsa = {"@tsa"};

// The images made by --make-pe: PE header at 0x40, .text raw data at 0x200.
constexpr std::uint64_t code_byte = 0x202;
// Position of CheckSum when the PE header is at 0x40: 0x40 + 24 + 64 = 0x98. It lies within the
// hash-map range 0x40:0x100, which ends before 0x140, so changing it upsets that range, while the
// full-file hash is expected to stay valid.
constexpr std::uint64_t minimal_checksum = 0x40 + 24 + 64;

// Security data appended after the taggant, its directory entry set.
void append_security(bytes_t& b, const decoded_t& d, std::uint32_t size, std::uint32_t stated_size)
{
    // The old size has to be taken before the resize, as it is where the new data starts. Byte 32
    // of the data directory is entry 4 at 8 bytes each, the security entry: a file offset followed
    // by a size. A stated size below the real one, such as 0x100 for 0x200 bytes, makes the entry
    // end before the file does.
    const std::uint64_t at = b.size();
    b.resize(b.size() + size, 0x33);
    put(b, d.data_directory + 32, at, 4);
    put(b, d.data_directory + 36, stated_size, 4);
}

// The columns of a row are name, tool arguments, signer, patch, expected result and input image.
// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores. The rows are made before the environment is set up.
INSTANTIATE_TEST_SUITE_P(
    writer_and_analyzer, signed_file_case_t,
    ::testing::Values(
        // Formats and placements.
        case_t{"pe32_overlay", pe32, nullptr, nullptr, valid_taggant, nullptr},
        case_t{"pe32plus_overlay", pe32plus, nullptr, nullptr, valid_taggant, nullptr},
        case_t{"pe32_in_section", pe32 + in_section, nullptr, nullptr, valid_taggant, nullptr},
        case_t{"pe32plus_in_section", pe32plus + in_section, nullptr, nullptr, valid_taggant, nullptr},
        case_t{"existing_image_with_overlay", {}, nullptr, nullptr, valid_taggant, image_with_overlay},
        case_t{"existing_image_with_overlay_in_section", in_section, nullptr, nullptr, valid_taggant,
               image_with_overlay},
        // Optional checks.
        case_t{"timestamp", pe32plus + with_tsa, nullptr, nullptr,
               taggant_with([](expected_t& e) { e.timestamp = true; }), nullptr},
        case_t{"hash_map", pe32 + std::vector<std::string>{"--hash-map", "0:0x200", "--hash-map", "0x400:0x10"},
               nullptr, nullptr, taggant_with([](expected_t& e) { e.hash_map = true; }), nullptr},
        case_t{"hash_map_and_timestamp_in_section",
               pe32plus + in_section + with_tsa + std::vector<std::string>{"--hash-map", "0x200:3"}, nullptr, nullptr,
               taggant_with([](expected_t& e) {
                   // Two optional checks in one taggant: both have to be reported, each with its
                   // own verdict, next to the three that are there in any case.
                   e.hash_map = true;
                   e.timestamp = true;
               }),
               nullptr},
        case_t{"container_grown_for_a_large_cms", pe32 + many_ranges(600), nullptr,
               [](bytes_t&, const decoded_t& d) { ASSERT_GT(d.length, 0x2000u); },
               taggant_with([](expected_t& e) { e.hash_map = true; }), nullptr},
        case_t{"container_length_given", pe32 + std::vector<std::string>{"--container-length", "0x3000"}, nullptr,
               [](bytes_t&, const decoded_t& d) { ASSERT_EQ(d.length, 0x3000u); }, valid_taggant, nullptr},
        // Tampering after signing.
        case_t{"tampered_image_byte", pe32, nullptr, [](bytes_t& b, const decoded_t&) { b[code_byte] ^= 0xFF; },
               taggant_with([](expected_t& e) {
                   // `signers` stays true. The certificates and the signed blob in the container
                   // are untouched; only the image no longer matches the hash the blob holds.
                   e.valid = false;
                   e.full_hash = false;
               }),
               nullptr},
        case_t{"tampered_overlay_byte_before_hash_end",
               {},
               nullptr,
               [](bytes_t& b, const decoded_t& d) { b[d.taggant - 1] ^= 0xFF; },  // the last byte of the 256
               taggant_with([](expected_t& e) {
                   e.valid = false;
                   e.full_hash = false;
               }),
               image_with_overlay},
        case_t{"tampered_checksum_in_hash_map_range", pe32 + std::vector<std::string>{"--hash-map", "0x40:0x100"},
               nullptr, [](bytes_t& b, const decoded_t&) { b[minimal_checksum] ^= 0x01; },
               taggant_with([](expected_t& e) {
                   // full_hash is left at true: the full-file hash does not cover CheckSum, but
                   // the range 0x40:0x100 does. A failed hash map alone is enough to make the
                   // taggant INVALID.
                   e.valid = false;
                   e.hash_map = false;
               }),
               nullptr},
        case_t{"tampered_code_in_hash_map_range", pe32 + std::vector<std::string>{"--hash-map", "0x200:0x10"}, nullptr,
               [](bytes_t& b, const decoded_t&) { b[code_byte] ^= 0xFF; }, taggant_with([](expected_t& e) {
                   // Offset 0x202 lies in the range 0x200:0x10 and is covered by the full-file
                   // hash as well, so both checks have to fail. The signers are not affected.
                   e.valid = false;
                   e.full_hash = false;
                   e.hash_map = false;
               }),
               nullptr},
        // Hash end.
        case_t{"physical_end_at_file_size", pe32 + std::vector<std::string>{"--physical-end", "end"}, nullptr, nullptr,
               valid_taggant, nullptr},
        case_t{"security_data_ending_the_file", pe32, nullptr,
               [](bytes_t& b, const decoded_t& d) { append_security(b, d, 0x200, 0x200); }, valid_taggant, nullptr},
        case_t{"security_data_short_of_the_end", pe32, nullptr,
               [](bytes_t& b, const decoded_t& d) { append_security(b, d, 0x200, 0x100); },
               taggant_with([](expected_t& e) {
                   // The file goes on 0x100 bytes past the end the directory entry states, and so
                   // the full-file hash fails. In the row before, the entry reaches exactly to the
                   // end of the file and the verdict stays VALID.
                   e.valid = false;
                   e.full_hash = false;
               }),
               nullptr},
        // Certificates.
        case_t{"der_certificates", pe32plus, good_der, nullptr, valid_taggant, nullptr},
        // The certificate SET is not signed: swapping its two entries keeps
        // the verdicts and the roles.
        case_t{"user_certificate_encoded_second", pe32, nullptr, swap_certificates, valid_taggant, nullptr},
        case_t{"user_certificate_encoded_second_in_section", pe32plus + in_section, nullptr, swap_certificates,
               valid_taggant, nullptr},
        case_t{"rogue_self_signed_signer", pe32 + std::vector<std::string>{"--skip-issuer-check"}, rogue, nullptr,
               taggant_with([](expected_t& e) {
                   // Depth 0 is the User certificate, the one that is self-signed here. The
                   // wording before it is left open. The option --skip-issuer-check is needed
                   // because taggant-sign otherwise refuses this pair, as the row self_signed_user
                   // shows.
                   e.valid = false;
                   e.signers = false;
                   e.validation_error = ".* \\(certificate depth: 0\\)";
               }),
               nullptr},
        case_t{"expired_spv", pe32, expired, nullptr, taggant_with([](expected_t& e) { e.spv_expired = true; }),
               nullptr},
        case_t{"packer_unknown", pe32, unknown, nullptr, taggant_with([](expected_t& e) { e.packer_name = "Unknown"; }),
               nullptr},
        case_t{"spv_without_common_name", pe32, nocn, nullptr, taggant_with([](expected_t& e) { e.packer_name = ""; }),
               nullptr},
        // Framing faults: the analyzer finds no taggant.
        case_t{"version_2", pe32, nullptr, [](bytes_t& b, const decoded_t& d) { put(b, d.taggant + 12, 2, 2); },
               no_taggant, nullptr},
        case_t{"length_below_0x2000", pe32, nullptr,
               [](bytes_t& b, const decoded_t& d) { put(b, d.taggant + 4, 0x1FFF, 4); }, no_taggant, nullptr},
        case_t{"length_above_0xffff", pe32, nullptr,
               [](bytes_t& b, const decoded_t& d) { put(b, d.taggant + 4, 0x10000, 4); }, no_taggant, nullptr},
        case_t{"cms_length_leaves_no_padding", pe32, nullptr,
               [](bytes_t& b, const decoded_t& d) { put(b, d.taggant + 8, d.length - 20, 4); }, no_taggant, nullptr},
        case_t{"non_zero_padding_byte", pe32, nullptr,
               [](bytes_t& b, const decoded_t& d) { b[d.taggant + 14 + d.cms_length + 1] = 1; }, no_taggant, nullptr},
        case_t{"trailing_garbage_in_cms_bytes", pe32, nullptr,
               [](bytes_t& b, const decoded_t& d) { put(b, d.taggant + 8, d.cms_length + 1, 4); }, no_taggant, nullptr},
        case_t{"offset_one_below_the_bound", pe32, nullptr,
               [](bytes_t& b, const decoded_t& d) { put(b, d.entry_offset + 2, d.lower_bound - 1, 8); }, no_taggant,
               nullptr},
        case_t{"container_cut_by_end_of_file", pe32, nullptr,
               [](bytes_t& b, const decoded_t& d) { b.resize(d.taggant + d.length - 1); }, no_taggant, nullptr}),
    [](const ::testing::TestParamInfo<case_t>& test) { return std::string(test.param.name); });

// A time stamp from an authority under a root the analyzer was not given.
TEST_F(signed_file_t, timestamp_from_an_untrusted_authority_is_reported_invalid)
{
    const fs::path file = sign(
        "ts.exe", pe32 + signer_args(env->good)
                      + std::vector<std::string>{"--tsa-cert", env->rogue_tsa_cert, "--tsa-key", env->rogue_tsa_key});
    const fs::path report = dir_ / "report.xml";
    const auto r = analyse(file, report);
    ASSERT_EQ(r.status, 0) << r.err;
    // One failed check makes the whole taggant INVALID, while the full hash and the signers are
    // still reported as valid. Since the taggant does have a time stamp, its time is expected in
    // both outputs too.
    expected_t e;
    e.valid = false;
    e.timestamp = false;
    expect_lines(expected_console(e, file.string()), split_lines(r.out), "console");
    expect_lines(expected_xml(e, file.string()), split_lines(slurp(report)), "report");
}

// With three certificates the signers fail without an error code and the
// pipeline gathers no details.
TEST_F(signed_file_t, three_certificates_fail_the_signers_and_leave_details_empty)
{
    const fs::path file =
        sign("three.exe", pe32 + signer_args(env->good) + std::vector<std::string>{"--extra-cert", env->extra_cert});
    const fs::path report = dir_ / "report.xml";
    const auto r = analyse(file, report);
    ASSERT_EQ(r.status, 0) << r.err;
    // full_hash is not set to false here: with `details` false the expected lines already read
    // False for it, and show an empty name and zeros in place of the packer fields.
    expected_t e;
    e.valid = false;
    e.signers = false;
    e.details = false;
    expect_lines(expected_console(e, file.string()), split_lines(r.out), "console");
    expect_lines(expected_xml(e, file.string()), split_lines(slurp(report)), "report");
    // Needed besides the comparison above, because the expected lines end at <certificates> and
    // would not notice an error element after it.
    EXPECT_EQ(slurp(report).find("<validationError>"), std::string::npos);
}

TEST_F(signed_file_t, files_without_a_taggant_and_not_pe)
{
    // With --plain the tool writes the image alone, so no signer is given.
    const fs::path plain32 = sign("plain32.exe", {"--make-pe", "pe32", "--plain"});
    const fs::path plain64 = sign("plain64.exe", {"--make-pe", "pe32+", "--plain"});
    const fs::path text = dir_ / "notes.txt";
    pki::write_file(text, std::string("not a PE image\n"));
    for (const auto& [file, kind] : {std::pair{plain32, kind_t::no_taggant}, std::pair{plain64, kind_t::no_taggant},
                                     std::pair{text, kind_t::invalid_pe}}) {
        // The same report path serves for all three files, one after the other, so each has to be
        // compared before the next run.
        const fs::path report = dir_ / "report.xml";
        const auto r = analyse(file, report);
        ASSERT_EQ(r.status, 0) << r.err;
        expected_t e;
        e.kind = kind;
        expect_lines(expected_console(e, file.string()), split_lines(r.out), "console");
        expect_lines(expected_xml(e, file.string()), split_lines(slurp(report)), "report");
    }
}

// A response from an outside authority: the tool writes the request, the
// authority answers it, the tool embeds the answer.
TEST_F(signed_file_t, timestamp_response_answering_the_written_request)
{
    // The same arguments are used for the request and for the later signing. The response vouches
    // for the digest of one taggant blob, so both runs must arrive at the same blob; an option
    // added to just one of them would get the response refused.
    const std::vector<std::string> common = pe32 + signer_args(env->good);
    const fs::path request = dir_ / "request.tsq";
    const auto written = run(std::vector<std::string>{TAGGANT_SIGN_EXE} + common
                                 + std::vector<std::string>{"--timestamp-request-out", request.string(), "--output",
                                                            (dir_ / "unused.exe").string()},
                             dir_);
    ASSERT_EQ(written.status, 0) << written.err;
    // A run that writes a request does not write an image, even with --output given.
    EXPECT_FALSE(fs::exists(dir_ / "unused.exe"));

    const bytes_t der = pki::read_file(request);
    // d2i_TS_REQ moves the pointer it is given past the data it read, so it gets a copy and not
    // the vector's own. The parsed request is owned by `parsed` and freed at the end of the test.
    const unsigned char* p = der.data();
    core::crypto::openssl::detail::ts_req_ptr parsed(d2i_TS_REQ(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(parsed);
    // The request asks the authority to put its certificate into the answer.
    EXPECT_EQ(TS_REQ_get_cert_req(parsed.get()), 1);
    char policy[32] = {};
    // The last argument asks for the number form, so the result does not depend on whether OpenSSL
    // has a name for this policy.
    OBJ_obj2txt(policy, sizeof policy, TS_REQ_get_policy_id(parsed.get()), 1);
    EXPECT_STREQ(policy, "1.1.3");
    const ASN1_OCTET_STRING* imprint = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(parsed.get()));
    // The imprint belongs to the parsed request. Copying its bytes lets the test change one copy
    // and keep the other. 32 bytes is the length of a SHA-256 digest.
    const bytes_t digest(ASN1_STRING_get0_data(imprint), ASN1_STRING_get0_data(imprint) + ASN1_STRING_length(imprint));
    ASSERT_EQ(digest.size(), 32u);

    // Plays the authority: signs a response for the given digest with a fixed time and returns the
    // options that pass it to the tool. Each call writes to the same file, so a response has to be
    // used before the next one is made.
    auto respond = [&](const bytes_t& imprint_digest) {
        const fs::path response = dir_ / "response.tsr";
        pki::write_file(response, pki::timestamp_builder_t(*env->tsa, *env->tsa_private_key)
                                      .imprint(imprint_digest)
                                      .time(pki::utc(2024, 1, 2, 3, 4, 5))
                                      .build());
        return std::vector<std::string>{"--timestamp-response", response.string()};
    };

    // An answer to another request is refused.
    bytes_t other = digest;
    // One changed bit makes the response, though properly signed, one for other data. The tool has
    // to notice this itself, and must not leave an output behind.
    other[0] ^= 1;
    const fs::path refused = dir_ / "refused.exe";
    const auto r1 = run(std::vector<std::string>{TAGGANT_SIGN_EXE} + common + respond(other)
                            + std::vector<std::string>{"--output", refused.string()},
                        dir_);
    EXPECT_EQ(r1.status, 1);
    EXPECT_NE(r1.err.find("does not vouch for this taggant blob"), std::string::npos) << r1.err;
    EXPECT_FALSE(fs::exists(refused));

    const fs::path file = sign("stamped.exe", common + respond(digest));
    const fs::path report = dir_ / "report.xml";
    const auto r = analyse(file, report);
    ASSERT_EQ(r.status, 0) << r.err;
    expected_t e;
    e.timestamp = true;
    // The time is known here, so the pattern for the time-stamp line gives way to the exact text
    // for 2024-01-02 03:04:05.
    auto console = expected_console(e, file.string());
    for (auto& line : console)
        if (line.rfind("~Timestamp: ", 0) == 0)
            line = "Timestamp: Jan  2 03:04:05 2024 GMT";
    expect_lines(console, split_lines(r.out), "console");
}

// Security data that ends the input keeps ending the output: the container
// goes in front of it and the directory entry follows it.
TEST_F(signed_file_t, security_data_ending_the_input_stays_at_the_end)
{
    auto built = pe::pe_builder_t(pe::format_t::pe32plus).overlay(bytes_t(0x300, 0x55)).build();
    // Declares the image's overlay to be its security data: entry 4 of the data directory, at 4 *
    // 8 = 32, gets the overlay's file offset and its size, 0x300. The data therefore ends the file
    // exactly.
    put(built.bytes, built.data_directory + 32, built.overlay, 4);
    put(built.bytes, built.data_directory + 36, 0x300, 4);
    const fs::path input = dir_ / "signed-program.exe";
    built.write(input);

    const fs::path file =
        sign("tagged.exe", std::vector<std::string>{"--input", input.string()} + signer_args(env->good));
    const bytes_t out = pki::read_file(file);
    const decoded_t d = decode(out);
    // The offset is read again from the output, as the data has moved back. Together the checks
    // say that size and bytes are unchanged, that the data still ends the file, and that the
    // container ends exactly where it begins.
    const std::uint64_t security = get(out, d.data_directory + 32, 4);
    EXPECT_EQ(get(out, d.data_directory + 36, 4), 0x300u);
    EXPECT_EQ(security + 0x300, out.size());
    EXPECT_EQ(bytes_t(at_offset(out, security), out.end()), bytes_t(0x300, 0x55));
    EXPECT_EQ(d.taggant + d.length, security);

    const fs::path report = dir_ / "report.xml";
    const auto r = analyse(file, report);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_lines(expected_console(valid_taggant, file.string()), split_lines(r.out), "console");
}

// ------------------------------------------------------------------ an existing program keeps running

struct existing_case_t {
    const char* name;
    pe::format_t format;
    bool in_section;
    std::uint32_t file_alignment;  // 0x1000 is read as 0x200 by the analyzer
};

// `data` is moved into the layout. The raw size is left at the library's default, so the builder
// decides about padding; the row last_section_not_padded sets it afterwards to get an odd one.
pe::section_layout_t section(const std::string& name, bytes_t data, std::uint32_t characteristics)
{
    pe::section_layout_t s;
    s.name = name;
    s.data = std::move(data);
    s.characteristics = characteristics;
    return s;
}

pe::debug_entry_layout_t debug_entry(bytes_t data)
{
    pe::debug_entry_layout_t e;
    e.data = std::move(data);
    return e;
}

// Readable parameters in test listings (and so in ctest names) instead of
// the raw bytes of the struct.
void PrintTo(const existing_case_t& c, std::ostream* os)
{
    *os << (c.format == pe::format_t::pe32 ? "PE32" : "PE32+") << ", container in the "
        << (c.in_section ? "section" : "overlay") << ", FileAlignment 0x" << std::hex << std::uppercase
        << c.file_alignment << std::dec << std::nouppercase;
}

class existing_program_t : public signed_file_t, public ::testing::WithParamInterface<existing_case_t> {};

// Signs a program with several sections and an overlay, then checks in turn the added section
// header, the stub, where container and overlay lie, the CheckSum, and what the analyzer says.
TEST_P(existing_program_t, added_section_holds_the_stub_and_a_jump_to_the_original_entry_point)
{
    // Two sections, the entry point inside .text but not at its start, debug
    // data after the last section and an overlay: everything the tool must
    // keep where the program expects it.
    const bytes_t overlay(100, 0xC7);
    const auto built = pe::pe_builder_t(GetParam().format)
                           .pe_header_offset(0x40)  // room for one more section header
                           .file_alignment(GetParam().file_alignment)
                           .add_section(section(".text", bytes_t(0x300, 0x90), 0x60000020))
                           .add_section(section(".data", bytes_t(0x200, 0xDA), 0xC0000040))
                           .address_of_entry_point(0x1010)
                           .checksum(0xABCD)  // set, so it must be brought up to date
                           .debug_entries({debug_entry(bytes_t(0x40, 0xDE))})
                           .overlay(overlay)
                           .build();
    const fs::path input = dir_ / "program.exe";
    built.write(input);
    const decoded_t original = decode(built.bytes);
    // Makes sure the image has the entry point the jump is later compared with.
    ASSERT_EQ(original.entry_rva, 0x1010u);

    std::vector<std::string> args = {"--input", input.string()};
    if (GetParam().in_section)
        args.insert(args.end(), {"--placement", "section"});
    const fs::path output = sign("program-tagged.exe", args + signer_args(env->good));
    const bytes_t out = pki::read_file(output);
    const decoded_t d = decode(out);

    ASSERT_EQ(d.sections, original.sections + 1);
    const auto& added = d.table.back();
    EXPECT_EQ(added.name, ".taggant");
    const auto& last = original.table.back();
    // The next section starts at the next multiple of 0x1000 after the last one: with a virtual
    // size of 0x200, (0x200 + 0xFFF) & ~0xFFF = 0x1000. A virtual size of 0 means that the raw
    // size counts. Windows does not load an image with gaps between its sections.
    EXPECT_EQ(added.va, last.va + (((last.vsize != 0 ? last.vsize : last.raw_size) + 0xFFF) & ~0xFFFu))
        << "sections must stay contiguous";
    EXPECT_EQ(d.entry_rva, added.va);
    // SizeOfImage has to cover the added section, rounded up to 0x1000 in the same way, or the
    // loader would reject the file.
    EXPECT_EQ(d.size_of_image, added.va + ((added.vsize + 0xFFF) & ~0xFFFu));

    // EB 08 <T:u64> E9 <rel32>, the jump landing on the original entry point.
    const std::uint64_t at = added.raw;
    ASSERT_EQ(out.at(at), 0xEB);
    ASSERT_EQ(out.at(at + 1), 0x08);
    EXPECT_EQ(get(out, at + 2, 8), d.taggant);
    ASSERT_EQ(out.at(at + 10), 0xE9);
    // Signed, because the jump goes back to an earlier section. It counts from the end of the
    // 15-byte stub: 2 for the short jump, 8 for T, 5 for the long jump. With the added section at
    // 0x3000 and the entry at 0x1010, rel is 0x1010 - 0x300F = -0x1FFF.
    const auto rel = static_cast<std::int32_t>(get(out, at + 11, 4));
    EXPECT_EQ(static_cast<std::uint32_t>(std::int64_t{added.va} + 15 + rel), original.entry_rva);

    // The container lies where asked, and the original overlay still
    // follows the sections' raw data.
    const std::uint64_t raw_end = std::uint64_t{added.raw} + added.raw_size;
    // In the section placement the container must fit inside the added section's raw data, and the
    // overlay is the last thing in the file. Otherwise the overlay directly follows the raw data
    // and the container comes right after it.
    if (GetParam().in_section) {
        EXPECT_GE(d.taggant, added.raw);
        EXPECT_LE(d.taggant + d.length, raw_end);
        EXPECT_EQ(bytes_t(at_offset(out, out.size() - overlay.size()), out.end()), overlay);
    } else {
        EXPECT_EQ(bytes_t(at_offset(out, raw_end), at_offset(out, raw_end + overlay.size())), overlay);
        EXPECT_EQ(d.taggant, raw_end + overlay.size());
    }

    // The CheckSum matches the new file: word sum with end-around carry,
    // the field itself counted as zero, plus the file length.
    bytes_t zeroed = out;
    put(zeroed, d.checksum, 0, 4);
    std::uint32_t sum = 0;
    // Adds the file up as little-endian 16-bit words; an odd last byte counts as a word with a
    // zero high byte.
    for (std::size_t i = 0; i < zeroed.size(); i += 2) {
        sum += std::uint32_t{zeroed[i]} | (i + 1 < zeroed.size() ? std::uint32_t{zeroed[i + 1]} << 8 : 0u);
        // Folds the carry back in after each word, so the sum stays within 16 bits and cannot
        // overflow: 0xFFFF + 0x0002 = 0x10001 becomes 0x0002. The file length is added only at the
        // end, without folding.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    EXPECT_EQ(get(out, d.checksum, 4), sum + zeroed.size());

    // And the analyzer accepts it.
    const fs::path report = dir_ / "report.xml";
    const auto r = analyse(output, report);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_lines(expected_console(valid_taggant, output.string()), split_lines(r.out), "console");
}

// Both formats run in both placements with a file alignment of 0x200. The alignment 0x1000 runs
// once for each format, with PE32 in the overlay and PE32+ in the section.
INSTANTIATE_TEST_SUITE_P(
    formats, existing_program_t,
    ::testing::Values(existing_case_t{"pe32_overlay", pe::format_t::pe32, false, 0x200},
                      existing_case_t{"pe32plus_overlay", pe::format_t::pe32plus, false, 0x200},
                      existing_case_t{"pe32_in_section", pe::format_t::pe32, true, 0x200},
                      existing_case_t{"pe32plus_in_section", pe::format_t::pe32plus, true, 0x200},
                      existing_case_t{"pe32_file_alignment_0x1000", pe::format_t::pe32, false, 0x1000},
                      existing_case_t{"pe32plus_file_alignment_0x1000_in_section", pe::format_t::pe32plus, true,
                                      0x1000}),
    [](const ::testing::TestParamInfo<existing_case_t>& test) { return std::string(test.param.name); });

// ------------------------------------------------------------------ refusals

struct refusal_t {
    const char* name;
    // Gets the test's own directory, where it may write the input files it then names in the
    // arguments.
    std::function<std::vector<std::string>(const fs::path& dir)> args;  // input and options, without the signer
    // Only a part of what standard error must contain, so a row can leave out the paths that
    // change from run to run.
    const char* message;
    // If true, the test adds the good signer's options behind those from `args`. Rows about the
    // signer files themselves switch this off, since each would otherwise be given twice.
    bool good_signer = true;  // false: `args` name the signer's files
};

void PrintTo(const refusal_t& r, std::ostream* os) { *os << "refused with \"" << r.message << "\""; }

class refusal_case_t : public signed_file_t, public ::testing::WithParamInterface<refusal_t> {};

TEST_P(refusal_case_t, tool_refuses_with_a_clear_message_and_writes_nothing)
{
    const fs::path output = dir_ / "refused.exe";
    std::vector<std::string> args = {TAGGANT_SIGN_EXE};
    args = args + GetParam().args(dir_) + (GetParam().good_signer ? signer_args(env->good) : std::vector<std::string>{})
           + std::vector<std::string>{"--output", output.string()};
    const auto r = run(args, dir_);
    // Exactly 1, the status of an ordered refusal. A crash or a program that could not be started
    // would give another one.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(output));
    // Looks for names that begin with the output name and a further dot, which catches a file
    // written beside the output and not removed when the run ended early.
    for (fs::directory_iterator it(dir_), end; it != end; ++it)
        EXPECT_EQ(it->path().filename().string().find("refused.exe."), std::string::npos)
            << "temporary file left behind";
}

INSTANTIATE_TEST_SUITE_P(
    inputs, refusal_case_t,
    ::testing::Values(
        refusal_t{"text_file",
                  [](const fs::path& dir) {
                      pki::write_file(dir / "in.txt",
                                      std::string("MZ but only text, not a PE image at all, sorry.\n"
                                                  "More than sixty-four bytes of it, to pass the size rule."));
                      return std::vector<std::string>{"--input", (dir / "in.txt").string()};
                  },
                  "not a PE image"},
        // The limit stated is the CMS's own: 0xFFFF less the framing and a
        // padding byte.
        refusal_t{"cms_too_large",
                  [](const fs::path&) { return pe32 + many_ranges(4080); },  // a blob of 65424 bytes: no room left
                  "too large for a taggant container, which holds at most 65514 bytes of CMS"},
        refusal_t{"cms_larger_than_the_given_container_length",
                  [](const fs::path&) {
                      // 600 ranges need more than 0x2000 bytes. Without the option the container
                      // grows, as in the row container_grown_for_a_large_cms; a length that was
                      // asked for is not changed, so the run has to be refused.
                      return pe32 + many_ranges(600) + std::vector<std::string>{"--container-length", "0x2000"};
                  },
                  "give a larger --container-length"},
        refusal_t{"no_room_for_a_section_header",
                  [](const fs::path& dir) {
                      // A section header is 40 bytes. Filling the 40 bytes after the table with
                      // non-zero values makes the slot look used, and writing a new header there
                      // would destroy what it holds.
                      auto built = pe::pe_builder_t(pe::format_t::pe32).build();
                      for (std::uint64_t i = built.section_table_end; i < built.section_table_end + 40; ++i)
                          built.bytes.at(i) = 0xCC;  // the next slot is in use
                      built.write(dir / "full.exe");
                      return std::vector<std::string>{"--input", (dir / "full.exe").string()};
                  },
                  "no room for one more section header"},
        refusal_t{"image_cut_short",
                  [](const fs::path& dir) {
                      const auto built = pe::pe_builder_t(pe::format_t::pe32).build();
                      // One byte less than the headers promise is already enough.
                      pki::write_file(dir / "cut.exe", built.cut(built.size() - 1));
                      return std::vector<std::string>{"--input", (dir / "cut.exe").string()};
                  },
                  "the image is cut short"},
        // A physical end the analyzer refuses would make a file no one can
        // verify (the analyzer's side of these is in forgery_hash_test).
        refusal_t{"physical_end_past_file_size",
                  [](const fs::path&) {
                      // "end" stands for the size of the output. The row physical_end_at_file_size
                      // accepts exactly that value, so this is the first one that is too large.
                      return pe32 + std::vector<std::string>{"--physical-end", "end+1"};
                  },
                  "lies past the end of the output"},
        refusal_t{"physical_end_inside_the_image",
                  [](const fs::path&) {
                      // With the container in the section there is nothing behind the image, so an
                      // end one byte short of the file cuts into the image itself.
                      return pe32 + in_section + std::vector<std::string>{"--physical-end", "end-1"};
                  },
                  "the hashed data must reach it"},
        refusal_t{
            "physical_end_before_the_overlay",
            [](const fs::path& dir) {
                // 0x100 lies ahead of the image's sections and its 256 bytes of overlay, so the
                // hash would leave out data that it has to cover.
                pki::write_file(dir / "overlay.exe", image_with_overlay());
                return std::vector<std::string>{"--input", (dir / "overlay.exe").string(), "--physical-end", "0x100"};
            },
            "the hashed data must reach it"},
        // Its raw data lies behind the image part; a section put in front
        // of it would have moved it away from its PointerToRawData.
        refusal_t{"last_section_not_padded",
                  [](const fs::path& dir) {
                      pe::section_layout_t last = section(".data", bytes_t(0x100, 0xDA), 0xC0000040);
                      // 0x100 is not a multiple of the usual FileAlignment of 0x200. The value is
                      // set explicitly so that the builder does not round it up.
                      last.size_of_raw_data = 0x100;
                      pe::pe_builder_t(pe::format_t::pe32)
                          .pe_header_offset(0x40)
                          .add_section(section(".text", bytes_t(0x200, 0x90), 0x60000020))
                          .add_section(last)
                          .build()
                          .write(dir / "unpadded.exe");
                      return std::vector<std::string>{"--input", (dir / "unpadded.exe").string()};
                  },
                  "is not padded to FileAlignment"},
        refusal_t{"hash_map_over_the_container",
                  [](const fs::path&) {
                      // The row hash_map accepts a range at 0x400 for the same image; this one
                      // reaches into the container. Its bytes are not final until the blob is
                      // signed, so the blob cannot hold a hash of them.
                      return pe32 + std::vector<std::string>{"--hash-map", "0x600:16"};
                  },
                  "overlaps the taggant container"}),
    [](const ::testing::TestParamInfo<refusal_t>& test) { return std::string(test.param.name); });

// An option given empty, or one the run would drop, is a usage error: each
// of these once gave exit 0 and a file other than the one asked for.
INSTANTIATE_TEST_SUITE_P(
    options, refusal_case_t,
    ::testing::Values(
        refusal_t{"empty_timestamp_response",
                  [](const fs::path&) {
                      // /dev/null does give the option a value, and it reads as an empty file. The
                      // refusal therefore comes from the check of the response and not from the
                      // check for empty options.
                      return pe32 + std::vector<std::string>{"--timestamp-response", "/dev/null"};
                  },
                  "--timestamp-response /dev/null: the time-stamp response file does not hold exactly one DER"},
        refusal_t{"empty_tsa_file_names",
                  [](const fs::path&) {
                      // Both options are empty, and the message is expected to name the first.
                      return pe32 + std::vector<std::string>{"--tsa-cert", "", "--tsa-key", ""};
                  },
                  "--tsa-cert takes a value; \"\" is empty"},
        refusal_t{"empty_physical_end",
                  [](const fs::path&) {
                      return pe32 + std::vector<std::string>{"--physical-end", ""};
                  },
                  "--physical-end takes a value"},
        refusal_t{"empty_request_file",
                  [](const fs::path&) {
                      return pe32 + std::vector<std::string>{"--timestamp-request-out", ""};
                  },
                  "--timestamp-request-out takes a value"},
        refusal_t{"tsa_policy_without_a_tsa",
                  [](const fs::path&) {
                      // A policy only has a meaning for a request, and here none is made: neither
                      // an authority nor a request file is given.
                      return pe32 + std::vector<std::string>{"--tsa-policy", "1.2.3"};
                  },
                  "--tsa-policy goes with --tsa-cert or --timestamp-request-out"},
        refusal_t{"plain_with_signer_options",
                  [](const fs::path&) { return pe32 + std::vector<std::string>{"--plain"}; },
                  "--plain writes an image without a taggant; --user-cert does not go with it"}),
    [](const ::testing::TestParamInfo<refusal_t>& test) { return std::string(test.param.name); });

// Inputs the tool cannot stand behind, refused with the file's name and
// the reason in the tool's words.
INSTANTIATE_TEST_SUITE_P(
    files, refusal_case_t,
    ::testing::Values(refusal_t{"input_already_carries_a_taggant",
                                [](const fs::path& dir) {
                                    // Makes the input by signing a fresh image first. Its status
                                    // is checked here, since a failure would otherwise look like a
                                    // refusal of a missing file. The second signing, by the test
                                    // itself, is the one to be refused.
                                    const std::string signed_file = (dir / "signed.exe").string();
                                    const auto r = run(std::vector<std::string>{TAGGANT_SIGN_EXE} + pe32
                                                           + signed_file_t::signer_args_of(env->good)
                                                           + std::vector<std::string>{"-o", signed_file},
                                                       dir);
                                    EXPECT_EQ(r.status, 0) << r.err;
                                    return std::vector<std::string>{"--input", signed_file};
                                },
                                "signed.exe already carries a taggant"},
                      refusal_t{"input_of_zeros",
                                [](const fs::path&) {
                                    // /dev/zero never ends, so the tool has to decide from the
                                    // first bytes. If it read the whole input first, the run would
                                    // end in a time-out.
                                    return std::vector<std::string>{"--input", "/dev/zero"};
                                },
                                "/dev/zero: not a PE image (PE32 or PE32+) that the analyzer accepts: no MZ header"},
                      refusal_t{"input_is_a_directory",
                                [](const fs::path& dir) {
                                    return std::vector<std::string>{"--input", dir.string()};
                                },
                                "is a directory, not a file"},
                      refusal_t{"timestamp_response_is_a_directory",
                                [](const fs::path& dir) {
                                    return pe32 + std::vector<std::string>{"--timestamp-response", dir.string()};
                                },
                                "is a directory, not a file"},
                      refusal_t{"user_key_is_a_directory",
                                [](const fs::path& dir) {
                                    // Names the three signer files itself, because the good
                                    // signer's own --user-key must not be added; the last member
                                    // of the row is false for that reason.
                                    return pe32 + std::vector<std::string>{"--user-cert", env->good.user_cert,
                                                                           "--user-key",  dir.string(),
                                                                           "--spv-cert",  env->good.spv_cert};
                                },
                                "is a directory, not a file", false}),
    [](const ::testing::TestParamInfo<refusal_t>& test) { return std::string(test.param.name); });

// Signers every analyzer would find not valid, and certificates the CMS
// cannot carry, are refused before anything is signed.
INSTANTIATE_TEST_SUITE_P(
    signers, refusal_case_t,
    ::testing::Values(
        refusal_t{"self_signed_user",
                  [](const fs::path&) {
                      // The message is expected to show file name, subject and issuer. That
                      // subject and issuer are the same tells the user that the certificate is
                      // self-signed.
                      return pe32 + std::vector<std::string>{"--user-cert", env->rogue.user_cert,
                                                             "--user-key",  env->rogue.user_key,
                                                             "--spv-cert",  env->good.spv_cert};
                  },
                  "rogue-user.pem (/CN=Rogue Signer, issued by /CN=Rogue Signer) is not issued by the SPV "
                  "certificate",
                  false},
        refusal_t{"tsa_as_spv",
                  [](const fs::path&) {
                      return pe32 + std::vector<std::string>{"--user-cert",      env->good.user_cert, "--user-key",
                                                             env->good.user_key, "--spv-cert",        env->tsa_cert};
                  },
                  "is not issued by the SPV certificate", false},
        refusal_t{"root_as_spv",
                  [](const fs::path&) {
                      return pe32 + std::vector<std::string>{"--user-cert",      env->good.user_cert, "--user-key",
                                                             env->good.user_key, "--spv-cert",        env->root};
                  },
                  "root.pem (/CN=E2E Root CA)", false},
        // Same names, another key: only the signature tells.
        refusal_t{"user_of_another_spv_with_the_same_name",
                  [](const fs::path&) {
                      return pe32 + std::vector<std::string>{"--user-cert", env->good.user_cert,
                                                             "--user-key",  env->good.user_key,
                                                             "--spv-cert",  env->expired_spv.spv_cert};
                  },
                  "is not issued by the SPV certificate", false},
        refusal_t{"user_as_its_own_spv",
                  [](const fs::path&) {
                      // The same file is given for both roles. The refusal is expected to say so,
                      // not merely that the issuer does not fit.
                      return pe32 + std::vector<std::string>{"--user-cert", env->good.user_cert,
                                                             "--user-key",  env->good.user_key,
                                                             "--spv-cert",  env->good.user_cert};
                  },
                  "good-user.pem is the User certificate", false},
        refusal_t{"extra_certificate_is_the_spv",
                  [](const fs::path&) {
                      // Runs with the good signer, so the SPV certificate is in the CMS already
                      // when it is named again as an extra one.
                      return pe32 + std::vector<std::string>{"--extra-cert", env->good.spv_cert};
                  },
                  "is already carried in the CMS, as the SPV certificate"},
        refusal_t{"ed25519_user_key",
                  [](const fs::path& dir) {
                      // The certificate is properly issued by the good SPV, and its key belongs to
                      // it. Only the type of the key is left as a reason for the refusal.
                      const auto key = pki::key_t::ed25519();
                      const auto user = pki::certificate_builder_t(key)
                                            .subject(pki::name_t().cn("Edwards User"))
                                            .sign(env->good.spv, *env->good.spv_key);
                      return pe32 + std::vector<std::string>{"--user-cert", write_cert(dir, "ed-user", user),
                                                             "--user-key",  write_key(dir, "ed-user", key),
                                                             "--spv-cert",  env->good.spv_cert};
                  },
                  "ed-user.key holds a key of type ED25519; taggants are signed with RSA or EC keys", false}),
    [](const ::testing::TestParamInfo<refusal_t>& test) { return std::string(test.param.name); });

// A COFF symbol table (mingw builds keep one) lies behind the sections'
// data, where the added section goes in: its pointer must follow it, in
// either placement, or objdump and debuggers reject the file.
class symbol_table_t : public signed_file_t, public ::testing::WithParamInterface<const char*> {};

TEST_P(symbol_table_t, pointer_to_symbol_table_follows_the_table)
{
    const bytes_t symbols = {'S', 'Y', 'M', 'B', 'O', 'L', 'S', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0};
    auto built = pe::pe_builder_t(pe::format_t::pe32).overlay(symbols).build();
    // Entered by hand: the image's overlay is declared to be the symbol table, with one symbol.
    // The bytes need not form real symbols, since the test only compares them.
    put(built.bytes, built.coff_header + 8, built.overlay, 4);  // PointerToSymbolTable
    put(built.bytes, built.coff_header + 12, 1, 4);             // NumberOfSymbols
    const fs::path input = dir_ / "symbols.exe";
    pki::write_file(input, built.bytes);
    const fs::path file =
        sign("signed.exe",
             std::vector<std::string>{"--input", input.string(), "--placement", GetParam()} + signer_args(env->good));
    const bytes_t out = pki::read_file(file);
    const std::uint64_t pointer = get(out, built.coff_header + 8, 4);
    // Greater than before, because the new section's data goes in ahead of the table. The upper
    // limit is checked next, before the bytes at this place are compared, so that the comparison
    // stays inside the file.
    ASSERT_GT(pointer, built.overlay);
    ASSERT_LE(pointer + symbols.size(), out.size());
    EXPECT_TRUE(std::equal(symbols.begin(), symbols.end(), at_offset(out, pointer)));
    EXPECT_EQ(get(out, built.coff_header + 12, 4), 1u);
    const auto r = analyse(file, dir_ / "report.xml");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("[Taggant VALID]"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(placements, symbol_table_t, ::testing::Values("overlay", "section"));

// Signed, with a word on what may surprise: a User certificate outside its
// validity (the file may be meant for a time stamp from that period), and
// the summary line.
struct note_t {
    const char* name;
    std::function<std::vector<std::string>(const fs::path& dir)> args;  // besides --make-pe and the output
    // Selects the stream to search: warnings about certificates are expected on standard error,
    // the summary on standard output.
    const char* stream;                                                 // "out" or "err"
    std::string text;
};

void PrintTo(const note_t& n, std::ostream* os) { *os << n.name; }

class signing_note_t : public signed_file_t, public ::testing::WithParamInterface<note_t> {};

TEST_P(signing_note_t, file_is_signed_and_the_note_given)
{
    const fs::path output = dir_ / "noted.exe";
    // The signer options come from the row, unlike in the other tests, because some rows bring a
    // User certificate of their own.
    const auto r = run(std::vector<std::string>{TAGGANT_SIGN_EXE} + pe32 + GetParam().args(dir_)
                           + std::vector<std::string>{"--output", output.string()},
                       dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(output));
    const std::string& stream = std::string(GetParam().stream) == "out" ? r.out : r.err;
    EXPECT_NE(stream.find(GetParam().text), std::string::npos) << stream;
}

// Issues a User certificate from the good SPV with a new key, so that only its validity is
// unusual, and returns the three signer options. The packer options are left to the tool's
// defaults.
std::vector<std::string> user_valid(const fs::path& dir, std::time_t from, std::time_t to)
{
    const auto key = pki::key_t::ec();
    const auto user = pki::certificate_builder_t(key)
                          .subject(pki::name_t().cn("Dated User"))
                          .validity(from, to)
                          .sign(env->good.spv, *env->good.spv_key);
    return {"--user-cert", write_cert(dir, "dated-user", user),
            "--user-key",  write_key(dir, "dated-user", key),
            "--spv-cert",  env->good.spv_cert};
}

INSTANTIATE_TEST_SUITE_P(
    notes, signing_note_t,
    ::testing::Values(
        note_t{"expired_user",
               [](const fs::path& dir) { return user_valid(dir, pki::utc(2001, 1, 1), pki::utc(2002, 6, 30)); }, "err",
               "dated-user.pem has expired (valid from Jan  1 00:00:00 2001 GMT to Jun 30 00:00:00 2002 GMT)"},
        note_t{"user_not_yet_valid",
               [](const fs::path& dir) { return user_valid(dir, pki::utc(2090, 1, 1), pki::utc(2091, 1, 1)); }, "err",
               "dated-user.pem is not yet valid (valid from Jan  1 00:00:00 2090 GMT to Jan  1 00:00:00 2091 GMT)"},
        note_t{"one_hash_map_range",
               [](const fs::path&) {
                   // The summary has to use the singular for one range and the plural for two,
                   // which is why both counts have a row.
                   return signed_file_t::signer_args_of(env->good) + std::vector<std::string>{"--hash-map", "0:16"};
               },
               "out", ", hash map of 1 range)"},
        note_t{"two_hash_map_ranges",
               [](const fs::path&) {
                   return signed_file_t::signer_args_of(env->good)
                          + std::vector<std::string>{"--hash-map", "0:16", "--hash-map", "0x20:4"};
               },
               "out", ", hash map of 2 ranges)"}),
    [](const ::testing::TestParamInfo<note_t>& test) { return std::string(test.param.name); });

// ------------------------------------------------------------------ unreadable certificate details

// The certificate set of a CMS is not signed, so anyone can plant one whose
// details cannot be read. Such a file is reported with what was read, one
// warning names it, and the files around it are analysed as usual.

// Sets the month of the nth UTCTime (0: notBefore, 1: notAfter) to 13.
bytes_t with_month_13(bytes_t der, int nth)
{
    for (std::size_t i = 0; i + 15 <= der.size(); ++i) {
        // A UTCTime is the tag 0x17, the length 0x0D and 13 characters YYMMDDHHMMSSZ. The year is
        // at i + 2, the month at i + 4 and the closing Z at i + 14. `nth` is counted down only
        // when the tests before it hold, so it counts times and not bytes. The length does not
        // change, and the DER structure stays whole.
        if (der[i] == 0x17 && der[i + 1] == 0x0D && der[i + 14] == 'Z' && nth-- == 0) {
            der[i + 4] = '1';
            der[i + 5] = '3';
            return der;
        }
    }
    ADD_FAILURE() << "no UTCTime";
    return der;
}

// Renames the algorithm of the subject public key (id-ecPublicKey) to an
// object identifier nobody knows, so the key cannot be decoded at all.
bytes_t with_unknown_key_algorithm(bytes_t der)
{
    // Tag, length and the seven bytes of the identifier. The ECDSA signature algorithm has a
    // different length byte and so is not found by this search. Changing only the last byte, from
    // 0x01 to 0x7F, keeps the length and with it the structure of the certificate.
    const bytes_t ec_public_key{0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
    const auto at = std::search(der.begin(), der.end(), ec_public_key.begin(), ec_public_key.end());
    if (at == der.end()) {
        ADD_FAILURE() << "no id-ecPublicKey";
        return der;
    }
    *(at + 8) = 0x7F;
    return der;
}

struct unreadable_case_t {
    const char* name;
    bool spv;                                                           // else the User certificate
    // Returns the certificate to plant. It gets the good certificate in that role, and a row may
    // alter it or ignore it and build a new one.
    std::function<pki::certificate_t(const pki::certificate_t&)> make;  // from the good one
    const char* message;
};

std::ostream& operator<<(std::ostream& os, const unreadable_case_t& c) { return os << c.name; }

class unreadable_details_t : public signed_file_t, public ::testing::WithParamInterface<unreadable_case_t> {};

TEST_P(unreadable_details_t, file_is_reported_with_one_warning_and_the_run_goes_on)
{
    const auto& c = GetParam();
    // Only the path of one certificate is exchanged; the key and the other certificate stay good.
    // The certificate objects in `bad` are not updated, as nothing here compares thumbprints.
    signer_files_t bad = env->good;
    const pki::certificate_t planted = c.make(c.spv ? env->good.spv : env->good.user);
    (c.spv ? bad.spv_cert : bad.user_cert) = write_cert(dir_, "planted", planted);

    // A folder of its own, so the scan meets just the three images and not the planted certificate
    // or the captured output. It has to exist before sign() writes into it. By name the bad file
    // lies between two good ones, which shows that the run goes on after it.
    const fs::path folder = dir_ / "share";
    fs::create_directories(folder);
    const fs::path before = sign("share/a.exe", pe32 + signer_args(env->good));
    // The planted certificate no longer verifies: a forged file.
    const fs::path hostile =
        sign("share/b.exe", pe32 + signer_args(bad) + std::vector<std::string>{"--skip-issuer-check"});
    const fs::path after = sign("share/c.exe", pe32 + signer_args(env->good));

    const fs::path report = dir_ / "report.xml";
    const auto r = analyse(folder, report);
    EXPECT_EQ(r.status, 0) << r.err;
    // Compared as a whole: exactly one warning, and nothing else on standard error.
    EXPECT_EQ(r.err, "Warning: \"" + hostile.string() + "\": " + c.message + "\n");

    const auto lines = split_lines(r.out);
    for (const auto& file : {before, after})
        expect_lines(expected_console(valid_taggant, file.string()), lines, "console");
    // The verdicts as computed and what was read before the fault; the
    // certificate that could not be read, and what comes after it (the
    // packer name, the User when the SPV failed), stay empty.
    expected_t e;
    // full_hash stays true, as the image was not changed. The validation error only has to be
    // there; its wording depends on how the planted certificate fails.
    e.valid = false;
    e.signers = false;
    e.packer_name = "";
    e.validation_error = ".+";
    // The SPV is read first. If it cannot be read, the User is not read either and two subjects
    // stay empty; if the User fails, only its own does.
    const std::size_t empty_certificates = c.spv ? 2 : 1;
    // Cuts out the block of this one file, up to the next line that starts with a quote, so that
    // the counts below do not include the certificates of its neighbours.
    const auto console = slice(lines, "\"" + hostile.string() + "\" [Taggant INVALID]", "\"");
    expect_lines(expected_console(e, hostile.string()), console, "console");
    EXPECT_EQ(std::count(console.begin(), console.end(), "  Subject:              "), empty_certificates);
    if (!c.spv) {
        EXPECT_EQ(std::count(console.begin(), console.end(),
                             "  Subject:              organizationName=Halvane,commonName=Halvane Software"),
                  1);
    }

    const auto xml_lines = split_lines(slurp(report));
    EXPECT_EQ(std::count(xml_lines.begin(), xml_lines.end(), "    <entry>"), 3);
    auto path_line = std::find(xml_lines.begin(), xml_lines.end(), "        <path>" + hostile.string() + "</path>");
    ASSERT_NE(path_line, xml_lines.end());
    // The entry starts one line above its path. Cutting it out is necessary because expect_lines()
    // looks for the first "<entry>", which in the full report would be that of another file.
    const std::vector<std::string> entry(path_line - 1, std::find(path_line, xml_lines.end(), "    </entry>"));
    expect_lines(expected_xml(e, hostile.string()), entry, "report");
    EXPECT_EQ(std::count(entry.begin(), entry.end(), std::string(20, ' ') + "<subject></subject>"), empty_certificates);
}

INSTANTIATE_TEST_SUITE_P(
    certificates, unreadable_details_t,
    ::testing::Values(
        unreadable_case_t{
            "spv_not_before_month_13", true,
            [](const pki::certificate_t& good) { return pki::certificate_t::from_bytes(with_month_13(good.der(), 0)); },
            "not_before time conversion failed."},
        unreadable_case_t{
            "user_not_after_month_13", false,
            [](const pki::certificate_t& good) { return pki::certificate_t::from_bytes(with_month_13(good.der(), 1)); },
            "not_after time conversion failed."},
        unreadable_case_t{
            "spv_key_of_no_known_kind", true,
            [](const pki::certificate_t&) {
                // A Diffie-Hellman key cannot sign, so this certificate cannot be self-signed; an
                // issuer made for the purpose signs it. It can be decoded in full and fails only
                // because of the kind of its key.
                const auto issuer_key = pki::key_t::ec();
                const auto issuer =
                    pki::certificate_builder_t(issuer_key).subject(pki::name_t().cn("Other Root")).ca().self_sign();
                return pki::certificate_builder_t(pki::key_t::dh())
                    .subject(pki::name_t().cn("Halvane Software"))
                    .sign(issuer, issuer_key);
            },
            "Unsupported public key type."},
        unreadable_case_t{"spv_key_that_cannot_be_decoded", true,
                          [](const pki::certificate_t& good) {
                              return pki::certificate_t::from_bytes(with_unknown_key_algorithm(good.der()));
                          },
                          "Missing public key."}),
    [](const ::testing::TestParamInfo<unreadable_case_t>& test) { return std::string(test.param.name); });

// ------------------------------------------------------------------ scripts: JSON on standard output, exit statuses

enum class sample_t { valid, tampered, plain, text };

class script_run_t : public signed_file_t {
protected:
    // A file of the given kind named `name` in `dir`.
    void make(const fs::path& dir, const std::string& name, sample_t kind)
    {
        fs::create_directories(dir);
        if (kind == sample_t::text) {
            pki::write_file(dir / name, std::string("not a PE image\n"));
            return;
        }
        // The tool writes to one fixed name, and the bytes are then stored under the wanted one.
        // File names with unusual bytes so reach only the analyzer and never taggant-sign.
        const fs::path made = sign("made.exe", kind == sample_t::plain ? pe32 + std::vector<std::string>{"--plain"}
                                                                       : pe32 + signer_args(env->good));
        bytes_t bytes = pki::read_file(made);
        if (kind == sample_t::tampered)
            bytes[code_byte] ^= 0xFF;
        pki::write_file(dir / name, bytes);
    }

    process_result_t taggant(std::vector<std::string> args)
    {
        // Adds the program and both roots in front. The caller chooses the output options, so
        // unlike with analyse() no report or JSON is written unless asked for.
        args.insert(args.begin(), {TAGGANT_EXE, "--anchor", env->root, "--anchor-tsa", env->tsa_root});
        return run(args, dir_);
    }
};

TEST_F(script_run_t, json_on_standard_output_is_all_it_holds_and_keeps_file_names)
{
    const fs::path tree = dir_ / "tree";
    // The literal is split because a hex escape takes in as many hex digits as follow: written in
    // one piece, "\x9Fe" would be read as a single, too large number.
    const std::string utf8_name = "gr\xC3\xBC\xC3\x9F"
                                  "e.exe",
                      invalid_name = "bad\xFFname.exe";
    make(tree, utf8_name, sample_t::valid);
    make(tree, invalid_name, sample_t::tampered);
    make(tree / "sub", "plain.exe", sample_t::plain);
    make(tree / "sub", "notes.txt", sample_t::text);
    const fs::path report = dir_ / "report.xml";
    const auto r = taggant({"-i", tree.string(), "-b", "-c", "-r", report.string(), "--json", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;

    // Standard output parses line by line with a real JSON parser: no
    // banner, no console report.
    const fs::path lines = dir_ / "captured.jsonl";
    pki::write_file(lines, r.out);
    // The split leaves an empty piece after the last line feed, which is dropped; if the last line
    // were not terminated, its path would be lost and the count of four would fail. Paths are
    // printed in hex so that the encoding of Python's own output cannot change them.
    const auto parsed = run({PYTHON3_EXE, "-c",
                             "import json, sys\n"
                             "for line in open(sys.argv[1], 'rb').read().split(b'\\n')[:-1]:\n"
                             "    print(json.loads(line.decode('utf-8'))['path'].encode().hex())\n",
                             lines.string()},
                            dir_);
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    const auto paths = split_lines(parsed.out);
    ASSERT_EQ(paths.size(), 4u) << r.out;
    auto hex_of = [](const std::string& text) {
        // bytes.hex() in Python writes lower case, and hex_upper() does not.
        std::string lower = hex_upper(bytes_t(text.begin(), text.end()));
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        return lower;
    };
    EXPECT_NE(std::find(paths.begin(), paths.end(), hex_of((tree / utf8_name).string())), paths.end())
        << "the UTF-8 name came out changed";
    EXPECT_NE(std::find(paths.begin(), paths.end(), hex_of((tree / "bad\xEF\xBF\xBDname.exe").string())), paths.end())
        << "the invalid byte did not become U+FFFD";
    const auto check = run({PYTHON3_EXE, JSON_CHECK_SCRIPT, report.string(), lines.string()}, dir_);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// The JSON verdict and reason for each kind of file, as a script reads it:
// the verdict, the top-level "reason", then the taggant's "reason" ("-" when
// the key is absent, "null" when the taggant is), then the "reason_id"
// beside whichever reason there is.
struct reason_row_t {
    const char* name;
    sample_t kind;
    // Four fields separated by '|', in the order in which the script in the test prints them.
    const char* expected;
    // Trust the time-stamping root for the signers too, so that a good
    // file's signer chain cannot verify.
    bool foreign_anchor = false;
};

void PrintTo(const reason_row_t& row, std::ostream* os) { *os << row.name; }

class json_reason_t : public script_run_t, public ::testing::WithParamInterface<reason_row_t> {};

TEST_P(json_reason_t, tells_not_tagged_from_broken_and_names_the_failing_check)
{
    // Named without an ending, so that the verdict can only come from the contents.
    make(dir_, "file", GetParam().kind);
    const std::string file = (dir_ / "file").string();
    // The foreign anchor takes the time-stamp root's place in --anchor. The file is a properly
    // signed one; what is missing is the way from its SPV to a root the analyzer was given.
    const auto r =
        GetParam().foreign_anchor ? run(
            {TAGGANT_EXE, "--anchor", env->tsa_root, "--anchor-tsa", env->tsa_root, "-i", file, "--json", "-"}, dir_)
                                  : taggant({"-i", file, "--json", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path lines = dir_ / "captured.jsonl";
    pki::write_file(lines, r.out);
    // The top-level "reason_id" is used if there is one, otherwise that of the taggant. A taggant
    // of null and a missing reason print differently, "null" and "-", so the two cannot be mixed
    // up.
    const auto parsed = run({PYTHON3_EXE, "-c",
                             "import json, sys\n"
                             "line = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8'))\n"
                             "tag = line['taggant']\n"
                             "print(line['verdict'] + '|' + line.get('reason', '-') + '|'\n"
                             "      + ('null' if tag is None else tag.get('reason', '-')) + '|'\n"
                             "      + line.get('reason_id', '-' if tag is None else tag.get('reason_id', '-')))\n",
                             lines.string()},
                            dir_);
    ASSERT_EQ(parsed.status, 0) << parsed.err << r.out;
    EXPECT_EQ(parsed.out, std::string(GetParam().expected) + "\n") << r.out;
    // Besides the values, the line has to satisfy the validating script, for each kind of file in
    // the table.
    const auto schema = run({PYTHON3_EXE, VALIDATE_JSON_SCRIPT, lines.string()}, dir_);
    EXPECT_EQ(schema.status, 0) << schema.out << schema.err;
}

INSTANTIATE_TEST_SUITE_P(
    kinds, json_reason_t,
    ::testing::Values(
        reason_row_t{"not_a_pe", sample_t::text, "invalid_pe|bad DOS magic (no MZ)|null|pe.bad_dos_magic"},
        reason_row_t{"untagged_pe", sample_t::plain,
                     "no_taggant|no taggant stub at the entry point|null|taggant.no_stub"},
        reason_row_t{"tampered", sample_t::tampered, "invalid|-|full-file hash mismatch|full_hash.mismatch"},
        reason_row_t{"untrusted_signers", sample_t::valid,
                     "invalid|-|signers not valid: unable to get local issuer certificate "
                     "(certificate depth: 0)|signers.no_local_issuer",
                     true},
        reason_row_t{"valid", sample_t::valid, "valid|-|-|-"}),
    [](const ::testing::TestParamInfo<reason_row_t>& test) { return std::string(test.param.name); });

struct exit_case_t {
    const char* name;
    std::vector<std::pair<std::string, sample_t>> files;  // an empty list: an empty directory
    int expected;
};

void PrintTo(const exit_case_t& c, std::ostream* os) { *os << c.name << " -> " << c.expected; }

class exit_code_case_t : public script_run_t, public ::testing::WithParamInterface<exit_case_t> {};

TEST_P(exit_code_case_t, verdict_exit_status_only_when_asked)
{
    const fs::path tree = dir_ / "tree";
    fs::create_directories(tree);
    for (const auto& [name, kind] : GetParam().files)
        make(tree, name, kind);
    // Both runs read the same tree. With the option the status speaks for the files, without it
    // only for the run, and the console output must be the same in both.
    const auto asked = taggant({"-i", tree.string(), "--exit-code"});
    EXPECT_EQ(asked.status, GetParam().expected) << asked.err;
    // Without the option the verdicts never change the exit status.
    const auto plain = taggant({"-i", tree.string()});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(asked.out, plain.out);
}

// 0 needs at least one file, and each of them valid. An INVALID taggant gives 2, also when an
// untagged file lies beside it. If none is invalid but a file has no taggant or is no PE image,
// the status is 3, and so it is for an empty directory.
INSTANTIATE_TEST_SUITE_P(
    statuses, exit_code_case_t,
    ::testing::Values(
        exit_case_t{"all_valid", {{"a.exe", sample_t::valid}, {"b.exe", sample_t::valid}}, 0},
        exit_case_t{
            "one_invalid", {{"a.exe", sample_t::valid}, {"b.exe", sample_t::tampered}, {"c.exe", sample_t::plain}}, 2},
        exit_case_t{"no_taggant", {{"a.exe", sample_t::valid}, {"b.exe", sample_t::plain}}, 3},
        exit_case_t{"invalid_pe", {{"a.exe", sample_t::valid}, {"b.txt", sample_t::text}}, 3},
        exit_case_t{"empty_directory", {}, 3}),
    [](const ::testing::TestParamInfo<exit_case_t>& test) { return std::string(test.param.name); });

TEST_F(script_run_t, exit_code_keeps_status_one_for_an_error)
{
    // A missing input is an error of the run and not a verdict, so the status has to differ from
    // the 2 and 3 used for verdicts. Standard output stays empty, so that a script does not take
    // half an answer for JSON.
    const auto r = taggant({"-i", (dir_ / "missing.exe").string(), "--exit-code", "--json", "-"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(script_run_t, version_of_both_programs)
{
    for (const auto& [program, name] :
         {std::pair{TAGGANT_EXE, "taggant"}, std::pair{TAGGANT_SIGN_EXE, "taggant-sign"}}) {
        const auto r = run({program, "--version"}, dir_);
        EXPECT_EQ(r.status, 0) << name;
        // The whole output is compared, which rules out a banner or a second line.
        // PROJECT_VERSION_TEXT is defined by the build.
        EXPECT_EQ(r.out, std::string(name) + " " + PROJECT_VERSION_TEXT + "\n");
        EXPECT_EQ(r.err, "");
    }
}

// ------------------------------------------------------------------ revoked licences

// One revocation set-up per case. The good signer's User has serial 3 under
// its SPV, the SPV serial 2 under the root; every test signer uses those
// serials, so a CRL only revokes the good file when its own issuer signed it.
struct revocation_case_t {
    const char* name;
    bool timestamp;                                       // time-stamped when signed (now)
    std::function<std::string(const fs::path&)> revoked;  // writes one revocation file, returns it; null: none
    bool via_environment;                                 // TAGGANT_REVOKED instead of --revoked
    int status;
    const char* verdict;                          // "VALID", "INVALID"; null for an error at start-up
    const char* validation_error;                 // "" for none
    // The text "null" and a null pointer mean different things: "null" expects the key to be there
    // with the value null, as it is when a list was given but does not apply; nullptr expects no
    // such key in the line. "@source" stands for the path of the revocation file.
    const char* json_revoked;                     // start of the JSON "revoked" value; null: no key
    const char* json_revoked_later;               // the same for "revoked_later"; null: no key
    const char* error;                            // part of standard error on failure
    const signer_files_t* (*signer)() = nullptr;  // nullptr: the good one
};

std::ostream& operator<<(std::ostream& os, const revocation_case_t& c) { return os << c.name; }

const signer_files_t* good_mirrored() { return &env->good_mirrored; }

std::string write_text(const fs::path& dir, const std::string& name, const std::string& text)
{
    pki::write_file(dir / name, text);
    return (dir / name).string();
}

// A CRL signed by this signer's SPV with an entry for serial 3, its User. In the table, reason 1
// appears as keyCompromise in the JSON, and with reason 8 the entry revokes nothing.
std::string spv_crl(const fs::path& dir, const signer_files_t& signer, std::time_t when, int reason = -1)
{
    return write_text(dir, "spv.crl", pki::make_crl_pem(signer.spv, *signer.spv_key, {{3, when, reason}}));
}

// Writes one line with the good User's thumbprint. What follows it may be a time or, as some rows
// do, a comment starting with '#', and then the revocation has no date.
std::string user_listed(const fs::path& dir, const std::string& time)
{
    return write_text(dir, "thumbprints.txt", thumbprint(env->good.user) + " " + time + "\n");
}

class revocation_file_t : public signed_file_t, public ::testing::WithParamInterface<revocation_case_t> {};

TEST_P(revocation_file_t, verdict_and_json_follow_the_revocation)
{
    const revocation_case_t& c = GetParam();
    std::vector<std::string> args = pe32 + signer_args(c.signer ? *c.signer() : env->good);
    if (c.timestamp)
        args = args + std::vector<std::string>{"--tsa-cert", env->tsa_cert, "--tsa-key", env->tsa_key};
    const fs::path file = sign("subject.exe", args);

    const fs::path report = dir_ / "report.xml", lines = dir_ / "entries.jsonl";
    // Does not use analyse(), because the revocation options have to be added and the run may be
    // expected to fail.
    std::vector<std::string> command = {TAGGANT_EXE,   "--anchor", env->root, "--anchor-tsa", env->tsa_root,   "-i",
                                        file.string(), "-b",       "-c",      "-r",           report.string(), "--json",
                                        lines.string()};
    std::string revocation_file;
    if (c.revoked) {
        revocation_file = c.revoked(dir_);
        if (c.via_environment)  // empty parts of the list are skipped
            ::setenv("TAGGANT_REVOKED", (":" + revocation_file + ":").c_str(), 1);
        else
            command = command + std::vector<std::string>{"--revoked", revocation_file};
    }
    // The child inherits the variable from this process. It is removed straight after the run and
    // ahead of the first ASSERT, which could leave the test early and pass the setting on to the
    // next one.
    const auto r = run(command, dir_);
    ::unsetenv("TAGGANT_REVOKED");

    ASSERT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.verdict) {
        // Refused before any file was analysed: no verdict, no report, no JSON.
        EXPECT_EQ(r.err.rfind("Error: Revocation list \"" + revocation_file + "\" ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("[Taggant"), std::string::npos) << r.out;
        // The report must not exist at all. The JSON file may have been created by then, but it
        // has to be empty.
        EXPECT_FALSE(fs::exists(report));
        EXPECT_FALSE(fs::exists(lines) && !slurp(lines).empty());
        return;
    }
    EXPECT_NE(r.out.find(file.string() + "\" [Taggant " + c.verdict + "]"), std::string::npos) << r.out;
    // Taken from the expected error, not from the verdict. In the row tsa_listed_by_thumbprint the
    // taggant is INVALID although its signers are valid and there is no validation error.
    const bool revoked = std::string(c.validation_error) != "";
    EXPECT_NE(r.out.find(std::string("Signers Valid: ") + (revoked ? "False" : "True")), std::string::npos) << r.out;
    const std::string report_text = slurp(report);
    if (revoked) {
        EXPECT_NE(r.out.find(std::string("Validation Error: ") + c.validation_error + "\n"), std::string::npos)
            << r.out;
        EXPECT_NE(report_text.find(std::string(">") + c.validation_error + "<"), std::string::npos) << report_text;
    } else {
        EXPECT_EQ(r.out.find("Validation Error:"), std::string::npos) << r.out;
    }
    const std::string json_text = slurp(lines);
    // Looks for the key with the start of its value as plain text, so the row has to follow the
    // compact form of the output, without blanks. A row may stop early and leave the rest of the
    // object open.
    const auto expect_key = [&](const char* key, const char* start) {
        const std::string name = std::string("\"") + key + "\":";
        if (!start) {
            EXPECT_EQ(json_text.find(name), std::string::npos) << json_text;
            return;
        }
        std::string expected = name + start;
        const auto at = expected.find("@source");
        if (at != std::string::npos)
            expected.replace(at, 7, revocation_file);
        EXPECT_NE(json_text.find(expected), std::string::npos) << "expected " << expected << " in\n" << json_text;
    };
    expect_key("revoked", c.json_revoked);
    expect_key("revoked_later", c.json_revoked_later);
    // The report must say what the JSON says, revocation or not.
    const auto check = run({PYTHON3_EXE, JSON_CHECK_SCRIPT, report.string(), lines.string()}, dir_);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// The depth counts from the User certificate: 0 is the User, 1 the SPV, and the row for a listed
// root expects 2.
constexpr const char* revoked_error_user = "certificate revoked (certificate depth: 0)";
constexpr const char* revoked_error_spv = "certificate revoked (certificate depth: 1)";

// Signing happens now, so the dates 2020 and 2099 lie on either side of a time stamp. Revoked
// before the stamp gives INVALID; revoked after it stays VALID and appears under "revoked_later".
// Without a stamp nothing proves when the file was signed, so even a date in 2099 gives INVALID.
INSTANTIATE_TEST_SUITE_P(
    revoked_licences, revocation_file_t,
    ::testing::Values(
        revocation_case_t{"without_revocations_nothing_is_added", false, nullptr, false, 0, "VALID", "", nullptr,
                          nullptr, ""},
        revocation_case_t{
            "user_revoked_by_its_spv_crl", false,
            [](const fs::path& d) { return spv_crl(d, env->good, pki::utc(2020, 3, 4, 5, 6, 7), 1); }, false, 0,
            "INVALID", revoked_error_user,
            R"({"certificate":"user","time":"2020-03-04T05:06:07Z","reason":"keyCompromise","source":"@source"})",
            nullptr, ""},
        revocation_case_t{"spv_revoked_by_the_root_crl", false,
                          [](const fs::path& d) {
                              // Serial 2 is the SPV's under the root, so the root itself has to
                              // sign this CRL.
                              return write_text(d, "root.crl",
                                                pki::make_crl_pem(env->root_certificate, *env->root_key,
                                                                  {{2, pki::utc(2021, 1, 1)}}));
                          },
                          false, 0, "INVALID", revoked_error_spv,
                          R"({"certificate":"spv","time":"2021-01-01T00:00:00Z","reason":null,"source":"@source"})",
                          nullptr, ""},
        revocation_case_t{"user_revoked_for_ever_by_thumbprint_given_in_the_environment", true,
                          [](const fs::path& d) { return user_listed(d, "# leaked"); }, true, 0, "INVALID",
                          revoked_error_user, R"({"certificate":"user","time":null,"reason":null,"source":"@source"})",
                          nullptr, ""},
        revocation_case_t{
            "spv_listed_by_thumbprint", false,
            [](const fs::path& d) { return write_text(d, "spv.txt", "# SPVs\n\n" + thumbprint(env->good.spv) + "\n"); },
            false, 0, "INVALID", revoked_error_spv, R"({"certificate":"spv","time":null)", nullptr, ""},
        revocation_case_t{"root_crl_with_a_bad_signature_stops_the_run", false,
                          [](const fs::path& d) {
                              // The CRL carries the root's name but is signed with a new key. The
                              // root is given at start-up, so the CRL can be checked at once, and
                              // the run stops before any file.
                              return write_text(d, "forged-root.crl",
                                                pki::make_crl_pem(env->root_certificate, pki::key_t::ec(),
                                                                  {{2, pki::utc(2021, 1, 1)}}));
                          },
                          false, 1, nullptr, "", nullptr, nullptr, "does not verify"},
        revocation_case_t{"another_spvs_crl_is_ignored", false,
                          [](const fs::path& d) { return spv_crl(d, env->unknown_packer, pki::utc(2020, 1, 1)); },
                          false, 0, "VALID", "", "null", nullptr, ""},
        revocation_case_t{"crl_in_the_spvs_name_with_another_key_is_ignored", false,
                          [](const fs::path& d) {
                              // The counterpart for an SPV: its certificate is met only inside a
                              // file, so a CRL that does not fit its key cannot stop the run at
                              // the start. It is passed over and the file stays VALID.
                              return write_text(
                                  d, "impostor.crl",
                                  pki::make_crl_pem(env->good.spv, pki::key_t::ec(), {{3, pki::utc(2020, 1, 1)}}));
                          },
                          false, 0, "VALID", "", "null", nullptr, ""},
        revocation_case_t{
            "revoked_after_a_valid_time_stamp_stays_valid", true,
            [](const fs::path& d) { return spv_crl(d, env->good, pki::utc(2099, 1, 1), 1); }, false, 0, "VALID", "",
            "null",
            R"({"certificate":"user","time":"2099-01-01T00:00:00Z","reason":"keyCompromise","source":"@source"})", ""},
        revocation_case_t{"revoked_after_a_time_stamp_by_thumbprint_time", true,
                          [](const fs::path& d) { return user_listed(d, "2099-06-01T12:00:00+02:00"); }, false, 0,
                          "VALID", "", "null", R"({"certificate":"user","time":"2099-06-01T10:00:00Z","reason":null)",
                          ""},
        revocation_case_t{"revoked_before_the_time_stamp", true,
                          [](const fs::path& d) { return spv_crl(d, env->good, pki::utc(2020, 1, 1)); }, false, 0,
                          "INVALID", revoked_error_user, R"({"certificate":"user","time":"2020-01-01T00:00:00Z")",
                          nullptr, ""},
        revocation_case_t{"revocation_time_without_a_time_stamp", false,
                          [](const fs::path& d) { return user_listed(d, "2099-01-01"); }, false, 0, "INVALID",
                          revoked_error_user, R"({"certificate":"user","time":"2099-01-01T00:00:00Z")", nullptr, ""},
        revocation_case_t{"malformed_thumbprint_line_is_named", false,
                          [](const fs::path& d) {
                              return write_text(d, "list.txt",
                                                "# revoked users\n\n" + thumbprint(env->good.user)
                                                    + "  # leaked\nnot-a-thumbprint\n");
                          },
                          false, 1, nullptr, "", nullptr, nullptr, "line 4: not a SHA-256 thumbprint"},
        revocation_case_t{"endless_line_is_refused_at_once", false,
                          [](const fs::path&) { return std::string("/dev/zero"); }, false, 1, nullptr, "", nullptr,
                          nullptr, "line 1: longer than 64 KiB"},
        revocation_case_t{"indirect_crl_is_refused", false,
                          [](const fs::path& d) {
                              // The entry names another certificate issuer than the one who signed
                              // the CRL, which is what makes a CRL indirect. It is refused
                              // although the signature is good.
                              return write_text(d, "indirect.crl",
                                                pki::make_crl_pem(env->good.spv, *env->good.spv_key,
                                                                  {{3, pki::utc(2020, 1, 1), 1, std::nullopt,
                                                                    pki::name_t().cn("Another CA")}}));
                          },
                          false, 1, nullptr, "", nullptr, nullptr, "is an indirect CRL"},
        revocation_case_t{"remove_from_crl_revokes_nothing", false,
                          [](const fs::path& d) { return spv_crl(d, env->good, pki::utc(2020, 1, 1), 8); }, false, 0,
                          "VALID", "", "null", nullptr, ""},
        // A listed root is revoked: what chains to it falls with it.
        revocation_case_t{
            "root_listed_by_thumbprint", true,
            [](const fs::path& d) { return write_text(d, "root.txt", thumbprint(env->root_certificate) + "\n"); },
            false, 0, "INVALID", "certificate revoked (certificate depth: 2)",
            R"({"certificate":"root","time":null,"reason":null,"source":"@source"})", nullptr, ""},
        // The time-stamping authority listed: its tokens date nothing, and
        // the taggant is INVALID with its signers valid.
        revocation_case_t{"tsa_listed_by_thumbprint", true,
                          [](const fs::path& d) { return write_text(d, "tsa.txt", thumbprint(*env->tsa) + "\n"); },
                          false, 0, "INVALID", "", "null", nullptr, ""},
        // Forgeries: one change that leaves the revocation's meaning alone.
        revocation_case_t{"listed_user_whose_signature_s_became_n_minus_s", false,
                          [](const fs::path& d) { return user_listed(d, "# leaked"); }, false, 0, "INVALID",
                          revoked_error_user, R"({"certificate":"user","time":null)", nullptr, "", good_mirrored},
        revocation_case_t{"spv_crl_with_its_name_as_printable_string_in_other_case", false,
                          [](const fs::path& d) {
                              // Differs from the SPV's name in case, in the number of blanks and
                              // in the string type, but is the same name by the rules for
                              // comparing X.509 names. The CRL is signed with the SPV's real key
                              // and therefore has to count.
                              const auto name = pki::name_t()
                                                    .add("O", "HALVANE", V_ASN1_PRINTABLESTRING)
                                                    .add("CN", "halvane   software", V_ASN1_PRINTABLESTRING);
                              return write_text(
                                  d, "renamed.crl",
                                  pki::make_crl_pem(name, *env->good.spv_key, {{3, pki::utc(2020, 2, 2)}}));
                          },
                          false, 0, "INVALID", revoked_error_user,
                          R"({"certificate":"user","time":"2020-02-02T00:00:00Z")", nullptr, ""},
        revocation_case_t{
            "invalidity_date_before_the_time_stamp", true,
            [](const fs::path& d) {
                // The entry was made in 2099, but says the key was no longer good from 2020 on.
                // The earlier date is the one that counts, as the JSON time shows, and it lies
                // before the time stamp.
                return write_text(d, "spv.crl",
                                  pki::make_crl_pem(env->good.spv, *env->good.spv_key,
                                                    {{3, pki::utc(2099, 1, 1), 1, pki::utc(2020, 5, 6, 7, 8, 9)}}));
            },
            false, 0, "INVALID", revoked_error_user,
            R"({"certificate":"user","time":"2020-05-06T07:08:09Z","reason":"keyCompromise")", nullptr, ""},
        revocation_case_t{"pem_crl_followed_by_a_thumbprint_line_is_refused", false,
                          [](const fs::path& d) {
                              // Serial 4 belongs to none of the test signers, so the CRL by itself
                              // revokes nothing here. The run has to stop because the thumbprint
                              // after it would otherwise be lost without a word.
                              return write_text(
                                  d, "mixed.pem",
                                  pki::make_crl_pem(env->good.spv, *env->good.spv_key, {{4, pki::utc(2020, 1, 1)}})
                                      + thumbprint(env->good.user) + "\n");
                          },
                          false, 1, nullptr, "", nullptr, nullptr, "a thumbprint in a file of CRLs"},
        // Legitimate: the same re-encoding of a certificate nobody revoked.
        revocation_case_t{
            "unlisted_user_whose_signature_s_became_n_minus_s", false,
            [](const fs::path& d) { return write_text(d, "others.txt", thumbprint(env->unknown_packer.user) + "\n"); },
            false, 0, "VALID", "", "null", nullptr, "", good_mirrored},
        revocation_case_t{"invalidity_date_after_the_time_stamp", true,
                          [](const fs::path& d) {
                              // Both dates lie after the time stamp, so the file stays VALID.
                              // "revoked_later" is expected to show the invalidity date, 2098, and
                              // not the 2099 of the entry.
                              return write_text(
                                  d, "spv.crl",
                                  pki::make_crl_pem(env->good.spv, *env->good.spv_key,
                                                    {{3, pki::utc(2099, 1, 1), 1, pki::utc(2098, 1, 1)}}));
                          },
                          false, 0, "VALID", "", "null", R"({"certificate":"user","time":"2098-01-01T00:00:00Z")", ""}),
    [](const ::testing::TestParamInfo<revocation_case_t>& test) { return std::string(test.param.name); });

// A CRL in the SPV's name that the SPV's key does not verify revokes nothing,
// and the run says so on standard error: once for the SPV, however many of
// its files the scan meets, the same at any number of jobs. Verdicts and
// the exit status stay as they are.
TEST_F(signed_file_t, crl_in_an_spvs_name_that_does_not_verify_is_named_once)
{
    // The files are signed in the test's directory and then moved, so that the scan meets only the
    // three images. The SPV in question signed a.exe and c.exe, with a file of another signer
    // between them.
    const fs::path folder = dir_ / "folder";
    fs::create_directories(folder);
    for (const auto& [name, signer] :
         {std::pair{"a.exe", &env->good}, std::pair{"b.exe", &env->unknown_packer}, std::pair{"c.exe", &env->good}})
        fs::rename(sign(name, pe32 + signer_args(*signer)), folder / name);
    const std::string impostor = write_text(
        dir_, "impostor.crl", pki::make_crl_pem(env->good.spv, pki::key_t::ec(), {{3, pki::utc(2020, 1, 1)}}));
    const auto& other = env->unknown_packer;
    // The other SPV's CRL verifies and lists serial 9, which no test signer uses. It must cause
    // neither a warning nor a revocation.
    const std::string genuine =
        write_text(dir_, "genuine.crl", pki::make_crl_pem(other.spv, *other.spv_key, {{9, pki::utc(2020, 1, 1)}}));

    std::optional<process_result_t> first;
    for (const char* jobs : {"1", "2"}) {
        const auto r = run({TAGGANT_EXE, "--anchor", env->root, "--anchor-tsa", env->tsa_root, "-i", folder.string(),
                            "-j", jobs, "--exit-code", "--revoked", impostor, "--revoked", genuine},
                           dir_);
        // With --exit-code, 0 says that all three files are valid, so the ignored CRL has not
        // changed a verdict.
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char* name : {"a.exe", "b.exe", "c.exe"})
            EXPECT_NE(r.out.find((folder / name).string() + "\" [Taggant VALID]"), std::string::npos) << r.out;
        const std::string start =
            "Warning: revocation list \"" + impostor + "\": its signature does not verify with the key of \"";
        const std::string end = "\"; it is ignored\n";
        // The beginning, the end and the count of one line feed together show that standard error
        // is exactly one warning. The issuer's name in the middle is checked only by a part of it,
        // so its exact format is left open.
        EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
        // Guards the substr below: with a shorter text the subtraction would wrap around and the
        // call would throw.
        ASSERT_GE(r.err.size(), start.size() + end.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - end.size()), end) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find("Halvane Software"), std::string::npos) << r.err;
        // The run with one job sets the pattern, and the run with two must give the same text on
        // both streams.
        if (first) {
            EXPECT_EQ(r.out, first->out) << "-j " << jobs;
            EXPECT_EQ(r.err, first->err) << "-j " << jobs;
        } else {
            first = r;
        }
    }
}

}  // namespace
