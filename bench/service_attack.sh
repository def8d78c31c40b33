#!/usr/bin/env bash
# /api/status while the service is under a slow-client attack: 256 clients dribbling
# one byte a second and 1,000 connections that send nothing (each reconnects when the
# service drops it). The same probe runs first with no attackers; the ratio of the
# two is what the attack costs an honest client.
set -euo pipefail
source "$(dirname "$0")/service_common.sh"
start_service
base="http://127.0.0.1:$port"

# One status request at a time, each from a fresh curl, 150 times: latencies in ms.
probe() {
  for _ in $(seq 150); do
    curl -s -o /dev/null -w '%{time_total}\n' "$base/api/status"
  done >"$state/$1.txt"
}

probe calm
python3 - "$port" 256 1000 >"$state/attack.log" 2>&1 <<'PY' &
import asyncio, sys

port, dribblers, silent = map(int, sys.argv[1:])

async def dribble():
    request = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"x" * 64
    while True:
        try:
            _, writer = await asyncio.open_connection("127.0.0.1", port)
            for byte in request:
                writer.write(bytes([byte]))
                await writer.drain()
                await asyncio.sleep(1)
        except OSError:
            await asyncio.sleep(0.2)

async def sit():
    while True:
        try:
            reader, _ = await asyncio.open_connection("127.0.0.1", port)
            await reader.read()  # until the service drops us
        except OSError:
            await asyncio.sleep(0.2)

async def main():
    await asyncio.gather(*[dribble() for _ in range(dribblers)], *[sit() for _ in range(silent)])

asyncio.run(main())
PY
attack_pid=$!
pids+=("$attack_pid")
sleep 3  # let every attacker connect
open=$(ls "/proc/$service_pid/fd" | wc -l)
probe attacked
kill "$attack_pid"

python3 - "$state/calm.txt" "$state/attacked.txt" "$open" <<'PY'
import statistics, sys
def load(path):
    return sorted(float(x) * 1000 for x in open(path))
def pct(xs, p):
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]
calm, attacked = load(sys.argv[1]), load(sys.argv[2])
print(f"service descriptors open during the attack: {sys.argv[3]}")
for name, xs in (("no attackers", calm), ("under attack", attacked)):
    print(f"{name}: p50 {pct(xs, 50):.1f} ms, p99 {pct(xs, 99):.1f} ms")
print(f"ratio p50 {pct(attacked, 50) / pct(calm, 50):.2f}, "
      f"p99 {pct(attacked, 99) / pct(calm, 99):.2f} (target <= 1.5)")
PY
