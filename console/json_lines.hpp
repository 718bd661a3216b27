// SPDX-License-Identifier: Apache-2.0
#pragma once
// JSON Lines: one object per analysed file, for scripts and for the Python
// binding, which builds its dict from to_json so that both always agree.

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <boost/filesystem/path.hpp>
#include <nlohmann/json.hpp>

#include "console/file_report.hpp"
#include "console/output_file.hpp"

namespace console {

// The record and its path as one JSON object. Depends on nothing else, so
// any front end gets the same keys and values. Keys keep the order in which
// they are written (path first), so that a line reads well to a person too.
nlohmann::ordered_json to_json(const entry_t& entry, const boost::filesystem::path& path);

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

// Writes one line per file and flushes it at once, so that a reader of
// standard output sees each file as soon as it is finished, and a full disk
// shows at the file that met it. "-" is standard output. A file is written
// beside its path and put in its place by close(), like the XML report.
class json_lines_writer_t {
public:
    // Throws std::runtime_error("Failed to create JSON file " + path).
    explicit json_lines_writer_t(const std::string& destination);
    json_lines_writer_t(const json_lines_writer_t&) = delete;
    json_lines_writer_t& operator=(const json_lines_writer_t&) = delete;

    // Throws output_error_t("Failed to write JSON lines to " + path, or
    // "... on standard output") when the line did not get through: a full
    // disk must not pass as success.
    void write(const nlohmann::ordered_json& object);

    // Puts the file in place of the one at its path (nothing for standard
    // output). Throws output_error_t when that fails; the file at the path
    // then stays as it was. A writer destroyed without close() removes its
    // file and leaves that one alone.
    void close();

    // The output file; none for standard output.
    output_file_t* file() { return file_.get(); }

    void write_entry(const entry_t& entry, const boost::filesystem::path& path) { write(to_json(entry, path)); }

private:
    std::string name_;
    std::unique_ptr<output_file_t> file_;
    std::ostream* out_;
};

}  // namespace console
