#!/usr/bin/env bash
# Resident memory of the service: idle; at its peak under 64 concurrent /api/status
# pollers (wrk, 64 connections, 15 s); and after 40 refused bodies of about 1 MB that
# nest arrays 500,000 deep (each must be refused before any deep work).
set -euo pipefail
source "$(dirname "$0")/service_common.sh"
mb() { echo "$(($1 / 1024)).$((($1 % 1024) * 10 / 1024)) MB"; }
start_service
curl -fs -o /dev/null "http://127.0.0.1:$port/api/status"
sleep 1
idle=$(rss_kb "$service_pid")

python3 -c 'import sys; d = 500000; sys.stdout.write("{\"lat\": " + "[" * d + "]" * d + ", \"lng\": 2}")' \
  >"$state/deep.json"
codes=$(for _ in $(seq 40); do
  curl -s -o /dev/null -w '%{http_code}\n' -H 'Content-Type: application/json' \
    --data-binary @"$state/deep.json" "http://127.0.0.1:$port/api/set"
done | sort | uniq -c | tr -s ' \n' ' ')
deep=$(rss_kb "$service_pid")

wrk -t4 -c64 -d15s --timeout 10s "http://127.0.0.1:$port/api/status" >"$state/wrk.txt"
loaded=$(hwm_kb "$service_pid")
after=$(rss_kb "$service_pid")
awk '/Requests\/sec|Socket errors|Non-2xx/' "$state/wrk.txt"
echo "idle RSS $(mb "$idle") (target < 10 MB)"
echo "after 40 deep 1 MB bodies (answers:$codes) $(mb "$deep") (target < 20 MB)"
echo "peak under 64 pollers $(mb "$loaded"), after $(mb "$after")"
