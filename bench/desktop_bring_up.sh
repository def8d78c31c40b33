#!/bin/sh
# The launcher's start-up alone (no window): from nothing on the port to a server
# that answers, as an ordinary user in the test sandbox (tests/desktop_probe.cpp:
# private port, pkill and sudoers), without and with the passwordless rule. Without
# it sudo -n refuses the root start and a user server follows; the two figures
# should lie close together. Each run prints the launcher's own measure of the
# start-up (desktop_probe bring_up).
# Usage: bench/desktop_bring_up.sh BUILD_DIR [RUNS]   (as root, Linux)
set -eu
if [ "$(uname)" != Linux ] || [ "$(id -u)" -ne 0 ]; then
  echo "desktop_bring_up: skipped: it runs as root in the Linux test sandbox"
  exit 0
fi
BUILD=$(cd "$1" && pwd)
RUNS=${2:-5}
HERE=$(cd "$(dirname "$0")" && pwd)
POLICY=$(mktemp)
trap 'rm -f "$POLICY"' EXIT
chmod 644 "$POLICY"

median() { echo "$@" | tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for CASE in norule rule; do
  cat "$HERE/../tests/fixtures/desktop_sudoers" > "$POLICY"
  # The rule for the sandbox's user, as the launcher would write it.
  [ "$CASE" = rule ] && echo "nobody ALL=(root) NOPASSWD: $BUILD/bin/run_server" >> "$POLICY"
  TIMES=""
  for _ in $(seq 1 "$RUNS"); do
    T=$(cd / && env -u QORL_PORT -u QORL_INPROC "$BUILD/bin/desktop_probe" sandbox "$POLICY" -- \
          setpriv --reuid=65534 --regid=65534 --clear-groups "$BUILD/bin/desktop_probe" bring_up |
        sed -n 's/^seconds=//p')
    TIMES="$TIMES $T"
  done
  echo "$CASE: start-up to an answering server, median of $RUNS: $(median $TIMES) s  (all:$TIMES)"
done
