/*
 * Gives the analysis codes their category and texts, and turns the exception in flight into a run
 * error. make_error_code() ties an enumerator to the one category object, which lets reason_text()
 * compare a std::error_code with an enumerator directly. throw_run_error() stands apart from
 * these: it rethrows the current exception to sort it by type, and takes the number for system
 * errors from errno_of().
 */
#include "core/analysis/error.hpp"

#include "core/error_category.hpp"

#include <exception>
#include <new>
#include <stdexcept>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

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
    // Standard error categories compare by address, so every code must come through this one
    // static object for comparisons to hold.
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
    // Category and value must both match, so a code 1 of another category gets no suffix.
    if (reason == analysis_errc::signers_not_valid && !validation_error.empty())
        text += ": " + validation_error;
    if (reason == analysis_errc::timestamp_not_valid && !timestamp_error.empty())
        text += ": " + timestamp_error;
    return text;
}

namespace {

// The errno of a code, when it is one; 0 otherwise.
int errno_of(const boost::system::error_code& code)
{
    const bool system =
        code.category() == boost::system::system_category() || code.category() == boost::system::generic_category();
    // A code of another category gives 0, so that its number is not taken for an errno.
    return system ? code.value() : 0;
}

int errno_of(const std::error_code& code)
{
    const bool system = code.category() == std::system_category() || code.category() == std::generic_category();
    return system ? code.value() : 0;
}

}  // namespace

void throw_run_error(core::run_error_kind kind, const std::string& path)
{
    using core::run_error;
    using core::run_error_kind;
    try {
        // Rethrowing lets the handlers below see the real type; with no exception in flight it
        // would call std::terminate. The handlers run from derived to base: std::length_error
        // before std::logic_error, filesystem_error before boost's system_error, and
        // std::exception last. A base placed earlier would lose the named path, the errno or the
        // right kind.
        throw;
    } catch (const run_error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::length_error& error) {
        // A size that input asked for and a limit refused ("too many listed
        // thumbprints"): the input's failure, not a broken invariant.
        throw run_error(kind, path, error.what());
    } catch (const std::logic_error& error) {
        throw run_error(run_error_kind::internal, path, error.what());
    } catch (const boost::filesystem::filesystem_error& error) {
        // Its own path is the one it names in its message.
        const std::string named = error.path1().empty() ? path : error.path1().string();
        throw run_error(kind, named, error.what(), errno_of(error.code()));
    } catch (const boost::system::system_error& error) {
        throw run_error(kind, path, error.what(), errno_of(error.code()));
    } catch (const std::system_error& error) {
        throw run_error(kind, path, error.what(), errno_of(error.code()));
    } catch (const std::exception& error) {
        throw run_error(kind, path, error.what());
    } catch (...) {
        throw run_error(run_error_kind::internal, path, "unknown error");
    }
}

}  // namespace core::analysis
