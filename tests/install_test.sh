#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a scratch prefix, then builds two programs against the
# installed parser: a C++ project through find_package(option_parser), and a C11
# program through pkg-config.
#   install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR C_CONSUMER_SOURCE VERSION
set -eu
build=$1
consumer=$2
c_consumer=$3
version=$4
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix/usr" >/dev/null
for file in bin/verstamp bin/verstamp-restore share/man/man1/verstamp.1.gz \
  share/man/man1/verstamp-restore.1.gz share/bash-completion/completions/verstamp \
  share/bash-completion/completions/verstamp-restore share/doc/verstamp/backup-and-record.md \
  share/doc/verstamp/costs.md share/doc/verstamp/locks-shares-and-other-users.md \
  share/doc/verstamp/oldest-kernels.md share/doc/verstamp/raw-flash-and-ubi.md \
  share/doc/verstamp/read-back.md \
  include/option_parser/option_parser.h lib/cmake/option_parser/option_parserConfig.cmake; do
  [ -f "$prefix/usr/$file" ] || { echo "not installed: $file"; exit 1; }
done
for page in verstamp verstamp-restore; do
  gunzip -c "$prefix/usr/share/man/man1/$page.1.gz" | grep -q "^\.IR\? $prefix/usr/share/doc/verstamp/" ||
    { echo "the manual page of $page does not name $prefix/usr/share/doc/verstamp/"; exit 1; }
done
out=$("$prefix/usr/bin/verstamp" -v)
[ "$out" = "verstamp version: $version" ] || { echo "installed verstamp -v said '$out'"; exit 1; }
out=$("$prefix/usr/bin/verstamp-restore" -v)
[ "$out" = "verstamp-restore version: $version" ] || { echo "installed verstamp-restore -v said '$out'"; exit 1; }

cmake -S "$consumer" -B "$prefix/consumer" -DCMAKE_PREFIX_PATH="$prefix/usr" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
out=$("$prefix/consumer/consumer" -n3 --verbose word)
[ "$out" = "count=3 verbose=1 operands=1" ] || { echo "consumer said '$out'"; exit 1; }
echo "installed and used through find_package"

pc=$(find "$prefix/usr" -name option_parser.pc)
[ -n "$pc" ] || { echo "no option_parser.pc installed"; exit 1; }
# Only the scratch prefix is searched, so the file must find its own way there.
export PKG_CONFIG_LIBDIR="${pc%/*}"
[ "$(pkg-config --modversion option_parser)" = "$version" ] || { echo "wrong .pc version"; exit 1; }
# shellcheck disable=SC2046
gcc -std=c11 -Wall -Wextra -Werror -pedantic -o "$prefix/c_consumer" "$c_consumer" \
  $(pkg-config --cflags --libs option_parser)
out=$("$prefix/c_consumer" -I a --include=b op -vIc)
expected="includes=3 first=a second=b collected=3:a,b,c,none verbose=1 operands=1:op"
[ "$out" = "$expected" ] || { echo "C consumer said '$out'"; exit 1; }
status=0
err=$("$prefix/c_consumer" --talk -V 2>&1 >/dev/null) || status=$?
expected="$prefix/c_consumer: -V: option may not be repeated (in any long or short form)"
[ "$status" = 1 ] && [ "$err" = "$expected" ] || { echo "C consumer error: $status '$err'"; exit 1; }
echo "installed and used from C through pkg-config"
