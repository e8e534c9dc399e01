#!/bin/sh
# Installs the build into a scratch prefix and builds a project that uses the parser
# through find_package(option_parser).
#   install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR
set -eu
build=$1
consumer=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix/usr" >/dev/null
for file in bin/verstamp share/man/man1/verstamp.1 include/option_parser/option_parser.h \
  lib/cmake/option_parser/option_parserConfig.cmake; do
  [ -f "$prefix/usr/$file" ] || { echo "not installed: $file"; exit 1; }
done
cmake -S "$consumer" -B "$prefix/consumer" -DCMAKE_PREFIX_PATH="$prefix/usr" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
out=$("$prefix/consumer/consumer" -n3 --verbose word)
[ "$out" = "count=3 verbose=1 operands=1" ] || { echo "consumer said '$out'"; exit 1; }
echo "installed and used through find_package"
