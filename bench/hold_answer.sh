#!/usr/bin/env bash
# How soon `nimbret set` answers "Set to ... (holding)" after the device tool has set
# the point and printed its prompt line: the simulated tool writes location.json just
# before that line, so the answer's arrival minus the file's time is the engine's
# share. The simulated phone takes `set.delay` seconds to answer, like a real one.
# Target: within 100 ms of the tool's line (before: the fixed 15 s wait).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
chmod 755 "$state"
printf '{"tunnel_delay": 0.2, "set": {"delay": 0.5}}\n' > "$state/scenario.json"
export QORL_DEVSIM_DIR="$state"
export PATH="$build/devsim/bin:$PATH"
QORL_TEST_TUNNEL_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export QORL_TEST_TUNNEL_PORT

python3 - "$build/bin/nimbret" "$state" <<'PY'
import os, signal, statistics, subprocess, sys, time
nimbret, state = sys.argv[1], sys.argv[2]
lags = []
for run in range(10):
    p = subprocess.Popen([nimbret, "set", "48.8584", "2.2945"], stdout=subprocess.PIPE,
                         start_new_session=True)
    answered = None
    for line in p.stdout:
        if b"Set to" in line:
            answered = time.time_ns()
            break
    if answered is None:
        sys.exit("no answer from nimbret set")
    held = os.stat(os.path.join(state, "location.json")).st_mtime_ns
    lags.append((answered - held) / 1e6)
    os.killpg(p.pid, signal.SIGINT)   # ends the holder (and a daemon it launched)
    p.wait()
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
print(f"answer after the tool's line: median {statistics.median(lags):.1f} ms, "
      f"max {max(lags):.1f} ms over {len(lags)} runs (target <= 100 ms)")
PY
