// The C library as an engine uses it: verdicts, reasons and JSON lines that
// match the program's, contexts of different trust side by side, one
// context on many threads, and the status and message of each failure.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "core/analysis/analysis.hpp"
#include "report/json.hpp"
#include "taggant/taggant.h"
#include "taggant_fixture.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pe/pe_builder.hpp"
#include "tests/support/pki/pki.hpp"

namespace {

namespace fs = boost::filesystem;
namespace tpki = test_support::pki;
using taggant_test::bytes_t;

// Frees each object when the test ends, however it ends.
struct context_t {
    taggant_context_t* p = nullptr;
    ~context_t() { taggant_context_free(p); }
};
struct result_t {
    taggant_result_t* p = nullptr;
    ~result_t() { taggant_result_free(p); }
};
struct error_t {
    taggant_error_t* p = nullptr;
    ~error_t() { taggant_error_free(p); }
};

// Files shared by the fixture's tests: written once for the suite and only read afterwards, so the
// tests can run in any order. The names missing.exe and no-such-folder are left uncreated, because
// tests need paths that do not exist.
class CApi : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new test_support::temp_directory_t("capi");
        // Must put root.pem and tsa-root.pem in the folder: no other step writes them, and both
        // make_context() and expected_json() name them.
        tpki::taggant_pki_t::instance().write_anchors(dir_->path());
        tpki::write_file(path("valid.exe"), taggant_test::make_taggant_file().bytes);
        bytes_t changed = taggant_test::make_taggant_file().bytes;
        // XOR with 0xFF flips all eight bits, so the byte differs whatever it held: 0x21 becomes
        // 0xDE. Offset 0x40 is the first byte after the 64-byte DOS header, so the header's own
        // fields stay intact and the file is still read as a PE.
        changed[0x40] ^= 0xFF;  // inside the DOS stub: the full-file hash no longer holds
        tpki::write_file(path("changed.exe"), changed);
        tpki::write_file(path("plain.exe"), test_support::pe::pe_builder_t().build().bytes);
        tpki::write_file(path("notes.txt"), std::string("not a PE image\n"));
        // One line with the SHA-256 of the user certificate's DER bytes in hex. A context given
        // this file finds valid.exe revoked; one made without it still finds it valid.
        tpki::write_file(path("revoked.txt"),
                         test_support::hex(tpki::sha256(tpki::taggant_pki_t::instance().user.der())) + "\n");
        tpki::write_file(path("garbage.pem"), std::string("not a certificate\n"));
    }
    static void TearDownTestSuite() { delete dir_; }
    static std::string path(const char* name) { return (dir_->path() / name).string(); }

    // The test PKI's roots, with the revocation file or without.
    static taggant_context_t* make_context(bool revoking)
    {
        // Named strings, since the lists below hold only their character pointers, which must stay
        // good until taggant_context_new() returns.
        const std::string signers = path("root.pem"), tsa = path("tsa-root.pem"), revoked = path("revoked.txt");
        const char* signer_list[] = {signers.c_str()};
        const char* tsa_list[] = {tsa.c_str()};
        const char* revocation_list[] = {revoked.c_str()};
        taggant_context_t* context = nullptr;
        // A fatal ASSERT cannot be used in a function that returns a value, so a failure is only
        // recorded here and the test goes on. Without revocation the list is null and its count 0;
        // a null list with a count above 0 is refused as an invalid argument.
        EXPECT_EQ(taggant_context_new(signer_list, 1, tsa_list, 1, revoking ? revocation_list : nullptr,
                                      revoking ? 1 : 0, &context, nullptr),
                  TAGGANT_OK);
        return context;
    }

    // The program's JSON line for the file under the same trust.
    static std::string expected_json(const std::string& file, bool revoking)
    {
        // Goes to the C++ analysis and report code directly, past the C functions under test, so
        // that an error in the C layer shows as a difference between two lines.
        core::analysis::analysis_options_t options;
        options.signer_anchors = {path("root.pem")};
        options.tsa_anchors = {path("tsa-root.pem")};
        if (revoking)
            options.revocation_files.push_back(path("revoked.txt"));
        const core::analysis::analysis_context_t context(options);
        // The file string is both the path to read and the name in the line, so the C call must
        // get the same spelling.
        return report::json_line(report::to_json(core::analysis::analyze(context, fs::path(file)), file));
    }

    static test_support::temp_directory_t* dir_;
};
test_support::temp_directory_t* CApi::dir_ = nullptr;

// Each file goes through the C API by path and by buffer, and both results must match the table
// and the JSON line.
TEST_F(CApi, VerdictsReasonsAndJsonLinesAsTheProgramsOnPathsAndBuffers)
{
    const struct {
        const char* file;
        bool revoking;
        taggant_verdict_t verdict;
        const char* category;  // of the reason; "" for none
        const char* id;        // the reason's id; "" for none
    } cases[] = {
        {"valid.exe", false, TAGGANT_VALID, "", ""},
        {"changed.exe", false, TAGGANT_INVALID, "core::analysis", "full_hash.mismatch"},
        {"plain.exe", false, TAGGANT_NO_TAGGANT, "core::taggant", "taggant.no_stub"},
        {"notes.txt", false, TAGGANT_INVALID_PE, "core::pe", "pe.bad_dos_magic"},
        // The category stays the verdict's own; the id is the signer
        // check's, finer.
        {"valid.exe", true, TAGGANT_INVALID, "core::analysis", "signers.revoked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.revoking ? " revoking" : ""));
        const context_t context{make_context(c.revoking)};
        // make_context() returns after a failed creation too, so the calls below need this check.
        ASSERT_TRUE(context.p);
        const std::string file = path(c.file);
        const std::string expected = expected_json(file, c.revoking);

        result_t by_path;
        // TAGGANT_OK says that the analysis ran, not that the file is good: changed.exe and
        // notes.txt return it too, and the verdict tells them apart.
        ASSERT_EQ(taggant_analyze_path(context.p, file.c_str(), &by_path.p, nullptr), TAGGANT_OK);
        EXPECT_EQ(taggant_result_verdict(by_path.p), c.verdict);
        EXPECT_STREQ(taggant_result_reason_category(by_path.p), c.category);
        // Comparing two truth values checks both directions: a valid file must have no reason
        // text, and every other verdict must have some.
        EXPECT_EQ(std::string(taggant_result_reason(by_path.p)).empty(), c.verdict == TAGGANT_VALID);
        EXPECT_EQ(taggant_result_reason_value(by_path.p) == 0, c.verdict == TAGGANT_VALID);
        EXPECT_STREQ(taggant_result_reason_id(by_path.p), c.id);
        EXPECT_EQ(taggant_result_json(by_path.p), expected);

        // The same bytes from memory, under the same name: the same line.
        const std::string bytes = test_support::read_file(file);
        result_t by_buffer;
        ASSERT_EQ(taggant_analyze_buffer(context.p, bytes.data(), bytes.size(), file.c_str(), &by_buffer.p, nullptr),
                  TAGGANT_OK);
        EXPECT_EQ(taggant_result_verdict(by_buffer.p), c.verdict);
        EXPECT_STREQ(taggant_result_reason(by_buffer.p), taggant_result_reason(by_path.p));
        EXPECT_EQ(taggant_result_reason_value(by_buffer.p), taggant_result_reason_value(by_path.p));
        EXPECT_STREQ(taggant_result_reason_id(by_buffer.p), c.id);
        EXPECT_EQ(taggant_result_json(by_buffer.p), expected);
    }
}

// The built-in roots did not issue the test PKI: the same file is valid
// under one context and not under the other, both alive at once.
TEST_F(CApi, TwoContextsOfDifferentRootsSideBySide)
{
    // Points the system anchor folder at a path that does not exist, so that roots installed on
    // the machine cannot change the outcome. It has to come before the contexts, as the folder is
    // read while a context is made.
    const test_support::environment_t no_system_anchors("TAGGANT_ANCHOR_DIR", path("no-such-folder").c_str());
    const context_t test_roots{make_context(false)};
    context_t built_in;
    ASSERT_EQ(taggant_context_new(nullptr, 0, nullptr, 0, nullptr, 0, &built_in.p, nullptr), TAGGANT_OK);
    const std::string file = path("valid.exe");
    result_t trusted, untrusted;
    ASSERT_EQ(taggant_analyze_path(test_roots.p, file.c_str(), &trusted.p, nullptr), TAGGANT_OK);
    ASSERT_EQ(taggant_analyze_path(built_in.p, file.c_str(), &untrusted.p, nullptr), TAGGANT_OK);
    EXPECT_EQ(taggant_result_verdict(trusted.p), TAGGANT_VALID);
    // Invalid rather than without taggant: the taggant is found, but its signer leads to no root
    // this context trusts.
    EXPECT_EQ(taggant_result_verdict(untrusted.p), TAGGANT_INVALID);
}

// No anchor list: the built-in roots and the system anchor folders, whatever
// TAGGANT_ANCHOR and TAGGANT_ANCHOR_TSA say; a file in a folder that is no
// certificate fails the context, naming it.
TEST_F(CApi, NullAnchorListsReadTheSystemFoldersNotTheVariables)
{
    const struct {
        const char* name;
        const char* signer_file;  // copied into signers/ as root.pem; null: none
        const char* tsa_file;     // copied into tsa/ as root.pem; null: none
        bool variables;           // TAGGANT_ANCHOR(_TSA) name the test roots
        taggant_status_t status;
        // Not looked at when status is a failure, since there is then no context to analyse with.
        taggant_verdict_t verdict;
    } cases[] = {
        {"TestRootsInTheFolders", "root.pem", "tsa-root.pem", false, TAGGANT_OK, TAGGANT_VALID},
        {"EmptyFolders", nullptr, nullptr, false, TAGGANT_OK, TAGGANT_INVALID},
        {"VariablesPlayNoPart", nullptr, nullptr, true, TAGGANT_OK, TAGGANT_INVALID},
        {"SignersRootInTheTsaFolderOnly", nullptr, "root.pem", false, TAGGANT_OK, TAGGANT_INVALID},
        {"NoCertificateInTheFolder", "garbage.pem", nullptr, false, TAGGANT_ANCHOR, TAGGANT_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test_support::temp_directory_t folder("capi-system-anchors");
        fs::create_directories(folder / "signers");
        fs::create_directories(folder / "tsa");
        // The copy takes the name root.pem whatever its source, so garbage.pem becomes
        // signers/root.pem, the path that the error message must name.
        if (c.signer_file)
            fs::copy_file(path(c.signer_file), folder / "signers" / "root.pem");
        if (c.tsa_file)
            fs::copy_file(path(c.tsa_file), folder / "tsa" / "root.pem");
        const test_support::environment_t system("TAGGANT_ANCHOR_DIR", folder.path().c_str());
        // In VariablesPlayNoPart these name the very roots that would make valid.exe valid, so an
        // invalid verdict shows that they were not used.
        const test_support::environment_t signer("TAGGANT_ANCHOR", c.variables ? path("root.pem").c_str() : nullptr);
        const test_support::environment_t tsa("TAGGANT_ANCHOR_TSA",
                                              c.variables ? path("tsa-root.pem").c_str() : nullptr);
        context_t context;
        error_t error;
        ASSERT_EQ(taggant_context_new(nullptr, 0, nullptr, 0, nullptr, 0, &context.p, &error.p), c.status);
        if (c.status != TAGGANT_OK) {
            ASSERT_TRUE(error.p);
            EXPECT_NE(std::string(taggant_error_message(error.p)).find((folder / "signers" / "root.pem").string()),
                      std::string::npos)
                << taggant_error_message(error.p);
            continue;
        }
        result_t result;
        ASSERT_EQ(taggant_analyze_path(context.p, path("valid.exe").c_str(), &result.p, nullptr), TAGGANT_OK);
        // SignersRootInTheTsaFolderOnly expects invalid: a root in tsa/ must not vouch for a
        // signer.
        EXPECT_EQ(taggant_result_verdict(result.p), c.verdict);
    }
}

TEST_F(CApi, OneContextOnManyThreads)
{
    const context_t context{make_context(false)};
    const char* files[] = {"valid.exe", "changed.exe", "plain.exe", "notes.txt"};
    std::vector<std::string> expected;
    for (const char* f : files)
        expected.push_back(expected_json(path(f), false));
    constexpr int threads = 8, rounds = 10;
    // One counter for each thread: a thread writes its own element alone, and the vector is never
    // resized, so the counting needs no lock.
    std::vector<int> mismatches(threads, 0);
    std::vector<std::thread> pool;
    // t is captured by value because the loop changes it while threads run; the rest is captured
    // by reference and must outlive them, which the joins below ensure.
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // Shifts each thread's starting file so that different files can be analysed at
                // the same time: thread 3 in round 2 takes (3 + 2) % 4 = 1, changed.exe.
                const std::size_t k = static_cast<std::size_t>(t + i) % expected.size();
                taggant_result_t* result = nullptr;
                if (taggant_analyze_path(context.p, path(files[k]).c_str(), &result, nullptr) != TAGGANT_OK
                    || taggant_result_json(result) != expected[k])
                    ++mismatches[static_cast<std::size_t>(t)];
                taggant_result_free(result);
            }
        });
    for (auto& thread : pool)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(threads, 0));
}

// Covers failures in making a context, analysing a path and analysing a buffer. The two tables
// also check that no object is handed out and that the error object repeats the returned status.
TEST_F(CApi, FailuresGiveTheirStatusAndAMessageNamingTheFile)
{
    const std::string garbage = path("garbage.pem"), missing = path("missing.exe");
    const char* garbage_list[] = {garbage.c_str()};
    const char* missing_list[] = {missing.c_str()};
    const struct {
        const char* name;
        const char* const* signers;
        size_t signer_count;
        const char* const* tsa;
        size_t tsa_count;
        const char* const* revocations;
        size_t revocation_count;
        taggant_status_t status;
        std::string message_has;
    } cases[] = {
        {"BadSignerAnchor", garbage_list, 1, nullptr, 0, nullptr, 0, TAGGANT_ANCHOR, garbage},
        {"MissingTsaAnchor", nullptr, 0, missing_list, 1, nullptr, 0, TAGGANT_ANCHOR, missing},
        {"BadRevocationFile", nullptr, 0, nullptr, 0, garbage_list, 1, TAGGANT_REVOCATION, garbage},
        {"NullListWithACount", nullptr, 2, nullptr, 0, nullptr, 0, TAGGANT_INVALID_ARGUMENT, "NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives context a non-null start, since starting from null would hide a call that leaves
        // the pointer untouched on failure. It is no real context, so it stays in a plain pointer
        // and not in a context_t, which would free it.
        static char sentinel;
        taggant_context_t* context = reinterpret_cast<taggant_context_t*>(&sentinel);  // must be reset
        error_t error;
        EXPECT_EQ(taggant_context_new(c.signers, c.signer_count, c.tsa, c.tsa_count, c.revocations, c.revocation_count,
                                      &context, &error.p),
                  c.status);
        EXPECT_EQ(context, nullptr);
        ASSERT_TRUE(error.p);
        EXPECT_EQ(taggant_error_status(error.p), c.status);
        EXPECT_NE(std::string(taggant_error_message(error.p)).find(c.message_has), std::string::npos)
            << taggant_error_message(error.p);
    }

    const context_t context{make_context(false)};
    const std::string folder = dir_->path().string();
    const struct {
        const char* name;
        const taggant_context_t* context;
        const char* path;
        taggant_status_t status;
        std::string message;  // the whole message, when checked
    } analyses[] = {
        {"MissingFile", context.p, missing.c_str(), TAGGANT_IO, ""},
        // Said as the program says it of a directory read as one file, not
        // as the EPERM of a size query ("file_size: Operation not permitted").
        {"Directory", context.p, folder.c_str(), TAGGANT_IO,
         "boost::filesystem::file_size: Is a directory: \"" + folder + "\""},
        {"NullContext", nullptr, missing.c_str(), TAGGANT_INVALID_ARGUMENT, ""},
        {"NullPath", context.p, nullptr, TAGGANT_INVALID_ARGUMENT, ""},
    };
    for (const auto& c : analyses) {
        SCOPED_TRACE(c.name);
        result_t result;
        error_t error;
        EXPECT_EQ(taggant_analyze_path(c.context, c.path, &result.p, &error.p), c.status);
        EXPECT_EQ(result.p, nullptr);
        ASSERT_TRUE(error.p);
        EXPECT_EQ(taggant_error_status(error.p), c.status);
        // Three degrees of check: Directory compares the whole text, MissingFile looks for its
        // path, and the two null arguments are held to their status alone.
        if (!c.message.empty()) {
            EXPECT_EQ(taggant_error_message(error.p), c.message);
        } else if (c.status == TAGGANT_IO) {
            EXPECT_NE(std::string(taggant_error_message(error.p)).find(missing), std::string::npos);
        }
    }
    // One holder is enough for the four calls below: three must fail, and only the last hands out
    // an object to free.
    result_t result;
    EXPECT_EQ(taggant_analyze_buffer(context.p, nullptr, 4, "x", &result.p, nullptr), TAGGANT_INVALID_ARGUMENT);
    EXPECT_EQ(taggant_analyze_buffer(context.p, "MZ", 2, nullptr, &result.p, nullptr), TAGGANT_INVALID_ARGUMENT);
    // The error object is optional, and success hands none back.
    EXPECT_EQ(taggant_analyze_path(context.p, missing.c_str(), &result.p, nullptr), TAGGANT_IO);
    error_t none;
    // plain.exe has no taggant, yet the call succeeds: a verdict is a result, not an error, so
    // none stays null.
    EXPECT_EQ(taggant_analyze_path(context.p, path("plain.exe").c_str(), &result.p, &none.p), TAGGANT_OK);
    EXPECT_EQ(none.p, nullptr);
}

// A plain TEST, since the version needs none of the fixture's files.
TEST(CApiVersion, IsTheProjectsVersion) { EXPECT_STREQ(taggant_version(), TAGGANT_PROJECT_VERSION); }

}  // namespace
