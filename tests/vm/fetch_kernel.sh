#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fetches Debian's own amd64 kernel for the test VM and unpacks it, with its modules
# indexed, into DIRECTORY (default: /var/cache/verstamp-tests/kernel). Does nothing when
# it is there already.
#   fetch_kernel.sh [DIRECTORY]
set -eu
dir=${1:-/var/cache/verstamp-tests/kernel}
if [ -f "$dir/version" ]; then
  exit 0
fi
package=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' |
  head -n 1)
[ -n "$package" ] || { echo "no kernel package behind linux-image-amd64" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download "$package" >/dev/null 2>&1) ||
  { echo "apt-get download $package failed" >&2; exit 1; }
mkdir -p "$work/root"
dpkg-deb -x "$work"/*.deb "$work/root"
version=${package#linux-image-}
depmod -b "$work/root" "$version"
mkdir -p "$(dirname "$dir")"
rm -rf "$dir.new"
mv "$work/root" "$dir.new"
echo "$version" >"$dir.new/version"
mv "$dir.new" "$dir"
echo "test kernel $version in $dir"
