#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package, checks its fields, unpacks it into a scratch root and runs
# the unpacked tool there.
#   package_test.sh BUILD_DIR ARCH VERSION static|dynamic [EMULATOR_WORDS_JOINED_BY_BARS]
set -eu
build=$1
arch=$2
version=$3
linkage=$4
emulator=$(printf %s "${5:-}" | tr '|' ' ')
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
case $linkage in
  static) [ -z "$(field Depends)" ] || { echo "a static binary depends on nothing"; exit 1; } ;;
  *) field Depends | grep -q 'libc6' || { echo "Depends lacks libc6"; exit 1; } ;;
esac

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
for page in verstamp verstamp-restore; do
  [ -f "$root/usr/share/man/man1/$page.1.gz" ] || { echo "no manual page of $page"; exit 1; }
  gunzip -c "$root/usr/share/man/man1/$page.1.gz" | grep -q '^\.IR\? /usr/share/doc/verstamp/' ||
    { echo "the manual page of $page does not name /usr/share/doc/verstamp/"; exit 1; }
  [ -f "$root/usr/share/bash-completion/completions/$page" ] || { echo "no completion of $page"; exit 1; }
done
[ "$(readlink "$root/usr/bin/verstamp-restore")" = verstamp ] || { echo "no verstamp-restore"; exit 1; }
[ -f "$root/usr/share/doc/verstamp/copyright" ] || { echo "no copyright file"; exit 1; }
[ -f "$root/usr/share/doc/verstamp/changelog.Debian.gz" ] || { echo "no changelog"; exit 1; }
for topic in backup-and-record costs locks-shares-and-other-users oldest-kernels \
             raw-flash-and-ubi read-back; do
  [ -f "$root/usr/share/doc/verstamp/$topic.md" ] || { echo "no $topic.md"; exit 1; }
done

# The label must name the processor that the packaged binary is for: its ELF class
# (byte 4), byte order (byte 5) and machine (bytes 18 and 19, in that byte order).
elf_byte() { od -An -tu1 -j "$1" -N1 "$root/usr/bin/verstamp" | tr -d ' '; }
if [ "$(elf_byte 5)" = 1 ]; then
  machine=$(($(elf_byte 18) + 256 * $(elf_byte 19)))
else
  machine=$((256 * $(elf_byte 18) + $(elf_byte 19)))
fi
case "$(elf_byte 4):$(elf_byte 5):$machine" in
  2:1:62) holds=amd64 ;;
  1:1:3) holds=i386 ;;
  2:1:183) holds=arm64 ;;
  1:1:40) # the hard-float flag, 0x400 of e_flags (bytes 36 to 39)
    if [ $(($(elf_byte 37) & 4)) -ne 0 ]; then holds=armhf; else holds=armel; fi ;;
  2:1:243) holds=riscv64 ;;
  2:2:22) holds=s390x ;;
  2:1:21) holds=ppc64el ;;
  *) holds="unknown ($(elf_byte 4):$(elf_byte 5):$machine)" ;;
esac
[ "$holds" = "$arch" ] || { echo "labelled $arch, but the binary is for $holds"; exit 1; }
out=$($emulator "$root/usr/bin/verstamp" -v)
[ "$out" = "verstamp version: $version" ] || { echo "unpacked verstamp -v said '$out'"; exit 1; }
# Under an emulator the name is handed over as it would be by the kernel.
if [ -n "$emulator" ]; then
  out=$($emulator -0 verstamp-restore "$root/usr/bin/verstamp" -v)
else
  out=$("$root/usr/bin/verstamp-restore" -v)
fi
[ "$out" = "verstamp-restore version: $version" ] || { echo "unpacked verstamp-restore -v said '$out'"; exit 1; }
echo "$deb checked; Depends: $(field Depends)"
