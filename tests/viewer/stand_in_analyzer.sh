#!/bin/sh
# Stands in for the analyzer: records how it was started (its arguments,
# NUL-separated, in $LUMAVIEW_STAND_IN_LOG and its working directory in
# $LUMAVIEW_STAND_IN_LOG.cwd) and copies $LUMAVIEW_CANNED_REPORT to the path
# that follows -r, as the real one writes its report there.
log=${LUMAVIEW_STAND_IN_LOG:?}
pwd > "$log.cwd"
printf '%s\0' "$@" > "$log"
report=
while [ $# -gt 0 ]; do
    if [ "$1" = -r ] && [ $# -gt 1 ]; then report=$2; shift; fi
    shift
done
if [ -n "$report" ] && [ -n "${LUMAVIEW_CANNED_REPORT:-}" ]; then
    cat "$LUMAVIEW_CANNED_REPORT" > "$report"
fi
exit 0
