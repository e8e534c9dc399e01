#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fetches Debian's samba package for the test VM's SMB server and unpacks it into
# DIRECTORY (default: /var/cache/verstamp-tests/samba); smbd's libraries come from the
# samba-common-bin package's dependencies, installed on this machine. Does nothing when
# it is there already.
#   fetch_samba.sh [DIRECTORY]
set -eu
dir=${1:-/var/cache/verstamp-tests/samba}
if [ -x "$dir/usr/sbin/smbd" ]; then
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download samba >/dev/null 2>&1) ||
  { echo "apt-get download samba failed" >&2; exit 1; }
mkdir -p "$work/root"
dpkg-deb -x "$work"/samba_*.deb "$work/root"
mkdir -p "$(dirname "$dir")"
rm -rf "$dir.new"
mv "$work/root" "$dir.new"
mv "$dir.new" "$dir"
echo "test SMB server in $dir"
