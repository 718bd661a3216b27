// SPDX-License-Identifier: Apache-2.0
#include "report/json.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/reasons.hpp"
#include "core/analysis/text.hpp"
#include "core/time/calendar.hpp"

namespace report {

namespace {

using json = nlohmann::ordered_json;
using core::analysis::make_valid_utf8;
using core::analysis::to_hex_upper;
using core::time::days_in_month;
using core::time::is_digit;
using core::time::read_digits;

// Matches a fixed piece of text at `at` and moves `at` past it. On a mismatch `at` stays where it
// was. `at` must not lie beyond the end of the text, or compare() throws std::out_of_range;
// iso8601_utc() keeps to this because it steps only over characters it has already matched.
bool read_literal(const std::string& text, std::size_t& at, const char* literal)
{
    const std::string expected(literal);
    // compare() stops at the end of the text, so a text that is too short counts as a mismatch and
    // is not read past its end.
    if (text.compare(at, expected.size(), expected) != 0)
        return false;
    at += expected.size();
    return true;
}

// A path as real UTF-8; the raw bytes beside it when they were not UTF-8, so
// that a script can still find the file.
void put_path(json& object, const boost::filesystem::path& path)
{
    const std::string& raw = path.string();
    // The comparison with the raw bytes shows whether the conversion changed anything: a name
    // holding a lone byte FF gets both keys, a plain ASCII name gets "path" alone.
    const std::string text = core::analysis::make_valid_utf8(raw);
    object["path"] = text;
    if (text != raw)
        object["path_hex"] = core::analysis::to_hex_upper(std::vector<unsigned char>(raw.begin(), raw.end()));
}

// A text that iso8601_utc() does not accept, the empty one included, becomes null, so a reader
// finds either an ISO 8601 time or null, never the crypto library's own format.
json time_or_null(const std::string& text)
{
    const auto iso = iso8601_utc(text);
    return iso ? json(*iso) : json(nullptr);
}

json certificate_json(const core::analysis::certificate_info_t& certificate)
{
    json object;
    object["subject"] = certificate.subject;
    object["issuer"] = certificate.issuer;
    object["serial_number"] = certificate.serial_number;
    object["thumbprint_sha256"] = certificate.thumbprint;
    object["not_before"] = time_or_null(certificate.valid_from);
    object["not_after"] = time_or_null(certificate.valid_to);
    // Copied from the record, not worked out from "not_after", so it is there even when that time
    // came out as null.
    object["expired"] = certificate.expired;
    return object;
}

// Gives null when there is no revocation; otherwise an object with all four keys, where "time" and
// "reason" can each be null.
json revocation_json(const std::optional<core::analysis::revocation_info_t>& revocation)
{
    if (!revocation)
        return nullptr;
    json time = nullptr;
    // This tests whether a time is present, not its value: a time of 0 still prints as
    // 1970-01-01T00:00:00Z.
    if (revocation->time) {
        const std::time_t seconds = static_cast<std::time_t>(*revocation->time);
        std::tm tm{};
        char text[32];
        // gmtime_r() returns null for a time whose year does not fit, and strftime() returns 0
        // when the text does not fit the buffer. In both cases the time stays null and the rest of
        // the revocation is still reported.
        if (gmtime_r(&seconds, &tm) != nullptr && std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) != 0)
            time = text;
    }
    return {{"certificate", revocation->certificate},
            {"time", time},
            {"reason",
             revocation->reason.empty() ? json(nullptr) : json(core::analysis::make_valid_utf8(revocation->reason))},
            {"source", core::analysis::make_valid_utf8(revocation->source)}};
}

// Keeps "no list" apart from "an empty list": the first gives null, the second [].
json ranges_json(const std::optional<std::vector<core::analysis::byte_range_t>>& ranges)
{
    if (!ranges)
        return nullptr;
    // Made an array explicitly, since a default-constructed json is null and would stay null when
    // there are no ranges to add.
    json list = json::array();
    for (const auto& range : *ranges)
        list.push_back({{"offset", range.offset}, {"length", range.length}});
    return list;
}

// Null when the location is not known. With a known location, either list of ranges can still be
// null on its own.
json location_json(const std::optional<core::analysis::taggant_location_t>& location)
{
    if (!location)
        return nullptr;
    return {{"stub_offset", location->stub_offset},
            {"container",
             {{"offset", location->container_offset},
              {"length", location->container_length},
              {"placement", location->in_overlay ? "overlay" : "section"}}},
            {"cms", {{"offset", location->cms_offset}, {"length", location->cms_length}}},
            {"full_file_hash_ranges", ranges_json(location->full_file_hash_ranges)},
            {"hash_map_ranges", ranges_json(location->hash_map_ranges)}};
}

// `reason_id`: the id of the taggant's reason (reason_id() of its file).
json taggant_json(const core::analysis::taggant_result_t& taggant, std::string_view reason_id)
{
    json object;
    object["valid"] = taggant.valid;
    object["full_hash_valid"] = taggant.full_hash_valid;
    object["signers_valid"] = taggant.signers_valid;
    // The key is written even without an error, as null, so a script can read it without testing
    // for it first.
    object["validation_error"] = taggant.validation_error.empty() ? json(nullptr) : json(taggant.validation_error);
    // A null "timestamp" means there is none, while an object whose "time" is null means there is
    // one whose text could not be converted.
    if (taggant.has_timestamp)
        object["timestamp"] = {{"valid", taggant.timestamp_valid}, {"time", time_or_null(taggant.timestamp)}};
    else
        object["timestamp"] = nullptr;
    if (taggant.has_hash_map)
        object["hash_map"] = {{"valid", taggant.hash_map_valid}};
    else
        object["hash_map"] = nullptr;
    // Without the details the packer and certificate fields hold zero values
    // that only look like data: say "not known" instead.
    if (taggant.details_gathered) {
        const auto& packer = taggant.packer;
        // The three version numbers are joined into one string, so 2, 10 and 0 give "2.10.0"; such
        // strings do not sort by version.
        object["packer"] = {{"id", packer.id},
                            {"name", packer.name},
                            {"version", std::to_string(packer.version_major) + "."
                                            + std::to_string(packer.version_minor) + "."
                                            + std::to_string(packer.version_build)},
                            {"reserved", packer.reserved}};
        object["spv"] = certificate_json(taggant.spv);
        object["user"] = certificate_json(taggant.user);
    } else {
        object["packer"] = nullptr;
        object["spv"] = nullptr;
        object["user"] = nullptr;
    }
    // Only runs given revocations say anything about them.
    if (taggant.revocations_checked) {
        // Three cases for a script: no "revoked" key when nothing was checked, null when the check
        // found no revocation, an object when it found one. "revoked_later" differs in that it is
        // left out, not null, when there is nothing to say.
        object["revoked"] = revocation_json(taggant.revoked);
        if (taggant.revoked_later)
            object["revoked_later"] = revocation_json(taggant.revoked_later);
    }
    // A valid taggant gets neither key, even if the record holds a reason.
    if (!taggant.valid && !taggant.reason.empty()) {
        object["reason"] = taggant.reason;
        object["reason_id"] = std::string(reason_id);
    }
    object["location"] = location_json(taggant.location);
    return object;
}

}  // namespace

// Reads the text strictly from left to right with `at` as the cursor, and returns nothing at the
// first part that does not match. No locale or time zone setting plays a part, as strptime() is
// not used.
std::optional<std::string> iso8601_utc(const std::string& text)
{
    // The crypto library writes "%s %2d %02d:%02d:%02d%.*s %d GMT": month
    // abbreviation, day padded with a space, time, the fraction of a
    // GeneralizedTime when it has one, year.
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::size_t at = 0;
    int month = 0;
    for (std::size_t i = 0; i < months.size() && month == 0; ++i) {
        // A text shorter than three characters simply matches no month. The match is
        // case-sensitive, so "JAN" is refused.
        if (text.compare(0, 3, months[i]) == 0)
            month = static_cast<int>(i) + 1;
    }
    if (month == 0)
        return std::nullopt;
    at = 3;
    int day = 0, hour = 0, minute = 0, second = 0;
    if (!read_literal(text, at, " "))
        return std::nullopt;
    // The first space is the separator, a second one is the padding of a one-digit day. In "Jan
    // 2" the cursor goes from 3 to 4 over the separator and to 5 over the padding, then one digit
    // is read.
    if (at < text.size() && text[at] == ' ') {
        ++at;
        if (!read_digits(text, at, 1, day))
            return std::nullopt;
    } else if (!read_digits(text, at, 2, day)) {
        return std::nullopt;
    }
    if (!read_literal(text, at, " ") || !read_digits(text, at, 2, hour) || !read_literal(text, at, ":")
        || !read_digits(text, at, 2, minute) || !read_literal(text, at, ":") || !read_digits(text, at, 2, second))
        return std::nullopt;
    std::string fraction;
    if (at < text.size() && text[at] == '.') {
        // `start` stays on the dot, so the fraction keeps it: ".25" is copied whole. A dot with no
        // digit after it gives a length of 1 and is refused below.
        const std::size_t start = at++;
        while (at < text.size() && is_digit(text[at]))
            ++at;
        if (at - start < 2)
            return std::nullopt;
        fraction = text.substr(start, at - start);
    }
    if (!read_literal(text, at, " "))
        return std::nullopt;
    // The year is printed without padding; GeneralizedTime allows 0 to 9999.
    const std::size_t year_start = at;
    // At most four digits are taken, which keeps std::stoi() within range. In "20261 GMT" the
    // fifth digit is left over, and the comparison with " GMT" then fails.
    while (at < text.size() && is_digit(text[at]) && at - year_start < 4)
        ++at;
    if (at == year_start)
        return std::nullopt;
    const int year = std::stoi(text.substr(year_start, at - year_start));
    // Compares all of the remaining text, so anything after "GMT" is refused too.
    if (text.compare(at, std::string::npos, " GMT") != 0)
        return std::nullopt;
    // The day can only be checked here, because the length of February depends on the year, which
    // comes last in the text. A leap second, written as 60, is refused.
    if (day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    char buffer[32];
    // Pads the year to four digits, so 987 becomes "0987". The range checks above keep the result
    // at 19 characters, well within the buffer.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
    return std::string(buffer) + fraction + "Z";
}

// Needs only the record and the path. "verdict", "size", "valid_pe" and "taggant" are written for
// every record, while "sha256" and the reason keys depend on what the record holds.
json to_json(const core::analysis::file_report_t& entry, const boost::filesystem::path& path)
{
    json object;
    put_path(object, path);
    // The console's verdict line in one word, so that a script need not
    // rebuild it from valid_pe and the taggant.
    if (!entry.valid_pe)
        object["verdict"] = "invalid_pe";
    else if (!entry.has_taggant)
        object["verdict"] = "no_taggant";
    else
        object["verdict"] = entry.taggant.valid ? "valid" : "invalid";
    object["size"] = entry.size;
    if (entry.sha256)
        object["sha256"] = *entry.sha256;
    object["valid_pe"] = entry.valid_pe;
    // The same two conditions as for the verdict, so "taggant" is an object exactly when the
    // verdict is "valid" or "invalid".
    if (entry.valid_pe && entry.has_taggant)
        object["taggant"] = taggant_json(entry.taggant, core::analysis::reason_id(entry));
    else
        object["taggant"] = nullptr;
    // Lets a script tell "not tagged" (no stub at the entry point) from a
    // broken image or container.
    if ((!entry.valid_pe || !entry.has_taggant) && !entry.reason.empty()) {
        object["reason"] = entry.reason;
        // Copied into a std::string because the id is passed around as a view. At this level the
        // reason explains a missing taggant object; for an invalid taggant it stands inside that
        // object.
        object["reason_id"] = std::string(core::analysis::reason_id(entry));
    }
    return object;
}

// Has no "verdict" key, so a script can tell a skipped file by its "error" key. The message is
// converted because it can quote bytes that are not UTF-8.
json error_to_json(const boost::filesystem::path& path, const std::string& message)
{
    json object;
    put_path(object, path);
    object["error"] = core::analysis::make_valid_utf8(message);
    return object;
}

std::string json_line(const json& object)
{
    // Every text in the records is valid UTF-8 already; "replace" only keeps
    // a fault elsewhere from turning into an exception in the middle of a run.
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace report
