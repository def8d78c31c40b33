"""What the benchmarks of the location session share: a test service (service_fixture)
with the device simulator's phone in the state directory service_common.sh made, its
requests, and readings of a process's CPU and memory from /proc."""

import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wakeups(pid):
    """How often the process's threads have gone to sleep and woken so far (voluntary
    context switches): a count that does not depend on the machine's load."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            for line in open(f"/proc/{pid}/task/{task}/status"):
                if line.startswith("voluntary_ctxt_switches:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def session_of(service):
    """The service's child running the session program (not its check); 0 if none."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = open(f"/proc/{entry}/stat").read()
            cmd = open(f"/proc/{entry}/cmdline", "rb").read()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == service and b"qorl_location_session.py" in cmd \
                and b"--check" not in cmd:
            return int(entry)
    return 0


def session_env(here):
    """The environment that makes a service hold points through the session, with the
    stand-in of the toolkit's library."""
    return {"QORL_SESSION_PYTHON": sys.executable,
            "QORL_SESSION_PYTHONPATH": os.path.join(here, "tools/devsim/pylib")}


def start_service(build, state, extra_env):
    """A test service on a free port: (its process, its port)."""
    with open(os.path.join(state, "scenario.json"), "w") as f:
        json.dump({"tunnel_delay": 0.2}, f)
    env = dict(os.environ, QORL_TEST_TUNNEL_PORT=str(free_port()), **extra_env)
    p = subprocess.Popen([os.path.join(build, "bin/service_fixture")], stdout=subprocess.PIPE, env=env)
    return p, int(p.stdout.readline())


def stop(p, state):
    """Ends the service and the simulator's tunnel daemon it left running."""
    p.send_signal(signal.SIGTERM)
    p.wait()
    try:
        with open(os.path.join(state, "tunneld.pid")) as f:
            os.kill(int(f.read()), signal.SIGTERM)
    except (OSError, ValueError):
        pass
    time.sleep(0.5)


def post(port, path, body=""):
    """The JSON answer of a POST; a refusal ends the benchmark with its words."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body.encode(),
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())
    except urllib.error.HTTPError as e:
        sys.exit(f"{path}: {e.code} {e.read().decode()}")


def get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=60) as r:
        return json.loads(r.read())


def calls(state):
    """What the simulator and the stand-in library logged, one list of words a call."""
    try:
        with open(os.path.join(state, "calls.log")) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []
