"""get_tunneld_devices: the tunnels of the simulator's tunnel daemon."""

from pymobiledevice3 import _standin
from pymobiledevice3.exceptions import TunneldConnectionError
from pymobiledevice3.lockdown import Provider

TUNNELD_DEFAULT_ADDRESS = ("127.0.0.1", 49151)


async def get_tunneld_devices(tunneld_address=TUNNELD_DEFAULT_ADDRESS, bridge=None):
    _standin.log_call("tunneld")
    if not _standin.tunneld_running():
        raise TunneldConnectionError()
    return [Provider(p, "tunneld") for p in _standin.phones() if p.get("trusted")]
