#!/usr/bin/env bash
# make-demo-files.sh replaces <out>/pki and <out>/files: it must refuse an
# output folder that is empty or resolves to the root, before touching
# anything (it would remove /pki and /files).
set -u
script=$1/scripts/make-demo-files.sh
status=0
for out in "" / // /. /.. /tmp/.. ///tmp/../..; do
  err=$(bash "$script" true "$out" 2>&1 >/dev/null)
  code=$?
  if [ "$code" -ne 2 ] || ! grep -q "output folder" <<<"$err"; then
    echo "FAIL: output folder \"$out\": exit $code, \"$err\"" >&2
    status=1
  fi
done
exit $status
