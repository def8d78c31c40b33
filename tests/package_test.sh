#!/bin/sh
# The Debian package of this build: made by CPack, checked by lintian (no
# errors), every file owned by root, the third-party parts of the served tree
# named in the copyright file; then unpacked into a scratch root (with a blank in
# its path, which the passwordless rule must escape), where the packaged-layout
# tests and the command line run from its tree.
# Usage: package_test.sh BUILD_DIR DESKTOP_LAUNCHER_TESTS
set -u
BUILD=$1
TESTS=$2

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
chmod 755 "$WORK"  # the sandboxed tests run the unpacked programs as nobody

cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$WORK/out" > "$WORK/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$WORK/cpack.log")"
set -- "$WORK"/out/qorl_*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "no single package in $WORK/out: $*"
DEB=$1
echo "package: $(basename "$DEB")"

lintian --fail-on error --tag-display-limit 0 "$DEB" > "$WORK/lintian.log" 2>&1
STATUS=$?
cat "$WORK/lintian.log"
[ $STATUS -eq 0 ] || fail "lintian found errors"

OWNERS=$(dpkg-deb -c "$DEB" | awk '{print $2}' | sort -u)
[ "$OWNERS" = "root/root" ] || fail "files not owned by root: $OWNERS"

DEPENDS=$(dpkg-deb -f "$DEB" Depends)
for NEED in libimobiledevice6 libcurl4 sudo libwebkit2gtk-4.1-0 libc6; do
  echo "$DEPENDS" | grep -q "\\b$NEED\\b" || fail "Depends lacks $NEED: $DEPENDS"
done

ROOT="$WORK/deb root"
dpkg-deb -x "$DEB" "$ROOT" || fail "dpkg-deb -x"
USR="$ROOT/usr"
for FILE in share/qorl/places.tsv share/qorl/qorl_location_session.py share/applications/qorl.desktop share/icons/hicolor/scalable/apps/qorl.svg \
  share/man/man1/qorl.1.gz share/man/man1/nimbret.1.gz share/doc/qorl/copyright; do
  [ -s "$USR/$FILE" ] || fail "missing $FILE"
done
# Every third-party part of the served tree (a directory of its own) has its licence.
for DIR in "$USR"/share/qorl/static/*/; do
  NAME=$(basename "$DIR")
  grep -Eq "^Files:(.* )?usr/share/qorl/static/$NAME/\\*( |\$)" "$USR/share/doc/qorl/copyright" ||
    fail "the copyright file does not cover static/$NAME"
done

# The command line from the unpacked tree.
"$USR/bin/nimbret" help > "$WORK/help.out" 2>&1 || fail "nimbret help: $(cat "$WORK/help.out")"
grep -q doctor "$WORK/help.out" || fail "nimbret help: $(cat "$WORK/help.out")"

QORL_TEST_PACKAGED_PREFIX="$USR" "$TESTS" --gtest_filter='Packaged.*' || fail "packaged-layout tests"
echo "package test passed"
