#!/bin/sh
# scripts/macos-view: first on a small tree of its own with known findings (what
# macOS would compile, what it would not, comments, strings, Linux-only files),
# then on the repository, which must pass.
#   macos_view_test.sh SOURCE_DIR
set -eu
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree/app/platform" "$tmp/tree/engine" "$tmp/tree/tests"

cat >"$tmp/tree/app/guarded.cpp" <<'EOF'
// Every Linux-only name here is behind a guard, in a comment or in a raw string.
#if defined(__linux__)
#include <pty.h>
#include <sys/epoll.h>
#else
#include <util.h>
#endif
/* pipe2, accept4 and
   /proc/self/fd in a comment */
#if defined(SOCK_CLOEXEC) && !defined(QORL_PORTABLE_FALLBACKS)
int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
int s = socket(AF_INET, SOCK_STREAM, 0);
#endif
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34)) && \
    !defined(QORL_PORTABLE_FALLBACKS)
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
#ifndef __APPLE__
const char* opener = "xdg-open";
#endif
const char* doc = R"(a "quoted" word: epoll)";
int my_pipe2_count = 0;  // a name that only contains one
EOF
cat >"$tmp/tree/app/leaks.cpp" <<'EOF'
#include <sys/prctl.h>
#include "linux/if.h"
#if defined(__APPLE__)
int fine = 0;
#elif defined(__linux__)
int skipped = eventfd(0, 0);
#endif
#if defined(__APPLE__) || defined(__linux__)
int both = signalfd(-1, nullptr, 0);
#endif
const char* fds = "/proc/self/fd";  // taken on macOS too
void f() { ::send(fd, p, n, MSG_NOSIGNAL); pipe2(fds, O_CLOEXEC); }
EOF
cat >"$tmp/tree/tests/opener_test.mm" <<'EOF'
#ifdef TARGET_OS_OSX
#endif
NSString* opener = @"xdg-open";
EOF
for f in app/platform/linux.cpp app/platform/linux_window.cpp engine/hold_record_test.cpp \
         tests/desktop_probe.cpp tests/desktop_launcher_test.cpp; do
  printf '#include <pty.h>\nint x = epoll_create1(0);\n' >"$tmp/tree/$f"
done

cat >"$tmp/expected" <<'EOF'
app/leaks.cpp:1: sys/prctl.h
app/leaks.cpp:2: linux/if.h
app/leaks.cpp:9: signalfd
app/leaks.cpp:11: /proc/
app/leaks.cpp:12: MSG_NOSIGNAL
app/leaks.cpp:12: pipe2
tests/opener_test.mm:3: xdg-open
macos-view: 7 Linux-only names in what macOS compiles
EOF
status=0
"$src/scripts/macos-view" "$tmp/tree" >"$tmp/got" || status=$?
if [ "$status" -ne 1 ] || ! diff -u "$tmp/expected" "$tmp/got"; then
  echo "macos-view on its fixture: exit $status, findings differ (above)" >&2
  exit 1
fi

# A Linux-only file that has gone is reported, so the list cannot go stale.
rm "$tmp/tree/tests/desktop_probe.cpp" "$tmp/tree/app/leaks.cpp" "$tmp/tree/tests/opener_test.mm"
status=0
"$src/scripts/macos-view" "$tmp/tree" >"$tmp/got" || status=$?
if [ "$status" -ne 1 ] || ! grep -q 'tests/desktop_probe.cpp is listed as Linux-only but does not exist' "$tmp/got"; then
  echo "macos-view: a missing Linux-only file went unreported (exit $status)" >&2
  cat "$tmp/got" >&2
  exit 1
fi

"$src/scripts/macos-view" "$src"
