// SPDX-License-Identifier: Apache-2.0
#include "run/exit_status.hpp"

namespace run {

int exit_status(const run_tally_t& tally, bool by_verdict)
{
    if (tally.output_failed)
        return exit_error;
    const bool error = tally.failed || tally.skipped != 0;
    if (!by_verdict)
        return error ? exit_error : exit_all_valid;
    // For invalid = 1 and skipped = 2 this returns 2 although `error` is set; without `by_verdict`
    // the same tally has already returned 1 above.
    if (tally.invalid != 0)
        return exit_some_invalid;
    if (error)
        return exit_error;
    if (tally.unverified != 0 || tally.valid == 0)
        return exit_none_invalid_some_unverified;
    return exit_all_valid;
}

}  // namespace run
