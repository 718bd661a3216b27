// Where a run's roots come from (the files given, the anchor folders)
// and what a file's verdict is under them: bundles, repeated anchors, folder
// anchors beside the built-in roots, and files that must not pass for roots.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "core/analysis/analysis.hpp"
#include "core/crypto/openssl/trust_store.hpp"
#include "core/crypto/openssl/x509_store.hpp"
#include "taggant_fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pki/pki.hpp"

namespace {

namespace fs = boost::filesystem;
namespace tpki = test_support::pki;
using namespace core::analysis;
using paths_t = std::vector<fs::path>;

const tpki::certificate_t& other_root()
{
    static const tpki::key_t key = tpki::key_t::rsa(1024);
    static const tpki::certificate_t root =
        tpki::certificate_builder_t(key).subject(tpki::name_t().cn("Other Root")).ca(1).self_sign();
    return root;
}

std::string test_root_pem() { return tpki::taggant_pki_t::instance().root.pem(); }
std::string test_tsa_root_pem() { return tpki::taggant_pki_t::instance().tsa_root.pem(); }

verdict_t verdict_under(const analysis_options_t& options)
{
    const analysis_context_t context(options);
    const auto bytes = taggant_test::make_taggant_file().bytes;
    return analyze(context, bytes.data(), bytes.size()).verdict;
}

// The test files are signed under the test root. Whichever way it is given,
// it counts wherever it stands among the anchors; without it nothing does.
TEST(Anchors, EveryCertificateOfEveryFileIsARoot)
{
    const test_support::temp_directory_t dir("anchors-bundles");
    tpki::write_file(dir / "other.pem", other_root().pem());
    tpki::write_file(dir / "other.der", other_root().der());
    tpki::write_file(dir / "root.pem", test_root_pem());
    tpki::write_file(dir / "bundle.pem", "# two roots\n" + other_root().pem() + "\n" + test_root_pem());
    const struct {
        const char* name;
        paths_t signers;
        verdict_t verdict;
    } cases[] = {
        {"SecondOfABundle", {dir / "bundle.pem"}, verdict_t::valid},
        {"SecondOfRepeatedAnchors", {dir / "other.der", dir / "root.pem"}, verdict_t::valid},
        {"SameRootTwice", {dir / "root.pem", dir / "bundle.pem"}, verdict_t::valid},
        {"OtherRootAlone", {dir / "other.pem"}, verdict_t::invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        analysis_options_t options;
        options.signer_anchors = c.signers;
        options.tsa_anchors = {};
        EXPECT_EQ(verdict_under(options), c.verdict);
    }
}

// A file that is not wholly certificates is refused whole, naming the file:
// a bundle read in part would trust fewer roots than meant, without a word.
TEST(Anchors, FilesThatAreNotAllCertificatesAreErrors)
{
    const test_support::temp_directory_t dir("anchors-bad");
    const std::string root = test_root_pem();
    // A character no base64 has, in the middle of the second block.
    std::string broken_block = other_root().pem();
    broken_block[broken_block.find('\n', broken_block.size() / 2) - 1] = '!';
    const struct {
        const char* name;
        std::string contents;
        std::string message;
    } cases[] = {
        {"Empty", "", " is not an X.509 certificate (PEM or DER)"},
        {"Text", "no certificate here\n", " is not an X.509 certificate (PEM or DER)"},
        {"BrokenSecondBlock", root + broken_block, " holds a PEM block that does not decode"},
        {"KeyBlock", root + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
         " holds a PEM block that is not an X.509 certificate"},
        {"CertificateBlockOfGarbage", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + root,
         " holds a PEM block that is not an X.509 certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / (std::string(c.name) + ".pem");
        tpki::write_file(file, c.contents);
        for (const bool signers : {true, false}) {
            analysis_options_t options;
            (signers ? options.signer_anchors : options.tsa_anchors) = {file};
            try {
                read_trust_anchors(options);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "Trust anchor \"" + file.string() + "\"" + c.message);
            }
        }
    }
}

// The anchor folders: the anchor names in byte order, other names ignored,
// a missing folder empty; the files given for a role take the place of that
// role's folder.
TEST(Anchors, SystemFoldersAndWhatWinsOverThem)
{
    const test_support::temp_directory_t dir("anchors-system");
    const fs::path signers = dir / "signers";
    fs::create_directories(signers);
    tpki::write_file(signers / "b.crt", test_root_pem());
    tpki::write_file(signers / "a.pem", other_root().pem());
    tpki::write_file(signers / "C.der", other_root().der());
    tpki::write_file(signers / "notes.txt", std::string("not a certificate\n"));
    tpki::write_file(signers / "pem", std::string("not a certificate\n"));
    const analysis_options_t from_folder = resolve_anchor_options({}, {}, dir.path());
    EXPECT_EQ(from_folder.added_signer_anchors, (paths_t{signers / "C.der", signers / "a.pem", signers / "b.crt"}));
    EXPECT_TRUE(from_folder.signer_anchors.empty());
    EXPECT_TRUE(from_folder.tsa_anchors.empty());
    EXPECT_TRUE(from_folder.added_tsa_anchors.empty());  // no tsa folder
    EXPECT_EQ(verdict_under(from_folder), verdict_t::valid);
    // Beside the built-in roots, not in their place.
    EXPECT_EQ(read_trust_anchors(from_folder).signer_roots.size(),
              core::crypto::openssl::builtin_signer_roots().size() + 2);

    tpki::write_file(dir / "other.pem", other_root().pem());
    const analysis_options_t option_wins = resolve_anchor_options({dir / "other.pem"}, {}, dir.path());
    EXPECT_EQ(option_wins.signer_anchors, paths_t{dir / "other.pem"});
    EXPECT_TRUE(option_wins.added_signer_anchors.empty());
    EXPECT_EQ(verdict_under(option_wins), verdict_t::invalid);
    fs::remove_all(signers);
    EXPECT_TRUE(resolve_anchor_options({}, {}, dir.path()).added_signer_anchors.empty());
    fs::create_directories(signers);
    EXPECT_TRUE(resolve_anchor_options({}, {}, dir.path()).added_signer_anchors.empty());
}

// Files that must not pass for a signers' root: a root in the time-stamping
// folder only, and a link with an anchor's name to something else.
TEST(Anchors, ForgeriesInTheSystemFolders)
{
    const test_support::temp_directory_t dir("anchors-forgeries");
    fs::create_directories(dir / "signers");
    fs::create_directories(dir / "tsa");
    tpki::write_file(dir / "tsa" / "root.pem", test_root_pem() + test_tsa_root_pem());
    EXPECT_NE(verdict_under(resolve_anchor_options({}, {}, dir.path())), verdict_t::valid);

    tpki::write_file(dir / "notes.txt", std::string("not a certificate\n"));
    fs::create_symlink(dir / "notes.txt", dir / "signers" / "root.pem");
    try {
        read_trust_anchors(resolve_anchor_options({}, {}, dir.path()));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Trust anchor \"" + (dir / "signers" / "root.pem").string()
                                             + "\" is not an X.509 certificate (PEM or DER)");
    }
}

// A folder entry is read only when it is a regular file: a FIFO named like
// an anchor would block every program, context and analyzer for ever, a
// device would feed anything. Each is an error naming it, at once, also
// behind a link, and the other entries still read as before.
TEST(Anchors, AFolderEntryMustBeARegularFile)
{
    const test_support::temp_directory_t dir("anchors-special");
    const fs::path signers = dir / "signers";
    fs::create_directories(signers);
    tpki::write_file(signers / "a.pem", test_root_pem());
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"zz.pem", [&](const fs::path& entry) { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); }},
        {"fifo-link.crt", [&](const fs::path& entry) { fs::create_symlink(dir / "fifo", entry); }},
        {"null.der", [&](const fs::path& entry) { fs::create_symlink("/dev/null", entry); }},
        {"folder.pem", [&](const fs::path& entry) { fs::create_directory(entry); }},
    };
    for (const auto& c : cases) {
        const fs::path entry = signers / c.name;
        c.make(entry);
        const auto started = std::chrono::steady_clock::now();
        try {
            read_trust_anchors(resolve_anchor_options({}, {}, dir.path()));
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("\"" + entry.string() + "\""), std::string::npos) << message;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
        fs::remove(entry);
    }
    // The legitimate folder: a plain file, and a link to one.
    fs::create_symlink(signers / "a.pem", signers / "b.pem");
    EXPECT_EQ(verdict_under(resolve_anchor_options({}, {}, dir.path())), verdict_t::valid);

    // A pipe named explicitly is read, as --anchor <(...) gives one.
    std::thread writer([&] { tpki::write_file(dir / "fifo", test_root_pem()); });
    EXPECT_EQ(read_trust_anchors(resolve_anchor_options({dir / "fifo"}, {}, dir.path())).signer_roots.size(), 1u);
    writer.join();
}

// With no signers' root at all, the check says so instead of the library's
// "unable to get local issuer certificate", which reads as the file's fault.
TEST(Anchors, NoSignersRootIsNamedAsTheReason)
{
    if (core::crypto::openssl::has_builtin_signer_root())
        GTEST_SKIP() << "the build embeds a signers' root";
    const analysis_context_t context(trust_anchors_t{{}, taggant_test::test_roots().tsa}, {});
    const auto bytes = taggant_test::make_taggant_file().bytes;
    const file_report_t report = analyze(context, bytes.data(), bytes.size());
    EXPECT_EQ(report.verdict, verdict_t::invalid);
    EXPECT_EQ(report.taggant.validation_error, "no trusted signers' root is configured (see taggant(1), ANCHORS)");
    EXPECT_EQ(report.taggant.reason,
              "signers not valid: no trusted signers' root is configured (see taggant(1), ANCHORS)");
}

}  // namespace
