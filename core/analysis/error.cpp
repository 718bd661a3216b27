#include "core/analysis/error.hpp"

#include "core/error_category.hpp"

namespace core::analysis {

namespace {

constexpr error_message_t<analysis_errc> messages[] = {
    {analysis_errc::signers_not_valid, "signers not valid"},
    {analysis_errc::blob_too_short, "taggant blob too short"},
    {analysis_errc::timestamp_not_valid, "time stamp not valid"},
    {analysis_errc::hash_map_mismatch, "hash map mismatch"},
    {analysis_errc::file_unreadable, "verification could not read the file"},
    {analysis_errc::full_hash_mismatch, "full-file hash mismatch"},
    {analysis_errc::verification_failed, "verification failed"},
};

}  // namespace

const std::error_category& analysis_category()
{
    static const table_category_t<analysis_errc> instance("core::analysis", messages);
    return instance;
}

std::error_code make_error_code(analysis_errc code)
{
    return std::error_code(static_cast<int>(code), analysis_category());
}

std::string reason_text(std::error_code reason, const std::string& validation_error, const std::string& timestamp_error)
{
    if (!reason)
        return {};
    std::string text = reason.message();
    if (reason == analysis_errc::signers_not_valid && !validation_error.empty())
        text += ": " + validation_error;
    if (reason == analysis_errc::timestamp_not_valid && !timestamp_error.empty())
        text += ": " + timestamp_error;
    return text;
}

}  // namespace core::analysis
