#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a command as root in a scratch copy of this machine: the machine's
# root file system under a copy-on-write layer (overlayfs, in a mount
# namespace of its own), with /proc and /dev. Whatever the command installs,
# changes or removes, dpkg's database included, lands in DIR/upper, which the
# caller inspects afterwards; the machine itself is left as it was. Files the
# command needs must exist before it starts (they are seen at their own
# paths). Needs root (unshare, mount, chroot).
#
#   scratch_root.sh DIR COMMAND [ARG...]
#
# Exits with the command's status; 77 when no scratch root can be made here
# (not root, or no overlayfs).
set -euo pipefail
dir=$1
shift
if [ "$(id -u)" -ne 0 ] || ! command -v unshare > /dev/null; then
  echo "scratch root: needs root and unshare" >&2
  exit 77
fi
rm -rf "$dir"
mkdir -p "$dir/upper" "$dir/work" "$dir/merged"
# shellcheck disable=SC2016 # expanded by the inner shell
exec unshare --mount --propagation private bash -c '
  set -e
  dir=$1
  shift
  mount -t overlay overlay -o "lowerdir=/,upperdir=$dir/upper,workdir=$dir/work" "$dir/merged" 2> "$dir/mount.log" || {
    cat "$dir/mount.log" >&2
    echo "scratch root: overlayfs could not be mounted" >&2
    exit 77
  }
  mount -t proc proc "$dir/merged/proc"
  mount --rbind /dev "$dir/merged/dev"
  exec chroot "$dir/merged" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
' scratch-root "$dir" "$@"
