"""The simulated phone behind the stand-in library: the simulator's state directory.

scenario.json's "library" object (read afresh at every call; every key optional):

  {"connect": "ok" | "fail" | "hang",   how opening the developer services goes
   "set": "ok" | "fail" | "hang" | "drop",  how each set (a renewal too) and clear goes
   "message": "Device is not connected",  the words of a failure
   "drop_after": null}                 sets that succeed before the connection drops

"fail" raises the toolkit's exception with "message"; "hang" never answers; "drop"
(or reaching drop_after) breaks the connection: the phone lets the point go.
"""

import asyncio
import json
import os
import tempfile

DEMO_PHONE = {"udid": "00008110-001A2B3C4D5E6F70", "ios": "17.4.1", "trusted": True}


def state_dir():
    """The simulator's rule: $QORL_DEVSIM_DIR, else its private default."""
    named = os.getenv("QORL_DEVSIM_DIR")
    if named:
        os.makedirs(named, mode=0o700, exist_ok=True)
        return named
    run = os.getenv("XDG_RUNTIME_DIR")
    path = os.path.join(run, "qorl-devsim") if run else os.path.join(
        tempfile.gettempdir(), f"qorl-devsim-{os.geteuid()}")
    os.makedirs(path, mode=0o700, exist_ok=True)
    return path


def scenario():
    try:
        with open(os.path.join(state_dir(), "scenario.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def library():
    lib = scenario().get("library") or {}
    return lib if isinstance(lib, dict) else {}


def phones():
    listed = scenario().get("phones")
    if not isinstance(listed, list):
        listed = [{}]
    return [{**DEMO_PHONE, **p} for p in listed if isinstance(p, dict)]


def log_call(*args):
    line = json.dumps(["library", *[str(a) for a in args]]) + "\n"
    fd = os.open(os.path.join(state_dir(), "calls.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        os.write(fd, line.encode())  # one write: lines never interleave with the simulator's
    finally:
        os.close(fd)


def write_location(lat, lng):
    path = os.path.join(state_dir(), "location.json")
    tmp = path + f".{os.getpid()}.tmp"
    with open(tmp, "w", encoding="utf-8") as f:  # byte for byte as the simulator writes it
        f.write(json.dumps({"lat": float(lat), "lng": float(lng)}, separators=(",", ":")) + "\n")
    os.replace(tmp, path)  # readers see the old point or the new one, never a part


def remove_location():
    try:
        os.remove(os.path.join(state_dir(), "location.json"))
    except FileNotFoundError:
        pass


def ios_at_least(ios, major, minor=0):
    parts = []
    for piece in str(ios).split(".")[:2]:
        try:
            parts.append(int(piece))
        except ValueError:
            break
    while len(parts) < 2:
        parts.append(0)
    return tuple(parts) >= (major, minor)


def tunneld_running():
    try:
        with open(os.path.join(state_dir(), "tunneld.pid"), encoding="utf-8") as f:
            os.kill(int(f.read().strip()), 0)
        return True
    except (OSError, ValueError):
        return False


async def misbehave(step):
    """Raises or hangs as the scenario says for `step` ("connect" or "set")."""
    from pymobiledevice3.exceptions import ConnectionTerminatedError, PyMobileDevice3Exception

    lib = library()
    mode = lib.get(step, "ok")
    if mode == "hang":
        await asyncio.Event().wait()
    if mode == "fail":
        raise PyMobileDevice3Exception(lib.get("message") or f"{step} failed")
    if mode == "drop":
        remove_location()
        raise ConnectionTerminatedError()
