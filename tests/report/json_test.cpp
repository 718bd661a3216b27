// SPDX-License-Identifier: Apache-2.0
// The JSON Lines mapping: every key from the record, null for what the
// record does not know, lossless paths, ISO 8601 times.

#include <functional>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include "core/analysis/error.hpp"
#include "core/crypto/openssl/errors.hpp"
#include "core/pe/error.hpp"
#include "core/taggant/error.hpp"
#include "report/json.hpp"
#include "tests/report/fixtures.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace ssl = core::crypto::openssl;

// One input for report::iso8601_utc beside its result; std::nullopt means that the input must be
// refused, not converted in part.
struct time_case {
    std::string text;
    std::optional<std::string> expected;
};

TEST(json_lines, TimesAsTheCryptoLibraryPrintsThemBecomeIso8601Utc)
{
    // The day takes two columns, so "Jan 1" with a single space is refused while 2 January passes
    // with two. A year may be shorter than four digits, as 950 becomes 0950, but not longer. Dates
    // follow the calendar: 29 February passes for 2024 and fails for 2023. A fraction needs a
    // digit after its point, so "12:00:00." fails while "03:04:05.5" keeps its ".5".
    const time_case cases[] = {
        {"Dec 15 13:21:10 2026 GMT", "2026-12-15T13:21:10Z"},
        {"Jan  2 03:04:05 2024 GMT", "2024-01-02T03:04:05Z"},      // day padded with a space
        {"Jan  2 03:04:05.5 2020 GMT", "2020-01-02T03:04:05.5Z"},  // GeneralizedTime fraction kept
        {"Feb 29 00:00:00 2024 GMT", "2024-02-29T00:00:00Z"},
        {"Jun  1 00:00:00 950 GMT", "0950-06-01T00:00:00Z"},  // year printed unpadded
        {"Dec 31 23:59:59 9999 GMT", "9999-12-31T23:59:59Z"},
        // Nothing that is not a UTC time in exactly that form.
        {"Jan  2 03:04:05 2024", std::nullopt},  // no zone: local time, unknown
        {"Bad time value", std::nullopt},
        {"", std::nullopt},
        {"Feb 29 00:00:00 2023 GMT", std::nullopt},
        {"Apr 31 00:00:00 2023 GMT", std::nullopt},
        {"Jan 10 24:00:00 2023 GMT", std::nullopt},
        {"Jan 10 12:00:00. 2023 GMT", std::nullopt},
        {"Jan 10 12:00:00 2023 GMT ", std::nullopt},
        {"Jan 10 12:00:00 20230 GMT", std::nullopt},
        {"Jnu 10 12:00:00 2023 GMT", std::nullopt},
        {"Jan 1 12:00:00 2023 GMT", std::nullopt},
        {"Jan", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(report::iso8601_utc(c.text), c.expected) << '"' << c.text << '"';
}

TEST(json_lines, FullEntryGivesEveryKeyWithTheRecordsValues)
{
    // details_gathered has to be set on top of the fixture, because the packer, spv and user keys
    // are null without it, as the null cases below show.
    auto entry = console_test::make_full_entry();
    entry.taggant.details_gathered = true;
    // Past 32 bits, so that no narrower integer passes on the way.
    entry.size = 5000000000;
    entry.sha256 = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
    // The two hash ranges leave out the four bytes 152 to 155, and the second ends at 156 +
    // 4999999844 = 5000000000, where the container begins. No ranges are assigned for the hash
    // map, so the expected text has null there.
    core::analysis::taggant_location_t location;
    location.stub_offset = 0x400;
    location.container_offset = 5000000000;
    location.container_length = 0x2000;
    location.in_overlay = true;
    location.cms_offset = 5000000014;
    location.cms_length = 1530;
    location.full_file_hash_ranges = std::vector<core::analysis::byte_range_t>{{0, 152}, {156, 4999999844}};
    entry.taggant.location = location;
    // Several values change their form on the way: 0x400 is written as 1024, the version numbers
    // 3, 14 and 159 are joined into one string, and in_overlay becomes the word "overlay". Whole
    // objects are compared, so a surplus key fails just as a missing one does.
    const json expected = json::parse(R"({
        "path": "dir/a b.exe", "verdict": "invalid", "size": 5000000000,
        "sha256": "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", "valid_pe": true,
        "taggant": {
            "valid": false, "full_hash_valid": true, "signers_valid": false,
            "validation_error": "unable to get local issuer certificate",
            "timestamp": {"valid": true, "time": "2020-01-02T03:04:05.5Z"},
            "hash_map": {"valid": false},
            "packer": {"id": 1234567, "name": "Packer & Co", "version": "3.14.159", "reserved": 255},
            "spv": {"subject": "commonName=SPV", "issuer": "commonName=Root", "serial_number": "-00FF",
                    "thumbprint_sha256": "0102", "not_before": "2012-09-20T00:00:00Z",
                    "not_after": "2032-09-20T00:00:00Z", "expired": true},
            "user": {"subject": "commonName=User", "issuer": "commonName=Root", "serial_number": "-00FF",
                     "thumbprint_sha256": "0102", "not_before": "2012-09-20T00:00:00Z",
                     "not_after": "2032-09-20T00:00:00Z", "expired": false},
            "location": {"stub_offset": 1024,
                         "container": {"offset": 5000000000, "length": 8192, "placement": "overlay"},
                         "cms": {"offset": 5000000014, "length": 1530},
                         "full_file_hash_ranges": [{"offset": 0, "length": 152},
                                                   {"offset": 156, "length": 4999999844}],
                         "hash_map_ranges": null}}})");
    const json actual = report::to_json(entry, "dir/a b.exe");
    EXPECT_EQ(actual, expected) << actual.dump(2);
    // Keys in the order they are listed, path first.
    EXPECT_EQ(
        actual.dump().rfind("{\"path\":\"dir/a b.exe\",\"verdict\":\"invalid\",\"size\":5000000000,\"sha256\":", 0), 0u)
        << actual.dump();
    // Not asked for: no key at all.
    entry.sha256.reset();
    EXPECT_FALSE(report::to_json(entry, "dir/a b.exe").contains("sha256"));
}

// The verdict word is the console's verdict line, also for records that
// contradict themselves: the PE check comes first, then the taggant.
TEST(json_lines, VerdictIsTheConsoleVerdict)
{
    struct row_t {
        const char* name;
        bool valid_pe;
        bool has_taggant;
        bool taggant_valid;
        const char* expected;
    };
    // The last two rows fix the order of the checks: {false, true, true} gives invalid_pe although
    // the taggant counts as valid, and {true, false, true} gives no_taggant. The taggant's own
    // result matters only once the other two flags are true.
    const row_t rows[] = {
        {"valid", true, true, true, "valid"},
        {"invalid", true, true, false, "invalid"},
        {"no taggant", true, false, false, "no_taggant"},
        {"invalid PE", false, false, false, "invalid_pe"},
        {"taggant without PE", false, true, true, "invalid_pe"},
        {"valid result without taggant", true, false, true, "no_taggant"},
    };
    for (const auto& row : rows) {
        core::analysis::file_report_t entry;
        entry.valid_pe = row.valid_pe;
        entry.has_taggant = row.has_taggant;
        entry.taggant.valid = row.taggant_valid;
        EXPECT_EQ(report::to_json(entry, "f").at("verdict"), row.expected) << row.name;
    }
}

struct null_case {
    const char* name;
    std::function<void(core::analysis::file_report_t&)> edit;
    const char* pointer;  // JSON pointer to the value that must be null
};

TEST(json_lines, WhatTheRecordDoesNotKnowIsNull)
{
    // Null must stand at the level of the missing part and no higher: an unreadable time leaves
    // the timestamp object in place with a null time, whereas a record without a time stamp has
    // null for the whole object. The rows for packer, SPV and User share one edit, because a
    // single flag governs the three keys.
    const null_case cases[] = {
        {"not a PE", [](core::analysis::file_report_t& e) { e = {}; }, "/taggant"},
        {"no taggant", [](core::analysis::file_report_t& e) { e.has_taggant = false; }, "/taggant"},
        // The report writes no taggant for such a record either.
        {"taggant without PE", [](core::analysis::file_report_t& e) { e.valid_pe = false; }, "/taggant"},
        {"no validation error", [](core::analysis::file_report_t& e) { e.taggant.validation_error.clear(); },
         "/taggant/validation_error"},
        {"no time stamp", [](core::analysis::file_report_t& e) { e.taggant.has_timestamp = false; },
         "/taggant/timestamp"},
        {"unreadable time", [](core::analysis::file_report_t& e) { e.taggant.timestamp = "Bad time value"; },
         "/taggant/timestamp/time"},
        {"no hash map", [](core::analysis::file_report_t& e) { e.taggant.has_hash_map = false; }, "/taggant/hash_map"},
        {"packer not gathered", [](core::analysis::file_report_t& e) { e.taggant.details_gathered = false; },
         "/taggant/packer"},
        {"SPV not gathered", [](core::analysis::file_report_t& e) { e.taggant.details_gathered = false; },
         "/taggant/spv"},
        {"User not gathered", [](core::analysis::file_report_t& e) { e.taggant.details_gathered = false; },
         "/taggant/user"},
        {"certificate time unreadable",
         [](core::analysis::file_report_t& e) { e.taggant.user.valid_to = "Bad time value"; },
         "/taggant/user/not_after"},
    };
    for (const auto& c : cases) {
        auto entry = console_test::make_full_entry();
        // Must come before the edit, since three rows clear this flag again. The row for an
        // unreadable certificate time needs it true, or user itself would be null.
        entry.taggant.details_gathered = true;
        c.edit(entry);
        const json actual = report::to_json(entry, "f.exe");
        const json::json_pointer pointer(c.pointer);
        // Tells a key that holds null from a key that is left out. It is an ASSERT because at()
        // would throw on a missing key; a failure here also skips the remaining rows.
        ASSERT_TRUE(actual.contains(pointer)) << c.name << ": " << actual.dump();
        EXPECT_TRUE(actual.at(pointer).is_null()) << c.name << ": " << actual.dump();
    }
}

// "reason" says why a file is not a valid PE, why it has no taggant, or why
// its taggant is not valid; a valid taggant has none, and neither has a
// record whose verdict the reason does not belong to.
struct reason_case {
    const char* name;
    // Runs on the full entry, a valid PE whose taggant is not valid. A row that needs another
    // verdict has to change those flags itself.
    std::function<void(core::analysis::file_report_t&)> edit;
    const char* top;      // expected "/reason", nullptr: absent
    const char* taggant;  // expected "/taggant/reason", nullptr: absent
    const char* id;       // expected "reason_id" beside the one reason, nullptr: none
};

// The key that follows `key` in `object`, "" when none does.
std::string key_after(const json& object, const std::string& key)
{
    // Relies on ordered_json iterating in insertion order. The increment comes before the
    // comparison with end(), so the last key gives "" and the end iterator is not read.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.key() == key)
            return ++it == object.end() ? std::string() : it.key();
    return {};
}

TEST(json_lines, ReasonOnlyBesideTheVerdictItExplains)
{
    const reason_case cases[] = {
        {"not a PE",
         [](core::analysis::file_report_t& e) {
             // The reset comes first, since it would wipe a reason set before it. It also leaves
             // valid_pe false, which gives this row its verdict.
             e = {};
             e.reason = "bad DOS magic (no MZ)";
             e.reason_code = core::pe::pe_errc::bad_dos_magic;
         },
         "bad DOS magic (no MZ)", nullptr, "pe.bad_dos_magic"},
        {"no taggant",
         [](core::analysis::file_report_t& e) {
             e.has_taggant = false;
             e.reason = "no taggant stub at the entry point";
             e.reason_code = core::taggant::taggant_errc::no_stub;
         },
         "no taggant stub at the entry point", nullptr, "taggant.no_stub"},
        {"invalid taggant",
         [](core::analysis::file_report_t& e) {
             // No flag needs changing, as the fixture's taggant is already invalid. Its
             // full_hash_valid is still true, so the text and the id must come from reason and
             // reason_code and not from that flag.
             e.taggant.reason = "full-file hash mismatch";
             e.taggant.reason_code = core::analysis::analysis_errc::full_hash_mismatch;
         },
         nullptr, "full-file hash mismatch", "full_hash.mismatch"},
        // The id is the signer check's or the time stamp's own code, which
        // the text gives only after a colon.
        {"revoked SPV",
         [](core::analysis::file_report_t& e) {
             e.taggant.reason = "signers not valid: certificate revoked (certificate depth: 1)";
             e.taggant.reason_code = core::analysis::analysis_errc::signers_not_valid;
             // The value has a bit set above its low 16 bits: 65536 + 23 = 65559, where 23 is
             // X509_V_ERR_CERT_REVOKED. The id must still be signers.revoked, so comparing the
             // whole value with the plain constant would not do.
             e.taggant.validation_code = {(1 << 16) | X509_V_ERR_CERT_REVOKED, ssl::x509_category()};
         },
         nullptr, "signers not valid: certificate revoked (certificate depth: 1)", "signers.revoked"},
        {"revoked TSA",
         [](core::analysis::file_report_t& e) {
             e.taggant.reason = "time stamp not valid: TSA chain certificate revoked (certificate depth: 0)";
             // This code decides which detailed code supplies the id: here timestamp_code, which
             // leads to timestamp.tsa_revoked.
             e.taggant.reason_code = core::analysis::analysis_errc::timestamp_not_valid;
             e.taggant.timestamp_code = ssl::make_timestamp_error(ssl::timestamp_errc::certificate_revoked);
             // A signer check's code beside a failed time stamp is not its reason.
             e.taggant.validation_code = {X509_V_ERR_CERT_REVOKED, ssl::x509_category()};
         },
         nullptr, "time stamp not valid: TSA chain certificate revoked (certificate depth: 0)",
         "timestamp.tsa_revoked"},
        {"valid taggant",
         [](core::analysis::file_report_t& e) {
             // The verdict decides whether a reason is written, not whether a text happens to be
             // there: once valid is true, the leftovers at both levels must stay out.
             e.taggant.valid = true;
             e.taggant.reason = "stale";
             e.reason = "stale";
             e.taggant.reason_code = core::analysis::analysis_errc::full_hash_mismatch;
         },
         nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entry = console_test::make_full_entry();
        c.edit(entry);
        const json actual = report::to_json(entry, "f.exe");
        if (c.top) {
            // value() with a null default turns a missing key into a failed comparison that prints
            // the JSON, where at() would throw.
            EXPECT_EQ(actual.value("reason", json()), c.top) << actual.dump();
            EXPECT_EQ(key_after(actual, "reason"), "reason_id");
            EXPECT_EQ(actual.value("reason_id", json()), c.id) << actual.dump();
        } else {
            EXPECT_FALSE(actual.contains("reason")) << actual.dump();
            EXPECT_FALSE(actual.contains("reason_id")) << actual.dump();
        }
        const json& taggant = actual.at("taggant");
        if (c.taggant) {
            EXPECT_EQ(taggant.value("reason", json()), c.taggant) << actual.dump();
            EXPECT_EQ(key_after(taggant, "reason"), "reason_id");
            EXPECT_EQ(taggant.value("reason_id", json()), c.id) << actual.dump();
        } else {
            // The first two rows pass here through a null taggant, the valid taggant through an
            // object that lacks the key.
            EXPECT_TRUE(taggant.is_null() || !taggant.contains("reason")) << actual.dump();
            EXPECT_TRUE(taggant.is_null() || !taggant.contains("reason_id")) << actual.dump();
        }
    }
}

// raw is the path as bytes, text what must stand under "path", and hex the bytes of raw in
// upper-case hexadecimal.
struct path_case {
    std::string raw;
    std::string text;
    std::string hex;  // empty: no path_hex key
};

TEST(json_lines, PathsAreRealUtf8AndInvalidBytesKeepTheirRawForm)
{
    // Invalid bytes become U+FFFD, which is EF BF BD in UTF-8, so the text alone cannot be turned
    // back into the path; path_hex can. In the last row E2 82 begins a three-byte character that
    // is cut off, and both bytes get their own replacement. The hex covers the whole path: 63 75
    // 74 for "cut", then E2 82. The literal is split after \x9F because the "e" that follows would
    // be read as another hex digit.
    const path_case cases[] = {
        {"plain/a.exe", "plain/a.exe", ""},
        {"gr\xC3\xBC\xC3\x9F"
         "e/\xE2\x82\xAC.exe",
         "gr\xC3\xBC\xC3\x9F"
         "e/\xE2\x82\xAC.exe",
         ""},
        {"q\"uote\\&<x>", "q\"uote\\&<x>", ""},
        {"bad\xFFname", "bad\xEF\xBF\xBDname", "626164FF6E616D65"},
        {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD", "637574E282"},
    };
    for (const auto& c : cases) {
        const json actual = report::to_json(core::analysis::file_report_t{}, c.raw);
        EXPECT_EQ(actual.at("path").get<std::string>(), c.text) << c.text;
        if (c.hex.empty())
            EXPECT_FALSE(actual.contains("path_hex")) << c.text;
        else
            EXPECT_EQ(actual.value("path_hex", ""), c.hex) << c.text;
        // The line itself is valid UTF-8 with the text unescaped.
        const std::string line = actual.dump(-1, ' ', false, json::error_handler_t::strict);
        EXPECT_NE(line.find(json(c.text).dump(-1, ' ', false)), std::string::npos) << line;
    }
    // The path and the message both contain the byte FF and both get U+FFFD, but only the path has
    // a hex form beside it: 78 for "x", then FF.
    const json error = report::error_to_json("x\xFF", "Failed to open x\xFF");
    EXPECT_EQ(error, json::parse(R"({"path": "x\ufffd", "path_hex": "78FF", "error": "Failed to open x\ufffd"})"));
}

}  // namespace
