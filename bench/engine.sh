#!/usr/bin/env bash
# Engine figures: start-up of `nimbret` against an empty process, and what
# list_devices adds over the bare device tool run it makes.
set -euo pipefail
build=${1:-build}
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
export QORL_DEVSIM_DIR="$state"

echo "== start-up: nimbret (usage text) against /bin/true"
hyperfine -N --warmup 20 --runs 300 --export-json "$state/startup.json" \
  "$build/bin/nimbret" /bin/true >/dev/null
python3 - "$state/startup.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
n, t = [v for k, v in r.items() if "nimbret" in k][0], r["/bin/true"]
print(f"nimbret {n*1e3:.2f} ms, /bin/true {t*1e3:.2f} ms, ratio {n/t:.2f} (target <= 3)")
PY

echo "== list_devices against the bare device tool run"
"$build/bin/engine_bench" --benchmark_format=json --benchmark_out="$state/engine.json" \
  --benchmark_out_format=json --benchmark_filter='BareToolRun|ListDevices' >/dev/null
python3 - "$state/engine.json" <<'PY'
import json, sys
b = {x["name"]: x["real_time"] for x in json.load(open(sys.argv[1]))["benchmarks"]}
bare, listed = b["BM_BareToolRun/min_time:2.000"], b["BM_ListDevices/min_time:2.000"]
print(f"bare run {bare:.3f} ms, list_devices {listed:.3f} ms, ratio {listed/bare:.3f} (target <= 1.10)")
PY
