#!/usr/bin/env bash
# /api/status against the work it must do: two device tool listings and the tunnel
# probes. The simulator's tunnel daemon runs, so the probes hit a live endpoint and
# `ready` takes its second probe. All commands run in one hyperfine run; the cost of
# the client itself (sh + curl + one trivial request) is taken off both sides.
set -euo pipefail
source "$(dirname "$0")/service_common.sh"
echo '{"tunnel_delay": 0}' >"$state/scenario.json"
pymobiledevice3 remote tunneld >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do curl -fs -o /dev/null http://127.0.0.1:49151/ && break; sleep 0.02; done
start_service
base="http://127.0.0.1:$port"
probe="http://127.0.0.1:49151/"

hyperfine -N --warmup 10 --runs 200 --export-json "$state/status.json" \
  -n status "sh -c 'exec curl -s -o /dev/null $base/api/status'" \
  -n work "sh -c 'pymobiledevice3 usbmux list --usb >/dev/null; pymobiledevice3 usbmux list --usb >/dev/null; exec curl -s -o /dev/null $probe -o /dev/null $probe'" \
  -n client "sh -c 'exec curl -s -o /dev/null $base/static/icon.svg'" >/dev/null
python3 - "$state/status.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
s, w, c = r["status"], r["work"], r["client"]
print(f"status {s*1e3:.2f} ms, work {w*1e3:.2f} ms, client {c*1e3:.2f} ms")
print(f"service share {(s-c)*1e3:.2f} ms over work {(w-c)*1e3:.2f} ms: ratio {(s-c)/(w-c):.3f} (target <= 1.20)")
PY
