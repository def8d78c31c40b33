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
#   3. Files (the probe's files page): a click on a file input opens the file
#      chooser, a path typed there reaches the page as the file's name and text,
#      and the page's export (the map page's own download code) is saved in the
#      XDG Downloads folder beside, never over, a file of the same name.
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
# --- 3. importing and exporting files in the window ---
mkdir -p "$WORK/config" "$WORK/downloads" "$WORK/pick"
printf 'XDG_DOWNLOAD_DIR="%s/downloads"\n' "$WORK" > "$WORK/config/user-dirs.dirs"
printf 'kept\n' > "$WORK/downloads/qorl-export.gpx"
printf '<gpx>imported \303\274</gpx>\n' > "$WORK/pick/my route.gpx"
"$BIN/desktop_probe" page-server files > "$WORK/files.out" 2>&1 &
PAGE=$!
for _ in $(seq 1 50); do answers && break; sleep 0.1; done
answers || fail "the files page server does not answer"
XDG_CONFIG_HOME="$WORK/config" GTK_USE_PORTAL=0 "$BIN/qorl" > "$WORK/qorl3.out" 2>&1 &
QORL=$!
W=$(the_window) || fail "no window on the third start"
# The page loads in a few seconds; a click before its input is there lands on
# nothing, so click again until the chooser opens.
D=
for _ in $(seq 1 20); do
  xdotool mousemove --window "$W" 580 200 click 1
  for _ in $(seq 1 10); do
    D=$(xdotool search --onlyvisible --name '^Select File' 2>/dev/null | head -n 1)
    [ -n "$D" ] && break 2
    sleep 0.2
  done
done
[ -n "$D" ] || fail "a click on the file input opened no file chooser"
sleep 1
xdotool mousemove --window "$D" 20 20
xdotool windowfocus --sync "$D" 2>/dev/null
# A typed "/" opens the chooser's location field, which keys typed at once can
# outrun; once it is up, the whole path replaces what it holds. Enter picks the file.
xdotool type "/"
sleep 1
xdotool key ctrl+a
xdotool type --delay 20 "$WORK/pick/my route.gpx"
sleep 0.5
for _ in 1 2 3; do
  xdotool key Return
  sleep 1
  xdotool search --onlyvisible --name '^Select File' >/dev/null 2>&1 || break
done
for _ in $(seq 1 100); do grep -q '^result=' "$WORK/files.out" && break; sleep 0.1; done
IMPORTED=$(sed -n 's/^result=//p' "$WORK/files.out" | head -n 1)
[ "$IMPORTED" = "$(printf '{"name":"my route.gpx","text":"<gpx>imported \303\274</gpx>\\n"}')" ] ||
  fail "the page read: $IMPORTED"

xdotool mousemove --window "$W" 580 600 click 1
SAVED="$WORK/downloads/qorl-export (1).gpx"
for _ in $(seq 1 100); do
  [ "$(cat "$SAVED" 2>/dev/null)" = "$(printf '<gpx>exported \303\251</gpx>')" ] && break
  sleep 0.1
done
[ "$(cat "$SAVED" 2>/dev/null)" = "$(printf '<gpx>exported \303\251</gpx>')" ] ||
  fail "no export saved: $(ls -A "$WORK/downloads"; sed -n 's/^result=//p' "$WORK/files.out")"
[ "$(cat "$WORK/downloads/qorl-export.gpx")" = kept ] || fail "the export overwrote a file"
[ "$(ls -A "$WORK/downloads" | wc -l)" -eq 2 ] || fail "downloads: $(ls -A "$WORK/downloads")"

"$BIN/desktop_probe" close-window "$W" || fail "cannot ask the window to close"
ended_within "$QORL" 15 || fail "the launcher did not end after the close"
wait "$QORL"
[ $? -eq 0 ] || fail "launcher exit status: $(cat "$WORK/qorl3.out")"
QORL=
kill "$PAGE"
wait "$PAGE" 2>/dev/null
PAGE=
echo "window test passed; screenshot: $BUILD/desktop-window.png"
