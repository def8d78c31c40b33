#!/usr/bin/env bash
# The resident location session against the command line's holder, in one run, with
# the device simulator's phone (and, for the session, the stand-in of the toolkit's
# library): POST /api/set answered ("click" to "holding") p50/p99 through each; the
# session's CPU while it holds a point idle (renewals every 10 s) and the service's, with
# the service's wake-ups a second (its threads' voluntary context switches);
# the session's resident memory. With a real toolkit installed (QORL_TOOLKIT_PYTHON,
# default <build>/toolkit-venv/bin/python3, where scripts/bootstrap installs it) also
# the peak memory of the session's imports against a toolkit command's.
# Targets: session p99 <= 30 ms; session idle CPU <= 0.2 s a minute.
set -euo pipefail
source "$(dirname "$0")/service_common.sh"
here=$(cd "$(dirname "$0")/.." && pwd)
[[ -x $build/bin/service_fixture ]] || { echo "build service_fixture first"; exit 1; }
python3 - "$build" "$here" "$state" "${QORL_TOOLKIT_PYTHON:-$build/toolkit-venv/bin/python3}" <<'PY'
import json, os, statistics, subprocess, sys, time
build, here, state, toolkit_python = sys.argv[1:5]
sys.path.insert(0, os.path.join(here, "bench"))
from session_service import cpu_seconds, post, rss_kb, session_env, session_of, start_service, stop, wakeups

def teleports(port, n=60):
    post(port, "/api/set", '{"lat": 1, "lng": 1}')  # warm-up: readiness, the session's start
    times = []
    for i in range(n):
        t = time.perf_counter()
        answer = post(port, "/api/set", json.dumps({"lat": 48 + i / 1000, "lng": 2.0}))
        times.append((time.perf_counter() - t) * 1000)
        if not answer["ok"] or "(holding)" not in answer["message"]:
            sys.exit(f"set failed: {answer}")
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1 if len(times) >= 100 else -1]

p, port = start_service(build, state, session_env(here))
s50, s99 = teleports(port)
session = session_of(p.pid)
idle = 30
c0, s0, w0 = cpu_seconds(session), cpu_seconds(p.pid), wakeups(p.pid)
time.sleep(idle)
session_cpu = (cpu_seconds(session) - c0) * 60 / idle
service_cpu = (cpu_seconds(p.pid) - s0) * 60 / idle
service_wakeups = (wakeups(p.pid) - w0) / idle
session_rss = rss_kb(session)
stop(p, state)

p, port = start_service(build, state, {})
c50, c99 = teleports(port)
stop(p, state)

print(f"teleport answered, session (stand-in library): p50 {s50:.1f} ms, p99 {s99:.1f} ms "
      f"(target p99 <= 30 ms)")
print(f"teleport answered, command holder (simulator): p50 {c50:.1f} ms, p99 {c99:.1f} ms "
      f"(ratio p50 {c50 / s50:.1f}x)")
print(f"holding idle, renewals every 10 s: session {session_cpu:.3f} CPU s/min (target <= 0.2), "
      f"service {service_cpu:.3f} CPU s/min, {service_wakeups:.1f} wake-ups a second")
print(f"session resident memory (stand-in library): {session_rss / 1024:.1f} MiB")

if os.access(toolkit_python, os.X_OK):
    program = os.path.join(here, "app/session/qorl_location_session.py")
    launcher = os.path.join(os.path.dirname(toolkit_python), "pymobiledevice3")
    def peak_kb(argv):
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", os.path.join(state, "peak")] + argv,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return int(open(os.path.join(state, "peak")).read().split()[-1])
    imports = peak_kb([toolkit_python, program, "--check"])
    command = peak_kb([launcher, "developer", "dvt", "simulate-location", "set", "--", "1", "2"])
    print(f"peak memory, real toolkit: the session's imports {imports / 1024:.1f} MiB, "
          f"`simulate-location set` (no phone) {command / 1024:.1f} MiB")
else:
    print(f"no real toolkit at {toolkit_python}: its memory is not compared")
PY
