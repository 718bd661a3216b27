// SPDX-License-Identifier: Apache-2.0
#pragma once
// The JSON Lines file: one object per analysed file, one line each, written
// as the file is finished.

#include <memory>
#include <ostream>
#include <string>

#include <boost/filesystem/path.hpp>
#include <nlohmann/json.hpp>

#include "console/output_file.hpp"
#include "core/analysis/file_report.hpp"
#include "report/json.hpp"

namespace console {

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

    void write_entry(const core::analysis::file_report_t& entry, const boost::filesystem::path& path)
    {
        write(report::to_json(entry, path));
    }

private:
    std::string name_;
    std::unique_ptr<output_file_t> file_;
    std::ostream* out_;
};

}  // namespace console
