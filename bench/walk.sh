#!/usr/bin/env bash
# Walking through the resident location session, with the device simulator's phone and
# the stand-in of the toolkit's library: 60 s of walking at one point a second, renewed
# every second as the page does; then the session holding the walk's last point idle
# (renewals every 10 s) for a minute. Reports the processes the service started while
# walking (toolkit commands in the simulator's call log, new sessions), the service's
# CPU per point, the session's CPU per point, and the session's idle CPU a minute; and
# the service's wake-ups a second (its threads' voluntary context switches, which do
# not depend on the machine's load) while walking and while holding idle.
# Targets: 0 processes; service <= 2 ms CPU a point; session idle <= 0.2 CPU s a minute.
set -euo pipefail
source "$(dirname "$0")/service_common.sh"
here=$(cd "$(dirname "$0")/.." && pwd)
[[ -x $build/bin/service_fixture ]] || { echo "build service_fixture first"; exit 1; }
python3 - "$build" "$here" "$state" <<'PY'
import json, os, sys, time
build, here, state = sys.argv[1:4]
sys.path.insert(0, os.path.join(here, "bench"))
from session_service import calls, cpu_seconds, get, post, session_env, session_of, start_service, stop, wakeups
WALK_SECONDS = 60
IDLE_SECONDS = 60

p, port = start_service(build, state, session_env(here))
try:
    answer = post(port, "/api/set", '{"lat": 48.8584, "lng": 2.2945}')
    if not answer["ok"]:
        sys.exit(f"set failed: {answer}")
    session = session_of(p.pid)
    commands_before = sum(1 for c in calls(state) if c[:1] != ["library"])
    sets_before = sum(1 for c in calls(state) if c[:2] == ["library", "set"])
    service0, session0, woke0 = cpu_seconds(p.pid), cpu_seconds(session), wakeups(p.pid)
    walk = json.dumps({"heading": 90, "speed": 1.4})
    started = time.monotonic()
    answer = post(port, "/api/walk", walk)
    if not answer["ok"]:
        sys.exit(f"walk failed: {answer}")
    while time.monotonic() - started < WALK_SECONDS:
        time.sleep(1)
        post(port, "/api/walk", walk)
    steps = get(port, "/api/location")["walk"]["steps"]
    stopped = post(port, "/api/walk/stop")
    service1, session1, woke1 = cpu_seconds(p.pid), cpu_seconds(session), wakeups(p.pid)
    walk_wakeups = (woke1 - woke0) / (time.monotonic() - started)
    commands = sum(1 for c in calls(state) if c[:1] != ["library"]) - commands_before
    sessions = 0 if session_of(p.pid) == session else 1
    sets = sum(1 for c in calls(state) if c[:2] == ["library", "set"]) - sets_before

    time.sleep(1)
    idle0, idle_woke0 = cpu_seconds(session), wakeups(p.pid)
    time.sleep(IDLE_SECONDS)
    idle = (cpu_seconds(session) - idle0) * 60 / IDLE_SECONDS
    idle_wakeups = (wakeups(p.pid) - idle_woke0) / IDLE_SECONDS
finally:
    stop(p, state)

print(f"walked {WALK_SECONDS} s at 1 point/s: {steps} steps, {sets} sets through the session; {stopped['message']}")
print(f"processes started while walking: {commands} toolkit commands, {sessions} new sessions (target 0)")
print(f"service CPU per point: {(service1 - service0) * 1000 / steps:.2f} ms (target <= 2 ms; renewals every 1 s included)")
print(f"session CPU per point (stand-in library): {(session1 - session0) * 1000 / steps:.2f} ms")
print(f"session idle, holding the last point, renewals every 10 s: {idle:.3f} CPU s/min (target <= 0.2)")
print(f"service wake-ups a second: {walk_wakeups:.1f} walking (page renewals and steps included), "
      f"{idle_wakeups:.1f} holding idle")
PY
