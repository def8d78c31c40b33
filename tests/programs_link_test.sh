#!/bin/sh
# The programs are linked without OpenSSL: only the tests' TLS peer uses it, and
# Apple's linker keeps a reference to every library named on the link line, so a
# program linked with it would load it at launch (and a bundle would have to carry
# it). Reads each program's link command from the Ninja build.
#   programs_link_test.sh NINJA BUILD_DIR TARGET...
set -eu
ninja=$1
build=$2
shift 2
status=0
for target in "$@"; do
  link=$("$ninja" -C "$build" -t commands "$target" | tail -n 1)
  case $link in
    *"$target"*) ;;
    *) echo "no link command for $target: $link" >&2; status=1; continue ;;
  esac
  if printf '%s\n' "$link" | tr ' ' '\n' | grep -E '(libssl|libcrypto)[.-]|-l(ssl|crypto)$'; then
    echo "$target is linked with OpenSSL (above)" >&2
    status=1
  fi
done
exit $status
