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

echo "== start-up: the checkout's ./nimbret (a link to the build's program) against /bin/true"
if [ "$build" = build ] && [ -x build/bin/nimbret ]; then
  hyperfine -N --warmup 20 --runs 300 --export-json "$state/wrapper.json" \
    ./nimbret /bin/true >/dev/null
  python3 - "$state/wrapper.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
w, t = r["./nimbret"], r["/bin/true"]
print(f"./nimbret {w*1e3:.2f} ms, /bin/true {t*1e3:.2f} ms, ratio {w/t:.2f} (target <= 2)")
PY
else
  echo "skipped: ./nimbret links to the checkout's build/ only"
fi

echo "== list_devices against the bare device tool run"
"$build/bin/engine_bench" --benchmark_format=json --benchmark_out="$state/engine.json" \
  --benchmark_out_format=json --benchmark_filter='BareToolRun|ListDevices' --benchmark_min_time=0.5 \
  --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true >/dev/null
python3 - "$state/engine.json" <<'PY'
import json, sys
# Medians of interleaved repetitions. The wall times include the tool's own run and
# the machine's noise; the CPU time of our process is what list_devices itself adds.
med = {x["run_name"]: x for x in json.load(open(sys.argv[1]))["benchmarks"]
       if x.get("aggregate_name") == "median"}
bare, listed = med["BM_BareToolRun"], med["BM_ListDevices"]
wall_ratio = listed["real_time"] / bare["real_time"]
added = listed["cpu_time"] - bare["cpu_time"]
print(f"bare run {bare['real_time']:.3f} ms, list_devices {listed['real_time']:.3f} ms "
      f"(wall medians of 9), ratio {wall_ratio:.3f} (target <= 1.10)")
print(f"our own CPU time: bare {bare['cpu_time']:.3f} ms, list_devices {listed['cpu_time']:.3f} ms; "
      f"added {added:.3f} ms = {100 * added / bare['real_time']:.1f}% of the bare run")
PY
