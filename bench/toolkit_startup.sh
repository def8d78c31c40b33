#!/usr/bin/env bash
# The real device toolkit's start-up cost here, beside the simulator's: `version`,
# and `set` failing at once for want of a phone (a multiplexer that answers, no phone
# on it). Later figures of teleport time are stated against this cost. The real
# toolkit is the pinned release scripts/bootstrap installs in build/toolkit-venv.
set -euo pipefail
build=${1:-build}
venv=${QORL_TOOLKIT_VENV:-build/toolkit-venv}
real="$venv/bin/pymobiledevice3"
sim="$build/devsim/bin/pymobiledevice3"
if [ ! -x "$real" ]; then
  echo "skipped: no pinned toolkit in $venv (scripts/bootstrap installs it)"
  exit 0
fi
state=$(mktemp -d)
chmod 700 "$state"
mux_pid=
cleanup() {
  [ -n "$mux_pid" ] && kill "$mux_pid" 2>/dev/null && wait "$mux_pid" 2>/dev/null
  rm -rf "$state"
}
trap cleanup EXIT
echo '{"version":"11.45.0","phones":[]}' >"$state/scenario.json"
QORL_DEVSIM_DIR="$state" "$build/devsim/devsim-usbmuxd" &
mux_pid=$!
for _ in $(seq 100); do [ -S "$state/usbmuxd.sock" ] && break; sleep 0.05; done
export QORL_DEVSIM_DIR="$state" USBMUXD_SOCKET_ADDRESS="$state/usbmuxd.sock"
set_args="developer dvt simulate-location set -- 48.8583701 2.2944813"

echo "== start-up: real toolkit $("$real" version) against the simulator (medians, 10 runs each)"
# `set` fails (status 1) in both for want of a phone: -i takes that as the expected end.
hyperfine -N -i --warmup 2 --runs 10 --export-json "$state/startup.json" \
  -n "real version" "$real version" \
  -n "simulator version" "$sim version" \
  -n "real set, no phone" "$real $set_args" \
  -n "simulator set, no phone" "$sim $set_args" >/dev/null 2>&1
python3 - "$state/startup.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
for what in ("version", "set, no phone"):
    real, sim = r["real " + what], r["simulator " + what]
    print(f"{what}: real {real['median']*1e3:.0f} ms (user {real['user']*1e3:.0f} ms), "
          f"simulator {sim['median']*1e3:.2f} ms, ratio {real['median']/sim['median']:.0f}")
PY
