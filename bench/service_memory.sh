#!/usr/bin/env bash
# Resident memory of the service: idle, and at its peak under 64 concurrent
# /api/status pollers (wrk, 64 connections, 15 s).
set -euo pipefail
source "$(dirname "$0")/service_common.sh"
start_service
curl -fs -o /dev/null "http://127.0.0.1:$port/api/status"
sleep 1
idle=$(rss_kb "$service_pid")
wrk -t4 -c64 -d15s --timeout 10s "http://127.0.0.1:$port/api/status" >"$state/wrk.txt"
loaded=$(hwm_kb "$service_pid")
after=$(rss_kb "$service_pid")
awk '/Requests\/sec|Socket errors|Non-2xx/' "$state/wrk.txt"
echo "idle RSS $((idle / 1024)).$(((idle % 1024) * 10 / 1024)) MB (target < 15 MB)," \
  "peak under 64 pollers $((loaded / 1024)).$(((loaded % 1024) * 10 / 1024)) MB," \
  "after $((after / 1024)).$(((after % 1024) * 10 / 1024)) MB"
