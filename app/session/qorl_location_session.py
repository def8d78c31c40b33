#!/usr/bin/env python3
"""Qorl's resident location session: one per phone, run with the device toolkit's own
interpreter so that it uses the toolkit's library.

It opens the phone's developer-services connection once, by the route the toolkit's
command line would take, and keeps it open: the phone keeps a simulated location only
while that connection lives. Requests come one JSON object a line on standard input
and each gets one JSON line on standard output:

  {"op": "set", "lat": 51.5, "lng": -0.12}  ->  {"ok": true, "op": "set", "at": 1767000000.1}
  {"op": "clear"}                            ->  {"ok": true, "op": "clear", "at": ...}
  {"op": "close"}                            ->  {"ok": true, "op": "close", "at": ...}, then the end
  a failure                                  ->  {"ok": false, "op": ..., "message": "<the toolkit's words>"}

Besides the answers it says, unasked, {"event": "ready"} once connected (or
{"event": "failed", "message": ...} and exits 1), {"event": "renewed", "at": ...} each
time an idle held point has been sent again and the phone acknowledged it, and
{"event": "lost", "message": ...} when the connection broke (then it exits 1).

While a point is held and nothing else happens, the point is sent again every
--renew-seconds (10): that keeps the event loop that carries the in-process tunnel
busy and proves the hold alive. End of input, SIGTERM and SIGINT end the session
without clearing the point (the phone lets it go with the connection).

--check imports every name this program uses from the toolkit and checks their
signatures; exits 0 when all are there, else 1 naming what is missing.
"""

import argparse
import asyncio
import contextlib
import inspect
import json
import os
import platform
import signal
import sys
import time

# The toolkit's environment variables, as its command line reads them.
USERSPACE_ENV = "PYMOBILEDEVICE3_USERSPACE"
TUNNEL_ENV = "PYMOBILEDEVICE3_TUNNEL"
NATIVE_ENV = "PYMOBILEDEVICE3_NATIVE"
UDID_ENV = "PYMOBILEDEVICE3_UDID"
FALLBACK_ENV = "PYMOBILEDEVICE3_DEFAULT_FALLBACK"
FALLBACKS = ("native", "userspace", "tunneld")

# (module, name, parameters the call passes, async context manager?)
NEEDED = [
    ("pymobiledevice3.lockdown", "create_using_usbmux", ["serial", "autopair"], False),
    ("pymobiledevice3.services.dvt.instruments.dvt_provider", "DvtProvider", ["lockdown"], True),
    ("pymobiledevice3.services.dvt.instruments.location_simulation", "LocationSimulation", ["dvt"], True),
    ("pymobiledevice3.remote.userspace_tunnel", "UserspaceRsdTunnel",
     ["serial", "autopair", "remotepairing_fallback"], True),
    ("pymobiledevice3.tunneld.api", "get_tunneld_devices", ["tunneld_address"], False),
    ("pymobiledevice3.tunneld.api", "TUNNELD_DEFAULT_ADDRESS", None, False),
    ("pymobiledevice3.exceptions", "PyMobileDevice3Exception", None, False),
    ("pymobiledevice3.exceptions", "InvalidServiceError", None, False),
    ("pymobiledevice3.exceptions", "RSDRequiredError", None, False),
    ("pymobiledevice3.exceptions", "UserspaceTunnelUnavailableError", None, False),
    ("pymobiledevice3.exceptions", "NoDeviceConnectedError", None, False),
    ("pymobiledevice3.exceptions", "DeviceNotFoundError", None, False),
]
# Methods called on objects, with the parameters passed.
METHODS = [
    ("pymobiledevice3.services.dvt.instruments.location_simulation", "LocationSimulation", "set",
     ["latitude", "longitude"]),
    ("pymobiledevice3.services.dvt.instruments.location_simulation", "LocationSimulation", "clear", []),
    ("pymobiledevice3.remote.userspace_tunnel", "UserspaceRsdTunnel", "aopen", []),
    ("pymobiledevice3.remote.userspace_tunnel", "UserspaceRsdTunnel", "aclose", []),
]


def lookup(module, name):
    return getattr(__import__(module, fromlist=[name]), name)


def check():
    """What is missing from the installed toolkit, one text per problem."""
    problems = []
    for module, name, params, context in NEEDED:
        try:
            obj = lookup(module, name)
        except Exception as e:  # an import that fails for any reason is a failed check
            problems.append(f"{module}.{name}: {type(e).__name__}: {e}")
            continue
        if params is not None:
            try:
                have = inspect.signature(obj).parameters
            except (TypeError, ValueError) as e:
                problems.append(f"{module}.{name}: no signature ({e})")
                continue
            missing = [p for p in params if p not in have]
            if missing:
                problems.append(f"{module}.{name}: no parameter {', '.join(missing)}")
        if context and not (hasattr(obj, "__aenter__") and hasattr(obj, "__aexit__")):
            problems.append(f"{module}.{name}: not an async context manager")
    for module, cls, method, params in METHODS:
        try:
            fn = getattr(lookup(module, cls), method)
        except Exception as e:
            problems.append(f"{module}.{cls}.{method}: {type(e).__name__}: {e}")
            continue
        if not inspect.iscoroutinefunction(fn):
            problems.append(f"{module}.{cls}.{method}: not a coroutine function")
            continue
        have = inspect.signature(fn).parameters
        missing = [p for p in params if p not in have]
        if missing:
            problems.append(f"{module}.{cls}.{method}: no parameter {', '.join(missing)}")
    return problems


def words(error):
    """The toolkit's own words for a failure, as its command line logs them."""
    text = str(error).strip()
    return text or type(error).__name__


def needs_tunnel(product_version):
    try:
        return int(str(product_version).split(".")[0]) >= 17
    except ValueError:
        return False


def fallback_preference():
    value = (os.getenv(FALLBACK_ENV) or "").strip().lower()
    return value if value in FALLBACKS else "userspace"


class Connection:
    """The phone's developer services, reached as the toolkit's command line reaches them
    for `developer dvt simulate-location`: an explicit transport from the environment;
    else lockdown over usbmux, and for iOS 17+ (where lockdown does not offer the
    service) the default tunnel chain: the preferred transport, the no-root in-process
    tunnel, then (Linux) the tunnel daemon."""

    def __init__(self, udid):
        self.udid = udid or os.getenv(UDID_ENV) or None
        self.stack = contextlib.AsyncExitStack()
        self.location = None

    async def open(self):
        from pymobiledevice3.exceptions import InvalidServiceError, RSDRequiredError

        explicit = await self._explicit_provider()
        if explicit is not None:
            await self._open_location(explicit)
            return
        from pymobiledevice3.lockdown import create_using_usbmux

        lockdown = await create_using_usbmux(serial=self.udid, autopair=True)
        try:
            await self._open_location(lockdown)
            return
        except (InvalidServiceError, RSDRequiredError) as e:
            if not needs_tunnel(getattr(e, "product_version", None) or getattr(lockdown, "product_version", "")):
                raise
            await self.stack.aclose()
            self.stack = contextlib.AsyncExitStack()
            with contextlib.suppress(Exception):
                await lockdown.close()
            if self.udid is None:
                self.udid = getattr(e, "identifier", None) or getattr(lockdown, "udid", None)
        await self._open_location(await self._default_provider())

    async def _explicit_provider(self):
        if os.getenv(TUNNEL_ENV):
            return await self._tunneld(os.getenv(TUNNEL_ENV))
        if os.getenv(USERSPACE_ENV):
            return await self._userspace(True)
        if os.getenv(NATIVE_ENV) and platform.system() == "Darwin":
            return await self._native()
        return None

    async def _default_provider(self):
        from pymobiledevice3.exceptions import UserspaceTunnelUnavailableError

        preference = fallback_preference()
        if preference == "tunneld":
            return await self._tunneld(self.udid or "")
        tried_native = False
        if preference == "native" and platform.system() == "Darwin":
            tried_native = True
            with contextlib.suppress(Exception):
                return await self._native()
        try:
            return await self._userspace(False)
        except UserspaceTunnelUnavailableError:
            if platform.system() == "Darwin" and not tried_native:
                with contextlib.suppress(Exception):
                    return await self._native()
            return await self._tunneld(self.udid or "")

    async def _userspace(self, remotepairing_fallback):
        from pymobiledevice3.remote.userspace_tunnel import UserspaceRsdTunnel

        tunnel = UserspaceRsdTunnel(serial=self.udid, autopair=True,
                                    remotepairing_fallback=remotepairing_fallback)
        rsd = await tunnel.aopen()
        self.stack.push_async_callback(tunnel.aclose)
        return rsd

    async def _native(self):
        from pymobiledevice3.remote import native_tunnel

        rsd = await native_tunnel.establish_native_rsd(serial=self.udid)
        self.stack.push_async_callback(rsd.close)
        return rsd

    async def _tunneld(self, udid):
        from pymobiledevice3.exceptions import DeviceNotFoundError, NoDeviceConnectedError
        from pymobiledevice3.tunneld.api import TUNNELD_DEFAULT_ADDRESS, get_tunneld_devices

        rsds = await get_tunneld_devices(TUNNELD_DEFAULT_ADDRESS)
        if not rsds:
            raise NoDeviceConnectedError()
        chosen = next((r for r in rsds if r.udid == udid), None) if udid else rsds[0]
        for rsd in rsds:
            if rsd is not chosen:
                await rsd.close()
        if chosen is None:
            raise DeviceNotFoundError(udid, f"Device not found: tunneld serves no tunnel for udid {udid}")
        self.stack.push_async_callback(chosen.close)
        return chosen

    async def _open_location(self, provider):
        from pymobiledevice3.services.dvt.instruments.dvt_provider import DvtProvider
        from pymobiledevice3.services.dvt.instruments.location_simulation import LocationSimulation

        dvt = await self.stack.enter_async_context(DvtProvider(provider))
        self.location = await self.stack.enter_async_context(LocationSimulation(dvt))

    async def close(self):
        with contextlib.suppress(Exception):
            await asyncio.wait_for(self.stack.aclose(), timeout=3)


class Session:
    def __init__(self, out, udid, renew_seconds):
        self.out = out
        self.connection = Connection(udid)
        self.renew_seconds = renew_seconds
        self.held = None  # (lat, lng) while a point is held
        self.busy = asyncio.Lock()  # one exchange with the phone at a time
        self.last_sent = time.monotonic()
        self.done = asyncio.Event()
        self.status = 0

    def say(self, **fields):
        self.out.write(json.dumps(fields) + "\n")
        self.out.flush()

    async def run(self):
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, self.done.set)
        try:
            await self.connection.open()
        except Exception as e:
            self.say(event="failed", message=words(e))
            return 1
        self.say(event="ready")
        tasks = [asyncio.ensure_future(self.read_requests()), asyncio.ensure_future(self.renew())]
        await self.done.wait()
        for task in tasks:
            task.cancel()
        for task in tasks:
            with contextlib.suppress(asyncio.CancelledError, Exception):
                await task
        await self.connection.close()
        return self.status

    async def read_requests(self):
        reader = asyncio.StreamReader(limit=1 << 16)
        await asyncio.get_running_loop().connect_read_pipe(
            lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while not self.done.is_set():
            try:
                line = await reader.readline()
            except ValueError:  # a line beyond the limit
                self.say(ok=False, op=None, message="request too long")
                continue
            if not line:
                break
            if line.strip():
                await self.answer(line)
        self.done.set()

    async def answer(self, line):
        try:
            request = json.loads(line)
            op = request.get("op") if isinstance(request, dict) else None
        except ValueError:
            request, op = None, None
        if op == "close":
            self.say(ok=True, op=op, at=time.time())
            self.done.set()
            return
        if op == "set":
            try:
                lat, lng = float(request["lat"]), float(request["lng"])
            except (KeyError, TypeError, ValueError):
                self.say(ok=False, op=op, message="set needs numbers lat and lng")
                return
        elif op != "clear":
            self.say(ok=False, op=op, message="unknown request")
            return
        async with self.busy:
            try:
                if op == "set":
                    await self.connection.location.set(lat, lng)
                    self.held = (lat, lng)
                else:
                    await self.connection.location.clear()
                    self.held = None
            except Exception as e:
                self.say(ok=False, op=op, message=words(e))
                return
            self.last_sent = time.monotonic()
        self.say(ok=True, op=op, at=time.time())

    async def renew(self):
        while not self.done.is_set():
            wait = self.last_sent + self.renew_seconds - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
                continue
            if self.held is None:
                self.last_sent = time.monotonic()
                continue
            async with self.busy:
                if self.held is None or time.monotonic() < self.last_sent + self.renew_seconds:
                    continue
                try:
                    await self.connection.location.set(*self.held)
                except Exception as e:
                    self.say(event="lost", message=words(e))
                    self.status = 1
                    self.done.set()
                    return
                self.last_sent = time.monotonic()
            self.say(event="renewed", at=time.time())


def main(argv):
    parser = argparse.ArgumentParser(description="Qorl's resident location session")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--udid", default=None)
    parser.add_argument("--renew-seconds", type=float, default=10.0)
    args = parser.parse_args(argv)
    if args.check:
        problems = check()
        for problem in problems:
            print(problem)
        return 1 if problems else 0
    # The answers keep standard output to themselves: whatever the library prints
    # goes to standard error with its logs.
    out = os.fdopen(os.dup(1), "w", encoding="utf-8", errors="backslashreplace")
    os.dup2(2, 1)
    session = Session(out, args.udid, max(args.renew_seconds, 0.05))
    return asyncio.run(session.run())


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
