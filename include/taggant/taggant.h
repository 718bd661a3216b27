/* SPDX-License-Identifier: Apache-2.0 */
/*
 * taggant.h: the analyzer as a C library, for engines that embed it.
 *
 * A context holds what an analysis trusts (the signers' and time-stamping
 * roots, revocation files). It is read once and may then be used by any
 * number of threads at once. Each analysis gives back a result object with
 * the verdict, the reason and the JSON line the program writes with --json.
 *
 * Every object the library hands out is owned by the caller and freed with
 * its own *_free call; the strings a result or an error hands out live as
 * long as that object. Fallible calls return a taggant_status_t and, when
 * `error` is not NULL, set *error to an error object (or to NULL on
 * success) that the caller frees with taggant_error_free. There is no
 * global "last error".
 */
#ifndef TAGGANT_TAGGANT_H
#define TAGGANT_TAGGANT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TAGGANT_API __attribute__((visibility("default")))
#else
#define TAGGANT_API
#endif

/* The outcome of a fallible call. New values may be added at the end. */
typedef enum taggant_status {
    TAGGANT_OK = 0,
    TAGGANT_INVALID_ARGUMENT = 1, /* a NULL pointer where an object is needed */
    TAGGANT_ANCHOR = 2,           /* an anchor file cannot be read or is no certificate */
    TAGGANT_REVOCATION = 3,       /* a revocation file cannot be read or parsed */
    TAGGANT_IO = 4,               /* the file to analyse cannot be opened or read */
    TAGGANT_NO_MEMORY = 5,
    TAGGANT_INTERNAL = 6 /* a fault of the library itself, whichever call met it; the message says what */
} taggant_status_t;

/* What became of a file, in the order the checks decide it. */
typedef enum taggant_verdict {
    TAGGANT_VALID = 0,      /* a taggant whose signers, time stamp and hashes all hold */
    TAGGANT_INVALID = 1,    /* a taggant that fails a check */
    TAGGANT_NO_TAGGANT = 2, /* a valid PE image without a taggant */
    TAGGANT_INVALID_PE = 3  /* not a valid PE image */
} taggant_verdict_t;

typedef struct taggant_context taggant_context_t;
typedef struct taggant_result taggant_result_t;
typedef struct taggant_error taggant_error_t;

/* The library's version, "major.minor.patch"; a static string. */
TAGGANT_API const char* taggant_version(void);

/* ---------------------------------------------------------------- errors */

/* The status the error came with. */
TAGGANT_API taggant_status_t taggant_error_status(const taggant_error_t* error);
/* What went wrong, naming the file when one is at fault (UTF-8 as given). */
TAGGANT_API const char* taggant_error_message(const taggant_error_t* error);
/* Frees the error; NULL is allowed. */
TAGGANT_API void taggant_error_free(taggant_error_t* error);
/* A static name for a status, e.g. "TAGGANT_ANCHOR". */
TAGGANT_API const char* taggant_status_name(taggant_status_t status);

/* ---------------------------------------------------------------- contexts */

/*
 * Reads the anchor files (PEM or DER certificates) and the revocation files
 * and makes a context of them. Each list is an array of `count` paths; a
 * NULL list with count 0 means, for anchors, the built-in roots of the role
 * plus every certificate in the system anchor folder of the role
 * (/etc/taggant/anchors/signers/ or .../tsa/, each *.pem, *.crt and *.der;
 * TAGGANT_ANCHOR_DIR names another folder than /etc/taggant/anchors), and
 * for revocations none. The variables TAGGANT_ANCHOR and TAGGANT_ANCHOR_TSA
 * play no part: the caller names its anchors. A list that is NULL with a
 * count other than 0 is
 * TAGGANT_INVALID_ARGUMENT. An anchor that cannot be read gives
 * TAGGANT_ANCHOR, a revocation file TAGGANT_REVOCATION, both with a message
 * naming the file. On success *context is the new context; otherwise it is
 * set to NULL.
 */
TAGGANT_API taggant_status_t taggant_context_new(const char* const* signer_anchors, size_t signer_anchor_count,
                                                 const char* const* tsa_anchors, size_t tsa_anchor_count,
                                                 const char* const* revocation_files, size_t revocation_file_count,
                                                 taggant_context_t** context, taggant_error_t** error);
/* Frees the context; NULL is allowed. No analysis may be running on it. */
TAGGANT_API void taggant_context_free(taggant_context_t* context);

/* ---------------------------------------------------------------- analysis */

/*
 * Analyses the file at `path` under the context. Every fault of the file's
 * content is a verdict, not an error: only a file that cannot be opened or
 * read gives TAGGANT_IO. The JSON line names the file by `path`.
 * Safe to call from many threads at once on one context.
 */
TAGGANT_API taggant_status_t taggant_analyze_path(const taggant_context_t* context, const char* path,
                                                  taggant_result_t** result, taggant_error_t** error);
/*
 * The same over `size` bytes in memory (read during the call only; size 0
 * is an empty file, data may then be NULL). `name` is the path the JSON
 * line shows for them.
 */
TAGGANT_API taggant_status_t taggant_analyze_buffer(const taggant_context_t* context, const void* data, size_t size,
                                                    const char* name, taggant_result_t** result,
                                                    taggant_error_t** error);

/* ---------------------------------------------------------------- results */

TAGGANT_API taggant_verdict_t taggant_result_verdict(const taggant_result_t* result);
/*
 * Why the file is not valid: the first failed check of its taggant, why no
 * taggant was found, or why it is no PE image, as the JSON line's "reason"
 * says it. The empty string for a valid file.
 */
TAGGANT_API const char* taggant_result_reason(const taggant_result_t* result);
/*
 * The same reason as a stable code: a category name ("core::analysis",
 * "core::taggant", "core::pe", ...) and a value within it that never
 * changes meaning. The empty string and 0 for a valid file.
 */
TAGGANT_API const char* taggant_result_reason_category(const taggant_result_t* result);
TAGGANT_API int taggant_result_reason_value(const taggant_result_t* result);
/*
 * The reason's stable id, as the JSON line's "reason_id" gives it: the most
 * precise reason known ("signers.revoked", "signers.no_root",
 * "taggant.no_stub", ...; the list is in docs/reasons.md). Switch on it,
 * never on the text. An id never changes meaning; new ids may be added.
 * The empty string for a valid file.
 */
TAGGANT_API const char* taggant_result_reason_id(const taggant_result_t* result);
/* The file's JSON line, byte for byte the program's --json line, without the line feed. */
TAGGANT_API const char* taggant_result_json(const taggant_result_t* result);
/* Frees the result; NULL is allowed. */
TAGGANT_API void taggant_result_free(taggant_result_t* result);

#ifdef __cplusplus
}
#endif

#endif /* TAGGANT_TAGGANT_H */
