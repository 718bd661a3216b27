/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A C program of another project, built against an installed taggant.
 *
 *   consumer ROOT_PEM TSA_ROOT_PEM FILE
 *
 * Makes a context with the two anchors, analyses FILE by its path and as a
 * buffer named "buffer", and prints for each its verdict, reason and JSON
 * line; then asks for a context with a missing anchor and prints the
 * status and message it gets. Exits 1 when a call does not do as expected.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <taggant/taggant.h>

static const char* verdict_name(taggant_verdict_t verdict)
{
    switch (verdict) {
    case TAGGANT_VALID: return "valid";
    case TAGGANT_INVALID: return "invalid";
    case TAGGANT_NO_TAGGANT: return "no taggant";
    case TAGGANT_INVALID_PE: return "invalid PE";
    }
    return "?";
}

static void print_result(const char* how, const taggant_result_t* result)
{
    printf("%s: %s (%s)\n%s\n", how, verdict_name(taggant_result_verdict(result)), taggant_result_reason(result),
           taggant_result_json(result));
}

static char* read_whole(const char* path, size_t* size)
{
    FILE* file = fopen(path, "rb");
    char* bytes = NULL;
    long length;
    if (!file)
        return NULL;
    if (fseek(file, 0, SEEK_END) == 0 && (length = ftell(file)) >= 0 && fseek(file, 0, SEEK_SET) == 0) {
        bytes = malloc((size_t)length + 1);
        if (bytes && fread(bytes, 1, (size_t)length, file) != (size_t)length) {
            free(bytes);
            bytes = NULL;
        }
        *size = (size_t)length;
    }
    fclose(file);
    return bytes;
}

int main(int argc, char* argv[])
{
    taggant_context_t* context = NULL;
    taggant_result_t* result = NULL;
    taggant_error_t* error = NULL;
    const char* signers[1];
    const char* tsa[1];
    const char* missing[] = {"/nonexistent/anchor.pem"};
    char* bytes;
    size_t size = 0;
    int status = 0;

    if (argc != 4)
        return 2;
    signers[0] = argv[1];
    tsa[0] = argv[2];
    printf("version %s\n", taggant_version());
    if (taggant_context_new(signers, 1, tsa, 1, NULL, 0, &context, &error) != TAGGANT_OK) {
        fprintf(stderr, "context: %s\n", taggant_error_message(error));
        taggant_error_free(error);
        return 1;
    }

    if (taggant_analyze_path(context, argv[3], &result, &error) == TAGGANT_OK) {
        print_result("path", result);
        taggant_result_free(result);
    } else {
        fprintf(stderr, "path: %s\n", taggant_error_message(error));
        taggant_error_free(error);
        status = 1;
    }

    bytes = read_whole(argv[3], &size);
    if (bytes && taggant_analyze_buffer(context, bytes, size, "buffer", &result, &error) == TAGGANT_OK) {
        print_result("buffer", result);
        taggant_result_free(result);
    } else {
        fprintf(stderr, "buffer: %s\n", bytes ? taggant_error_message(error) : "cannot read the file");
        taggant_error_free(error);
        status = 1;
    }
    free(bytes);
    taggant_context_free(context);

    /* The error path: a missing anchor file. */
    context = NULL;
    if (taggant_context_new(missing, 1, NULL, 0, NULL, 0, &context, &error) != TAGGANT_ANCHOR || context
        || !strstr(taggant_error_message(error), missing[0])) {
        fprintf(stderr, "a missing anchor did not fail as it should\n");
        status = 1;
    } else {
        printf("%s: %s\n", taggant_status_name(taggant_error_status(error)), taggant_error_message(error));
    }
    taggant_error_free(error);
    taggant_context_free(context);
    return status;
}
