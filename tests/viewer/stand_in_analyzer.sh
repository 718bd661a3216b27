#!/bin/sh
# Stands in for the analyzer: records how it was started (its arguments,
# NUL-separated, in $LUMAVIEW_STAND_IN_LOG, its working directory in
# $LUMAVIEW_STAND_IN_LOG.cwd and its process id in $LUMAVIEW_STAND_IN_LOG.pid)
# and copies $LUMAVIEW_CANNED_REPORT to the path that follows -r, as the real
# one writes its report there. Then, as asked:
#   LUMAVIEW_STAND_IN_STDERR  a line written to standard error
#   LUMAVIEW_STAND_IN_EXIT    the exit code ("crash": it dies of SIGSEGV)
#   LUMAVIEW_STAND_IN_SLEEP   seconds to sleep first, as this very process
#   LUMAVIEW_STAND_IN_ON_TERM with SLEEP: "record" notes a SIGTERM in
#                             $LUMAVIEW_STAND_IN_LOG.term and exits 143, as
#                             the analyzer does; "ignore" ignores SIGTERM
# It writes $LUMAVIEW_CANNED_JSON to the file that follows --json (standard
# output for "-"), appends a line to $LUMAVIEW_STAND_IN_LOG.runs for every
# start, and writes the trust variables it got (TAGGANT_ANCHOR, TAGGANT_ANCHOR_TSA,
# TAGGANT_ANCHOR_DIR, TAGGANT_REVOKED) to $LUMAVIEW_STAND_IN_LOG.env; other TAGGANT_* variables of
# the caller's environment (a build's settings) are not the viewer's doing.
log=${LUMAVIEW_STAND_IN_LOG:?}
echo run >> "$log.runs"
env | grep -E '^TAGGANT_(ANCHOR|ANCHOR_TSA|ANCHOR_DIR|REVOKED)=' | sort > "$log.env"
pwd > "$log.cwd"
echo $$ > "$log.pid"
printf '%s\0' "$@" > "$log"
report=
json=
while [ $# -gt 0 ]; do
    if [ "$1" = -r ] && [ $# -gt 1 ]; then report=$2; shift
    elif [ "$1" = --json ] && [ $# -gt 1 ]; then json=$2; shift; fi
    shift
done
if [ -n "$report" ] && [ -n "${LUMAVIEW_CANNED_REPORT:-}" ]; then
    cat "$LUMAVIEW_CANNED_REPORT" > "$report"
fi
if [ -n "$json" ] && [ -n "${LUMAVIEW_CANNED_JSON:-}" ]; then
    if [ "$json" = - ]; then cat "$LUMAVIEW_CANNED_JSON"; else cat "$LUMAVIEW_CANNED_JSON" > "$json"; fi
fi
if [ -n "${LUMAVIEW_STAND_IN_STDERR:-}" ]; then
    printf '%s\n' "$LUMAVIEW_STAND_IN_STDERR" >&2
fi
if [ -n "${LUMAVIEW_STAND_IN_SLEEP:-}" ]; then
    case ${LUMAVIEW_STAND_IN_ON_TERM:-} in
        record)
            trap 'echo TERM > "$log.term"; kill "$sleeper" 2>/dev/null; exit 143' TERM
            sleep "$LUMAVIEW_STAND_IN_SLEEP" & sleeper=$!
            wait "$sleeper"
            exit 0 ;;
        ignore)
            trap '' TERM
            exec sleep "$LUMAVIEW_STAND_IN_SLEEP" ;;
    esac
    # exec: the process the viewer ends is the one that sleeps.
    exec sleep "$LUMAVIEW_STAND_IN_SLEEP"
fi
case ${LUMAVIEW_STAND_IN_EXIT:-0} in
    crash) kill -SEGV $$ ;;
    *) exit "${LUMAVIEW_STAND_IN_EXIT:-0}" ;;
esac
