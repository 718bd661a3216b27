// SPDX-License-Identifier: Apache-2.0
// The C face of the analyzer: contexts, analyses and results as opaque
// objects over core::analysis and the JSON Lines writer. No exception may
// leave a call: every one is caught and becomes a status with a message,
// a run failure's by its kind.

#include "taggant/taggant.h"

#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "core/analysis/analysis.hpp"
#include "core/analysis/reasons.hpp"
#include "core/run_error.hpp"
#include "report/json.hpp"
#include "run/environment.hpp"

struct taggant_context {
    core::analysis::analysis_context_t analysis;
};

struct taggant_result {
    taggant_verdict_t verdict = TAGGANT_INVALID_PE;
    std::string reason;
    std::string reason_category;
    int reason_value = 0;
    std::string reason_id;
    std::string json;
};

struct taggant_error {
    taggant_status_t status = TAGGANT_INTERNAL;
    std::string message;
};

namespace {

// Sets *error when the caller asked for one. Making the error object may
// itself run out of memory: the status still tells the caller what failed.
taggant_status_t fail(taggant_error_t** error, taggant_status_t status, const char* message) noexcept
{
    if (error) {
        *error = nullptr;
        try {
            *error = new taggant_error{status, message};
        } catch (...) {
        }
    }
    return status;
}

void succeed(taggant_error_t** error) noexcept
{
    if (error)
        *error = nullptr;
}

// The status of a run failure: its kind says it, whichever call it came from.
taggant_status_t status_of(core::run_error_kind kind) noexcept
{
    switch (kind) {
    case core::run_error_kind::io: return TAGGANT_IO;
    case core::run_error_kind::anchor: return TAGGANT_ANCHOR;
    case core::run_error_kind::revocation: return TAGGANT_REVOCATION;
    case core::run_error_kind::internal: break;
    }
    return TAGGANT_INTERNAL;
}

// Runs `body`, turning whatever it throws into a status: a run failure's
// kind, TAGGANT_NO_MEMORY for an allocation failure, TAGGANT_INVALID_ARGUMENT
// for the arguments this file checks, TAGGANT_INTERNAL for anything else.
template <class Body>
taggant_status_t guarded(taggant_error_t** error, Body&& body) noexcept
{
    try {
        body();
        succeed(error);
        return TAGGANT_OK;
    } catch (const core::run_error& e) {
        return fail(error, status_of(e.kind()), e.what());
    } catch (const std::bad_alloc&) {
        return fail(error, TAGGANT_NO_MEMORY, "out of memory");
    } catch (const std::invalid_argument& e) {
        return fail(error, TAGGANT_INVALID_ARGUMENT, e.what());
    } catch (const std::exception& e) {
        return fail(error, TAGGANT_INTERNAL, e.what());
    } catch (...) {
        return fail(error, TAGGANT_INTERNAL, "unknown error");
    }
}

std::vector<boost::filesystem::path> paths(const char* const* list, std::size_t count)
{
    std::vector<boost::filesystem::path> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!list[i])
            throw std::invalid_argument("a file name in a list is NULL");
        out.emplace_back(list[i]);
    }
    return out;
}

taggant_verdict_t verdict_of(core::analysis::verdict_t verdict)
{
    switch (verdict) {
    case core::analysis::verdict_t::valid: return TAGGANT_VALID;
    case core::analysis::verdict_t::invalid: return TAGGANT_INVALID;
    case core::analysis::verdict_t::no_taggant: return TAGGANT_NO_TAGGANT;
    case core::analysis::verdict_t::invalid_pe: break;
    }
    return TAGGANT_INVALID_PE;
}

std::unique_ptr<taggant_result> make_result(const core::analysis::file_report_t& entry,
                                            const boost::filesystem::path& path)
{
    auto result = std::make_unique<taggant_result>();
    result->verdict = verdict_of(entry.verdict);
    // The one reason the JSON line gives: the taggant's when there is one,
    // else the file's own.
    const bool from_taggant = entry.valid_pe && entry.has_taggant;
    const std::string& reason = from_taggant ? entry.taggant.reason : entry.reason;
    const std::error_code& code = from_taggant ? entry.taggant.reason_code : entry.reason_code;
    if (entry.verdict != core::analysis::verdict_t::valid) {
        result->reason = reason;
        if (code) {
            result->reason_category = code.category().name();
            result->reason_value = code.value();
        }
        result->reason_id = core::analysis::reason_id(entry);
    }
    result->json = report::json_line(report::to_json(entry, path));
    return result;
}

}  // namespace

extern "C" {

const char* taggant_version(void) { return TAGGANT_VERSION; }

taggant_status_t taggant_error_status(const taggant_error_t* error)
{
    return error ? error->status : TAGGANT_INVALID_ARGUMENT;
}

const char* taggant_error_message(const taggant_error_t* error) { return error ? error->message.c_str() : ""; }

void taggant_error_free(taggant_error_t* error) { delete error; }

const char* taggant_status_name(taggant_status_t status)
{
    switch (status) {
    case TAGGANT_OK: return "TAGGANT_OK";
    case TAGGANT_INVALID_ARGUMENT: return "TAGGANT_INVALID_ARGUMENT";
    case TAGGANT_ANCHOR: return "TAGGANT_ANCHOR";
    case TAGGANT_REVOCATION: return "TAGGANT_REVOCATION";
    case TAGGANT_IO: return "TAGGANT_IO";
    case TAGGANT_NO_MEMORY: return "TAGGANT_NO_MEMORY";
    case TAGGANT_INTERNAL: return "TAGGANT_INTERNAL";
    }
    return "TAGGANT_UNKNOWN";
}

taggant_status_t taggant_context_new(const char* const* signer_anchors, size_t signer_anchor_count,
                                     const char* const* tsa_anchors, size_t tsa_anchor_count,
                                     const char* const* revocation_files, size_t revocation_file_count,
                                     taggant_context_t** context, taggant_error_t** error)
{
    if (context)
        *context = nullptr;
    if (!context)
        return fail(error, TAGGANT_INVALID_ARGUMENT, "context is NULL");
    if ((!signer_anchors && signer_anchor_count) || (!tsa_anchors && tsa_anchor_count)
        || (!revocation_files && revocation_file_count))
        return fail(error, TAGGANT_INVALID_ARGUMENT, "a file list is NULL but its count is not 0");

    std::vector<boost::filesystem::path> signers;
    std::vector<boost::filesystem::path> tsa;
    std::vector<boost::filesystem::path> revocations;
    core::analysis::trust_anchors_t anchors;
    // Anchors first (the system folders' too), then revocations; the
    // failure's kind says which kind of file is at fault.
    return guarded(error, [&] {
        signers = paths(signer_anchors, signer_anchor_count);
        tsa = paths(tsa_anchors, tsa_anchor_count);
        revocations = paths(revocation_files, revocation_file_count);
        // The caller names its own files: the variables play no part, the
        // system anchor folder does.
        anchors = core::analysis::read_trust_anchors(
            run::resolve_environment({signers, tsa, std::nullopt}, run::environment_t::folders()));
        auto made = std::make_unique<taggant_context>(
            taggant_context{core::analysis::analysis_context_t(anchors, revocations)});
        *context = made.release();
    });
}

void taggant_context_free(taggant_context_t* context) { delete context; }

taggant_status_t taggant_analyze_path(const taggant_context_t* context, const char* path, taggant_result_t** result,
                                      taggant_error_t** error)
{
    if (result)
        *result = nullptr;
    if (!context || !path || !result)
        return fail(error, TAGGANT_INVALID_ARGUMENT, "context, path and result must not be NULL");
    return guarded(error, [&] {
        const boost::filesystem::path file(path);
        *result = make_result(core::analysis::analyze(context->analysis, file), file).release();
    });
}

taggant_status_t taggant_analyze_buffer(const taggant_context_t* context, const void* data, size_t size,
                                        const char* name, taggant_result_t** result, taggant_error_t** error)
{
    if (result)
        *result = nullptr;
    if (!context || (!data && size) || !name || !result)
        return fail(error, TAGGANT_INVALID_ARGUMENT, "context, data, name and result must not be NULL");
    static const unsigned char empty = 0;
    // Bytes in memory cannot fail to read: whatever escapes is a fault of ours.
    return guarded(error, [&] {
        *result = make_result(core::analysis::analyze(context->analysis, data ? data : &empty, size),
                              boost::filesystem::path(name))
                      .release();
    });
}

taggant_verdict_t taggant_result_verdict(const taggant_result_t* result)
{
    return result ? result->verdict : TAGGANT_INVALID_PE;
}

const char* taggant_result_reason(const taggant_result_t* result) { return result ? result->reason.c_str() : ""; }

const char* taggant_result_reason_category(const taggant_result_t* result)
{
    return result ? result->reason_category.c_str() : "";
}

int taggant_result_reason_value(const taggant_result_t* result) { return result ? result->reason_value : 0; }

const char* taggant_result_reason_id(const taggant_result_t* result) { return result ? result->reason_id.c_str() : ""; }

const char* taggant_result_json(const taggant_result_t* result) { return result ? result->json.c_str() : ""; }

void taggant_result_free(taggant_result_t* result) { delete result; }

}  // extern "C"
