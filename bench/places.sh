#!/usr/bin/env bash
# Place search: index read time, resident memory it adds and the service time of
# /api/places in process; then what the index adds to a running service's resident
# memory once the first search has loaded it.
set -euo pipefail
source "$(dirname "$0")/service_common.sh"
echo "== /api/places in process"
"$build/bin/places_bench" "$build/share/qorl/places.tsv"

echo "== the service's resident memory before and after its first search"
start_service
curl -fs -o /dev/null "http://127.0.0.1:$port/api/status"
before=$(rss_kb "$service_pid")
started=$(date +%s%N)
curl -fs -o /dev/null "http://127.0.0.1:$port/api/places?q=paris"
loaded_ms=$((($(date +%s%N) - started) / 1000000))
after=$(rss_kb "$service_pid")
echo "first search (reads the index) ${loaded_ms} ms;" \
  "RSS $((before / 1024)) MB before, $((after / 1024)) MB after:" \
  "$(((after - before) / 1024)) MB added (target < 30 MB)"
