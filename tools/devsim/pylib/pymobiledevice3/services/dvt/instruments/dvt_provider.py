"""DvtProvider: the developer-services connection. Over lockdown an iOS 17+ phone does
not offer it (the toolkit then goes through a tunnel); closing it lets the point go."""

from pymobiledevice3 import _standin
from pymobiledevice3.exceptions import InvalidServiceError


class DvtProvider:
    def __init__(self, lockdown, strip_ssl=None, dtx=None):
        self.lockdown = lockdown
        self.sets = 0

    async def __aenter__(self):
        if self.lockdown.route == "lockdown" and _standin.ios_at_least(self.lockdown.product_version, 17):
            raise InvalidServiceError("", self.lockdown.identifier, self.lockdown.product_version)
        await _standin.misbehave("connect")
        _standin.log_call("connect", self.lockdown.route)
        return self

    async def __aexit__(self, *exc):
        # The phone drops a simulated location when this connection goes away.
        _standin.log_call("disconnect")
        _standin.remove_location()
