#!/bin/sh
# Start-to-first-paint of the desktop program when no server runs yet, and the
# launcher's resident memory with the window open, under Xvfb in the test sandbox
# (tests/desktop_probe.cpp: private port, pkill and sudoers). Two cases:
#   norule  no passwordless rule: sudo -n refuses the root start, then a user server
#   rule    the rule is in place: the root server answers at once
# "First paint" is the first screenshot in which the page's dark header shows; the
# screen is sampled every ~50 ms, so figures are good to about that.
# Usage: bench/desktop_first_paint.sh BUILD_DIR [RUNS]   (as root)
set -eu
if [ "$(uname)" != Linux ]; then
  echo "desktop_first_paint: skipped: it runs in the Linux test sandbox under Xvfb"
  exit 0
fi
BUILD=$(cd "$1" && pwd)
RUNS=${2:-5}
BIN=$BUILD/bin
HERE=$(cd "$(dirname "$0")" && pwd)

if [ -z "${QORL_SANDBOX_DIR:-}" ]; then
  POLICY=$(mktemp)
  trap 'rm -f "$POLICY"' EXIT
  for CASE in norule rule; do
    cat "$HERE/../tests/fixtures/desktop_sudoers" > "$POLICY"
    # As the launcher's rule would say it for root (no special characters here).
    [ "$CASE" = rule ] && echo "root ALL=(root) NOPASSWD: $BIN/run_server" >> "$POLICY"
    "$BIN/desktop_probe" sandbox "$POLICY" -- \
      xvfb-run -a -s "-screen 0 1280x900x24" /bin/sh "$0" "$BUILD" "$RUNS" "$CASE"
  done
  exit 0
fi

CASE=$3
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/devsim"
export PATH="$BUILD/devsim/bin:$PATH" QORL_DEVSIM_DIR="$WORK/devsim"
unset QORL_PORT QORL_INPROC

now() { date +%s.%N; }

painted() {  # the page's header is dark; an unpainted view is white
  PIXEL=$(import -window root -crop 1x1+300+12 -depth 8 txt:- 2>/dev/null | tail -n 1)
  case "$PIXEL" in *"#FFFFFF"* | *"#000000"* | "") return 1 ;; *) return 0 ;; esac
}

TIMES=""
RSS=""
for RUN in $(seq 1 "$RUNS"); do
  START=$(now)
  "$BIN/qorl" > "$WORK/qorl.out" 2>&1 &
  QORL=$!
  until painted; do sleep 0.03; done
  END=$(now)
  TIMES="$TIMES $(echo "$END - $START" | bc)"
  sleep 2
  RSS="$RSS $(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$QORL/status")"
  WEB=0
  for P in $(pgrep 'WebKit(Web|Netw)'); do
    KB=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$P/status" 2>/dev/null)
    WEB=$((WEB + ${KB:-0}))
  done
  W=$(xdotool search --onlyvisible --name '^Qorl$' | head -n 1)
  "$BIN/desktop_probe" close-window "$W"
  wait "$QORL"
  # the next run starts with nothing on the port
  while curl -s -o /dev/null -m 1 http://127.0.0.1:8790/api/device; do sleep 0.2; done
done

median() { echo "$@" | tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "$CASE: start to first paint, median of $RUNS: $(median $TIMES) s  (all:$TIMES)"
echo "$CASE: launcher RSS with the window open, median: $(median $RSS) kB;" \
  "WebKit's web and network processes: $WEB kB (last run)"
