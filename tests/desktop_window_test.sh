#!/bin/sh
# The desktop window under Xvfb, run inside desktop_probe's sandbox (its own
# loopback, so the default port is the test's).
#   1. A current server already answers (the probe's page server, whose page calls
#      both bridge methods through the page's bridge.js): the window opens on the
#      address with its title and sizes, the calls come back true, and closing the
#      window leaves that reused server running.
#   2. Nothing answers: the launcher starts its own server (no sudo rule here, so a
#      user server), the map page shows the simulated phone (screenshot saved in the
#      build tree), and closing the window stops that child.
# Usage: desktop_window_test.sh BIN_DIR BUILD_DIR
set -u
BIN=$1
BUILD=$2
URL=http://127.0.0.1:8790

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

WORK=$(mktemp -d)
cleanup() {
  for pid in ${PAGE:-} ${QORL:-}; do kill "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# The simulated phone, and an opener of links that records what it was given.
mkdir -p "$WORK/devsim" "$WORK/tools"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/opened"\n' "$WORK" > "$WORK/tools/xdg-open"
chmod 755 "$WORK/tools/xdg-open"
export PATH="$WORK/tools:$BUILD/devsim/bin:$PATH"
export QORL_DEVSIM_DIR="$WORK/devsim"
unset QORL_PORT QORL_INPROC

the_window() {
  for _ in $(seq 1 300); do
    w=$(xdotool search --onlyvisible --name '^Qorl$' 2>/dev/null | head -n 1)
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.2
  done
  return 1
}

size_of() { xdotool getwindowgeometry "$1" | sed -n 's/.*Geometry: *//p'; }

answers() { curl -s -o /dev/null -m 2 "$URL/api/device"; }

alive() {  # a zombie has ended too
  [ -r "/proc/$1/stat" ] && ! sed 's/.*) //' "/proc/$1/stat" | grep -q '^Z'
}

ended_within() {  # pid seconds
  for _ in $(seq 1 $(($2 * 10))); do
    alive "$1" || return 0
    sleep 0.1
  done
  return 1
}

# --- 1. a reused server and the bridge ---
"$BIN/desktop_probe" page-server > "$WORK/page.out" 2>&1 &
PAGE=$!
for _ in $(seq 1 50); do answers && break; sleep 0.1; done
answers || fail "the page server does not answer"

# In the development layout the server-mode argument is ignored: the window opens.
"$BIN/qorl" qorl-serve > "$WORK/qorl1.out" 2>&1 &
QORL=$!
W=$(the_window) || fail "no window titled Qorl"
[ "$(size_of "$W")" = "1160x800" ] || fail "initial size $(size_of "$W")"
xdotool windowsize "$W" 300 200
sleep 1
SIZE=$(size_of "$W")
[ "${SIZE%x*}" -ge 940 ] && [ "${SIZE#*x}" -ge 640 ] || fail "shrunk to $SIZE"

for _ in $(seq 1 300); do grep -q '^result=' "$WORK/page.out" && break; sleep 0.1; done
RESULT=$(sed -n 's/^result=//p' "$WORK/page.out")
[ "$RESULT" = '{"available":true,"open_url":true,"enable_teleport":true}' ] ||
  fail "bridge answers: $RESULT"
[ "$(cat "$WORK/opened" 2>/dev/null)" = "https://example.test/?q=a b&c=é" ] ||
  fail "xdg-open got: $(cat "$WORK/opened" 2>/dev/null)"

"$BIN/desktop_probe" close-window "$W" || fail "cannot ask the window to close"
ended_within "$QORL" 15 || fail "the launcher did not end after the close"
wait "$QORL"
[ $? -eq 0 ] || fail "launcher exit status after a normal close: $(cat "$WORK/qorl1.out")"
QORL=
alive "$PAGE" && answers || fail "the reused server was stopped"
kill "$PAGE"
wait "$PAGE" 2>/dev/null
PAGE=
for _ in $(seq 1 50); do answers || break; sleep 0.1; done

# --- 2. the launcher's own server and the map page ---
"$BIN/qorl" > "$WORK/qorl2.out" 2>&1 &
QORL=$!
W=$(the_window) || fail "no window on the second start"
SERVER=$(pgrep -P "$QORL" | head -n 1)
[ -n "$SERVER" ] || fail "no server child"
answers || fail "the launcher's server does not answer"
# The page polls the status; give it time to show the phone, then keep a picture.
phone_listed() { curl -s -m 2 "$URL/api/status" | grep -q 'Demo iPhone'; }
for _ in $(seq 1 100); do phone_listed && break; sleep 0.2; done
phone_listed || fail "the launcher's server does not list the simulated phone"
sleep 4
import -window "$W" "$BUILD/desktop-window.png" || fail "no screenshot"

"$BIN/desktop_probe" close-window "$W" || fail "cannot ask the window to close"
ended_within "$QORL" 15 || fail "the launcher did not end after the close"
wait "$QORL"
[ $? -eq 0 ] || fail "launcher exit status: $(cat "$WORK/qorl2.out")"
QORL=
ended_within "$SERVER" 5 || fail "the server child outlived the window"
answers && fail "the port still answers after the close"
echo "window test passed; screenshot: $BUILD/desktop-window.png"
