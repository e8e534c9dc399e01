#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds Debian's own libsodium, as this machine's suite has it, as a static library for the
# boards' TRIPLE into PREFIX: Debian ships no riscv64 libraries before Debian 13, and none
# of any foreign architecture without multiarch, so the static board builds take it from
# Debian's source package. Does nothing when PREFIX holds it already.
#   cross_libsodium.sh TRIPLE PREFIX
set -euo pipefail
triple=$1
prefix=$2
if [ -f "$prefix/lib/libsodium.a" ] && [ -f "$prefix/include/sodium.h" ]; then
  exit 0
fi
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
mirror=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/*.sources \
  2>/dev/null | grep -m1 '/debian/*$' || true)
mirror=${mirror:-$(awk '$1 == "deb" && $3 !~ /security/ { print $2; exit }' /etc/apt/sources.list \
  2>/dev/null || true)}
mirror=${mirror:-http://deb.debian.org/debian}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sources" "$work/lists/partial"
for part in "$suite" "$suite-updates"; do
  printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s %s main\n' \
    "$mirror" "$part" >>"$work/sources/debian-src.list"
done
apt_own=(-o Dir::Etc::SourceList="$work/sources/debian-src.list" -o Dir::Etc::SourceParts=/dev/null
  -o Dir::State::Lists="$work/lists" -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
apt-get "${apt_own[@]}" update -q >"$work/apt.log" 2>&1 || { tail -n 20 "$work/apt.log"; exit 1; }
(cd "$work" && apt-get "${apt_own[@]}" source --download-only libsodium >>"$work/apt.log" 2>&1) ||
  { tail -n 20 "$work/apt.log"; exit 1; }
dpkg-source -x "$work"/libsodium_*.dsc "$work/src" >>"$work/apt.log" 2>&1 ||
  { tail -n 20 "$work/apt.log"; exit 1; }
cd "$work/src"
autoreconf -fi >"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log"; exit 1; }
# Only the keyed hash is used: the minimal library, in sections the link can drop.
./configure -q --host="$triple" --prefix="$prefix.new" --disable-shared --enable-static \
  --enable-minimal --disable-dependency-tracking \
  CFLAGS="-Os -ffunction-sections -fdata-sections" >>"$work/build.log" 2>&1 ||
  { tail -n 30 "$work/build.log"; exit 1; }
make -j"$(nproc)" install >>"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log"; exit 1; }
rm -rf "$prefix"
mv "$prefix.new" "$prefix"
echo "libsodium $(sed -n 's/^Version: //p' "$work"/libsodium_*.dsc) for $triple in $prefix"
