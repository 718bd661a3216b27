// SPDX-License-Identifier: Apache-2.0
#include "console/json_lines.hpp"

#include <iostream>
#include <stdexcept>

namespace console {

using json = nlohmann::ordered_json;
using report::json_line;

// out_ starts at standard output and moves to the stream inside file_, so file_ must live as long
// as out_ is used. Whether file_ is set tells write() and close() which destination they serve.
json_lines_writer_t::json_lines_writer_t(const std::string& destination) : name_("to " + destination), out_(&std::cout)
{
    if (destination == "-") {
        name_ = "on standard output";
        return;
    }
    file_ = std::make_unique<output_file_t>(destination, "JSON file");
    out_ = &file_->stream();
}

void json_lines_writer_t::write(const json& object)
{
    if (file_) {
        *out_ << json_line(object) << '\n';
        out_->flush();
        try {
            file_->check();
        } catch (const output_error_t&) {
            throw output_error_t("Failed to write JSON lines " + name_ + file_->reason(), false);
        }
        return;
    }
    *out_ << json_line(object) << '\n';
    out_->flush();
    // Tested after the flush, because a line still in the buffer has not had the chance to fail.
    if (!*out_)
        throw output_error_t("Failed to write JSON lines " + name_, true);
}

void json_lines_writer_t::close()
{
    if (!file_)
        return;
    try {
        file_->commit();
    } catch (const output_error_t&) {
        // Reworded to match a failed write(), with the cause taken from file_.
        throw output_error_t("Failed to write JSON lines " + name_ + file_->reason(), false);
    }
}

}  // namespace console
