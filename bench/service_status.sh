#!/usr/bin/env bash
# /api/status against the work it must do: two device tool listings and the tunnel
# probes. The simulator's tunnel daemon runs, so the probes hit a live endpoint and
# `ready` takes its second probe. All commands run in one hyperfine run.
set -euo pipefail
source "$(dirname "$0")/service_common.sh"
echo '{"tunnel_delay": 0}' >"$state/scenario.json"
pymobiledevice3 remote tunneld >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do curl -fs -o /dev/null http://127.0.0.1:49151/ && break; sleep 0.02; done
start_service
base="http://127.0.0.1:$port"

# status: one client process asking the service (two listings + probes inside).
# tools: the two listings alone, from a shell; shell: that shell's own cost.
# probes: the two tunnel probes (a connection each, as the engine makes them) from one
# client process; client: that client process
# with one trivial request. The service's share of a status call is status - client;
# the work it cannot avoid is (tools - shell) + (probes - client).
hyperfine -N --warmup 10 --runs 200 --export-json "$state/status.json" \
  -n status "sh -c 'exec curl -s -o /dev/null $base/api/status'" \
  -n client "sh -c 'exec curl -s -o /dev/null $base/static/icon.svg'" \
  -n tools "sh -c 'pymobiledevice3 usbmux list --usb >/dev/null; exec pymobiledevice3 usbmux list --usb >/dev/null'" \
  -n probes "sh -c 'exec curl -s -H Connection:close -o /dev/null http://127.0.0.1:49151/ -o /dev/null http://127.0.0.1:49151/'" \
  -n shell "sh -c 'exec true'" >/dev/null
python3 - "$state/status.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
own = r["status"] - r["client"]
work = (r["tools"] - r["shell"]) + max(r["probes"] - r["client"], 0)
print(f"status {r['status']*1e3:.2f} ms, client {r['client']*1e3:.2f} ms, "
      f"tools {r['tools']*1e3:.2f} ms, shell {r['shell']*1e3:.2f} ms, probes {r['probes']*1e3:.2f} ms")
print(f"service share {own*1e3:.2f} ms over tool runs and probes {work*1e3:.2f} ms: "
      f"ratio {own/work:.3f} (target <= 1.15)")
PY
