"""UserspaceRsdTunnel: the toolkit's no-root in-process tunnel, for iOS 17.4 and later."""

from pymobiledevice3 import _standin
from pymobiledevice3.exceptions import NoDeviceConnectedError, UserspaceTunnelUnavailableError
from pymobiledevice3.lockdown import Provider


class UserspaceRsdTunnel:
    def __init__(self, serial=None, autopair=True, remotepairing_fallback=True):
        self.serial = serial
        self.autopair = autopair
        self.remotepairing_fallback = remotepairing_fallback
        self.rsd = None

    async def aopen(self):
        _standin.log_call("userspace", self.serial or "")
        phones = [p for p in _standin.phones() if p.get("trusted") and
                  (self.serial is None or p["udid"] == self.serial)]
        if not phones:
            raise NoDeviceConnectedError()
        if not _standin.ios_at_least(phones[0]["ios"], 17, 4):
            raise UserspaceTunnelUnavailableError()
        self.rsd = Provider(phones[0], "userspace")
        return self.rsd

    async def aclose(self):
        self.rsd = None

    async def __aenter__(self):
        return await self.aopen()

    async def __aexit__(self, *exc):
        await self.aclose()
