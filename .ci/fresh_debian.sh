#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the README's promise: in a fresh minimal Debian (debootstrap --variant=minbase)
# with only the README's package line installed, its two commands pass, as root.
#   .ci/fresh_debian.sh SUITE
set -euo pipefail
cd "$(dirname "$0")/.."
suite=${1:-trixie}

# The README's lines, taken from the README itself so that what CI runs is what it says.
packages=$(grep -m1 '^apt-get install ' README.md)
mapfile -t commands < <(sed -n '/^```sh$/,/^```$/p' README.md | sed -n '2,3p' | sed 's/ *#.*$//')
[[ ${#commands[@]} == 2 && $packages ]] || { echo "README's commands not found" >&2; exit 1; }

# The mirror that apt on this machine uses.
mirror=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/*.sources \
  2>/dev/null | grep -m1 '/debian/*$' || true)
mirror=${mirror:-$(awk '$1 == "deb" && $3 !~ /security/ { print $2; exit }' /etc/apt/sources.list)}

base=$(mktemp -d)
root=$base/root
cleanup() {
  for mounted in dev sys proc; do
    umount -R "$root/$mounted" 2>/dev/null || umount -lR "$root/$mounted" 2>/dev/null || true
  done
  rm -rf --one-file-system "$base"
}
trap cleanup EXIT

started=$SECONDS
debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$base/debootstrap.log" 2>&1 ||
  { tail -n 30 "$base/debootstrap.log"; exit 1; }
echo "debootstrap $suite from $mirror: $((SECONDS - started)) s"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys"
mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev"
git clone -q . "$root/root/verstamp"
in_chroot() {
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive sh -c "cd /root/verstamp && $1"
}

started=$SECONDS
in_chroot "apt-get update -q >/dev/null && ${packages/apt-get install/apt-get install -y -q} >/dev/null"
echo "the README's package line: $((SECONDS - started)) s"
for command in "${commands[@]}"; do
  started=$SECONDS
  echo "== in the fresh $suite: $command"
  in_chroot "$command" >"$base/output.log" 2>&1 || { tail -n 80 "$base/output.log"; exit 1; }
  if grep -q 'tests passed' "$base/output.log"; then
    grep -E 'tests passed|Total Test time' "$base/output.log"
    echo "skipped: $(grep -c 'Skipped' "$base/output.log" || true)"
  else
    tail -n 6 "$base/output.log"
  fi
  echo "took $((SECONDS - started)) s"
done
