#!/usr/bin/env bash
# Retakes the viewer's picture in docs/lumaview.md: Lumaview on a demo file
# changed after signing, drawn by Qt's offscreen platform (no X server). The
# demo files are made in <folder>/demo and the viewer starts from <folder>,
# so the window shows <folder>/demo/files/... and nothing of the build tree:
# give a short, neutral folder such as /tmp/x.
#
#   scripts/lumaview-screenshot.sh <build dir> <folder> [picture]
#
# The picture defaults to docs/lumaview.png. Needs the targets taggant,
# taggant-sign and viewer_screenshot.
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: lumaview-screenshot.sh <build dir> <folder> [picture]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath -- "$1")/bin
folder=$2
picture=$(realpath -m -- "${3:-$root/docs/lumaview.png}")
for program in taggant taggant-sign viewer_screenshot; do
  if [ ! -x "$bin/$program" ]; then
    echo "lumaview-screenshot: $bin/$program is missing; build the target $program first" >&2
    exit 1
  fi
done
mkdir -p "$folder"
bash "$root/scripts/make-demo-files.sh" "$bin/taggant-sign" "$folder/demo" > /dev/null
cd "$folder"
# Anchors relative to the folder the viewer starts from, as a user gives them.
env -u TAGGANT_REVOKED TAGGANT_ANCHOR=demo/pki/root.pem TAGGANT_ANCHOR_TSA=demo/pki/tsa-root.pem \
  QT_QPA_PLATFORM=offscreen "$bin/viewer_screenshot" "$bin/taggant" demo/files/hash-map-code-tampered.exe \
  "$picture" invalid
