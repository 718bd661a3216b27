// The one table of reason ids: every code a verdict can give has an id, the
// ids are unique and well formed, and the JSON schema's enum and the reasons
// page in docs/ list exactly the table's rows.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/x509_vfy.h>

#include "core/analysis/analysis.hpp"
#include "core/analysis/error.hpp"
#include "core/analysis/reasons.hpp"
#include "core/crypto/openssl/errors.hpp"
#include "core/pe/error.hpp"
#include "core/taggant/error.hpp"
#include "taggant_fixture.hpp"

namespace {

using namespace core::analysis;
namespace ssl = core::crypto::openssl;

std::string read_text(const std::string& relative)
{
    std::ifstream in(std::string(TAGGANT_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The signer rules' category, as the analysis hands it out: no signers' root
// gives one of its codes. Taken from a verdict rather than named, so that
// the test holds wherever that layer keeps it.
const std::error_category& signer_rule_category()
{
    static const analysis_context_t context(trust_anchors_t{{}, taggant_test::test_roots().tsa}, {});
    static const file_report_t report = [] {
        const auto bytes = taggant_test::make_taggant_file().bytes;
        return analyze(context, bytes.data(), bytes.size());
    }();
    return report.taggant.validation_code.category();
}

TEST(ReasonTable, IdsAndCodesAreUniqueAndWellFormed)
{
    const std::regex form("[a-z0-9_]+(\\.[a-z0-9_]+)+");
    std::set<std::string> ids;
    std::set<std::pair<std::string, int>> codes;
    std::set<std::string> catch_alls;
    for (const reason_row_t& row : reason_table()) {
        SCOPED_TRACE(row.id);
        EXPECT_TRUE(std::regex_match(row.id, form));
        EXPECT_TRUE(ids.insert(row.id).second) << "id given twice";
        EXPECT_STRNE(row.meaning, "");
        if (row.any_value)
            EXPECT_TRUE(catch_alls.insert(row.category).second) << "two catch-alls in one category";
        else
            EXPECT_TRUE(codes.insert({row.category, row.value}).second) << "code given two ids";
    }
}

// Every code a category knows (its message is not the category's "unknown")
// has a row of its own: a code added to a layer without an id fails here.
TEST(ReasonTable, EveryCodeOfEveryCategoryHasItsOwnId)
{
    const struct {
        const std::error_category* category;
        const char* unknown;  // what message() says of a value it does not know
        int codes;            // how many codes it has
    } categories[] = {
        {&core::pe::pe_category(), "Unknown error", 19},
        {&core::taggant::taggant_category(), "Unknown error", 15},
        {&analysis_category(), "Unknown error", 7},
        {&signer_rule_category(), "unknown CMS error", 13},
        {&ssl::timestamp_category(), "unknown time-stamp error", 4},
    };
    for (const auto& c : categories) {
        SCOPED_TRACE(c.category->name());
        int known = 0;
        for (int value = 0; value < 256; ++value) {
            const std::error_code code(value, *c.category);
            if (value == 0 || c.category->message(value).rfind(c.unknown, 0) == 0) {
                EXPECT_EQ(reason_id(code), "") << value;
                continue;
            }
            ++known;
            EXPECT_NE(reason_id(code), "") << value;
        }
        EXPECT_EQ(known, c.codes);
    }
}

struct id_case_t {
    const char* name;
    std::error_code code;
    const char* id;
};

void PrintTo(const id_case_t& c, std::ostream* os) { *os << c.name; }

class ReasonIds : public ::testing::TestWithParam<id_case_t> {};

TEST_P(ReasonIds, CodeToId) { EXPECT_EQ(reason_id(GetParam().code), GetParam().id); }

std::error_code x509(int code, int depth) { return {(depth << 16) | code, ssl::x509_category()}; }

INSTANTIATE_TEST_SUITE_P(
    Codes, ReasonIds,
    ::testing::Values(
        id_case_t{"NoError", {}, ""}, id_case_t{"NoErrorOfACategory", {0, ssl::crypto_category()}, ""},
        id_case_t{"Pe", core::pe::make_error_code(core::pe::pe_errc::lfanew_misaligned), "pe.lfanew_misaligned"},
        id_case_t{"Taggant", make_error_code(core::taggant::taggant_errc::non_zero_padding),
                  "taggant.non_zero_padding"},
        id_case_t{"Analysis", make_error_code(analysis_errc::full_hash_mismatch), "full_hash.mismatch"},
        // The depth of a certificate in its chain does not change its id.
        id_case_t{"RevokedUser", x509(X509_V_ERR_CERT_REVOKED, 0), "signers.revoked"},
        id_case_t{"RevokedRoot", x509(X509_V_ERR_CERT_REVOKED, 2), "signers.revoked"},
        id_case_t{"NoLocalIssuer", x509(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 1), "signers.no_local_issuer"},
        id_case_t{"BadCertificateSignature", x509(X509_V_ERR_CERT_SIGNATURE_FAILURE, 0),
                  "signers.certificate_signature"},
        id_case_t{"WeakDigest", x509(X509_V_ERR_CA_MD_TOO_WEAK, 1), "signers.ca_digest_too_weak"},
        // A chain code without a row of its own, and any library queue error.
        id_case_t{"OtherChainCode", x509(X509_V_ERR_PATH_LOOP, 1), "signers.chain_not_valid"},
        id_case_t{"LibraryError", {0x06800097, ssl::crypto_category()}, "signers.crypto_error"},
        id_case_t{
            "LibrarySystemError", {static_cast<int>(0x80000002u), ssl::crypto_category()}, "signers.crypto_error"},
        id_case_t{"TsaRevoked", ssl::make_timestamp_error(ssl::timestamp_errc::certificate_revoked, 1),
                  "timestamp.tsa_revoked"},
        id_case_t{"GenTime", ssl::make_timestamp_error(ssl::timestamp_errc::gen_time_not_utc),
                  "timestamp.gen_time_not_utc"},
        // A category the table does not know has no id: nothing is guessed.
        id_case_t{"ForeignCategory", std::make_error_code(std::errc::io_error), ""}),
    [](const ::testing::TestParamInfo<id_case_t>& test) { return std::string(test.param.name); });

std::vector<std::string> table_ids()
{
    std::vector<std::string> ids;
    for (const reason_row_t& row : reason_table())
        ids.emplace_back(row.id);
    return ids;
}

// Both places that list the ids for people and for validators: in the
// table's order, which is the order they were released in.
TEST(ReasonTable, TheSchemaEnumIsTheTable)
{
    const nlohmann::json schema = nlohmann::json::parse(read_text("docs/taggant.schema.json"));
    EXPECT_EQ(schema.at("$defs").at("reason_id").at("enum").get<std::vector<std::string>>(), table_ids());
    for (const char* object : {"file", "taggant"})
        EXPECT_EQ(schema.at("$defs").at(object).at("properties").at("reason_id").at("$ref"), "#/$defs/reason_id");
}

TEST(ReasonTable, TheReasonsPageIsTheTable)
{
    std::istringstream page(read_text("docs/reasons.md"));
    const std::regex row_form(R"(\| `([^`]+)` \| `([^`]+)` \| (\*|[0-9]+) \| (.+) \|)");
    std::vector<std::string> expected, found;
    for (const reason_row_t& row : reason_table())
        expected.push_back(std::string(row.id) + " " + row.category + " "
                           + (row.any_value ? "*" : std::to_string(row.value)) + " " + row.meaning);
    std::string line;
    std::smatch match;
    while (std::getline(page, line))
        if (std::regex_match(line, match, row_form))
            found.push_back(match.str(1) + " " + match.str(2) + " " + match.str(3) + " " + match.str(4));
    EXPECT_EQ(found, expected);
}

}  // namespace
