#!/bin/sh
# Builds the Debian package, checks its fields, unpacks it into a scratch root and runs
# the unpacked tool there.
#   package_test.sh BUILD_DIR ARCH VERSION [EMULATOR_WORDS_JOINED_BY_BARS]
set -eu
build=$1
arch=$2
version=$3
emulator=$(printf %s "${4:-}" | tr '|' ' ')
cd "$build"
cpack -G DEB --config CPackConfig.cmake >cpack.log 2>&1 || { cat cpack.log; exit 1; }
deb=packages/verstamp_${version}-1_$arch.deb
[ -f "$deb" ] || { echo "missing $deb"; ls packages; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
expect_field() {
  [ "$(field "$1")" = "$2" ] || { echo "$1 is '$(field "$1")', expected '$2'"; exit 1; }
}
expect_field Package verstamp
expect_field Version "$version-1"
expect_field Architecture "$arch"
expect_field Section utils
[ -n "$(field Maintainer)" ] || { echo "no Maintainer"; exit 1; }
field Description | grep -q 'misc_backup' || { echo "no Description"; exit 1; }
case $arch in
  arm64) [ -z "$(field Depends)" ] || { echo "a static binary depends on nothing"; exit 1; } ;;
  *) field Depends | grep -q 'libc6' || { echo "Depends lacks libc6"; exit 1; } ;;
esac

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
[ -f "$root/usr/share/man/man1/verstamp.1" ] || { echo "no manual page"; exit 1; }
[ -f "$root/usr/share/bash-completion/completions/verstamp" ] || { echo "no completion"; exit 1; }
out=$($emulator "$root/usr/bin/verstamp" -v)
[ "$out" = "verstamp version: $version" ] || { echo "unpacked verstamp -v said '$out'"; exit 1; }
echo "$deb checked; Depends: $(field Depends)"
