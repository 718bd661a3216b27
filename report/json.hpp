// SPDX-License-Identifier: Apache-2.0
#pragma once
// JSON Lines objects: one per analysed file, for scripts and for the Python
// binding, which builds its dict from to_json so that both always agree.

#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>
#include <nlohmann/json.hpp>

#include "core/analysis/file_report.hpp"

namespace report {

// The record and its path as one JSON object. Depends on nothing else, so
// any front end gets the same keys and values. Keys keep the order in which
// they are written (path first), so that a line reads well to a person too.
nlohmann::ordered_json to_json(const core::analysis::file_report_t& entry, const boost::filesystem::path& path);

// The object for a file that was skipped after an error: {"path", "error"}.
nlohmann::ordered_json error_to_json(const boost::filesystem::path& path, const std::string& message);

// The record's time text as the crypto library prints it
// ("Dec 15 13:21:10 2026 GMT", "Jan  2 03:04:05.25 2024 GMT") in ISO 8601
// UTC ("2026-12-15T13:21:10Z", "2024-01-02T03:04:05.25Z"). Nothing for any
// other text, such as a time without "GMT", whose zone is unknown.
std::optional<std::string> iso8601_utc(const std::string& text);

// One object as one line of text (without the line feed), as the writer
// writes it: every front end that writes JSON Lines uses it.
std::string json_line(const nlohmann::ordered_json& object);

}  // namespace report
