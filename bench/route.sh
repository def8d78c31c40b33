#!/usr/bin/env bash
# Route figures: planning and writing the GPX of a 100 km walk (targets: < 10 ms and
# a file < 2 MB), and parsing a 10,000-point GPX file.
set -euo pipefail
build=${1:-build}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bin/route_bench" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json \
  --benchmark_min_time=0.5 --benchmark_repetitions=9 --benchmark_report_aggregates_only=true >/dev/null
python3 - "$out" <<'PY'
import json, sys
med = {x["run_name"]: x for x in json.load(open(sys.argv[1]))["benchmarks"]
       if x.get("aggregate_name") == "median"}
gpx = med["BM_GpxFor100kmWalk"]
print(f"GPX for a 100 km walk: {gpx['real_time']:.2f} ms wall, {gpx['cpu_time']:.2f} ms CPU "
      f"(medians of 9, target < 10 ms), "
      f"{gpx['bytes'] / 1e6:.2f} MB, {gpx['points']:.0f} points (target < 2 MB)")
parse = med["BM_Parse10kPointGpx"]
print(f"parsing a 10,000-point GPX ({parse['bytes'] / 1e6:.2f} MB): {parse['real_time']:.2f} ms wall, "
      f"{parse['cpu_time']:.2f} ms CPU")
PY
