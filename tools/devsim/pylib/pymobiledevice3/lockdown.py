"""create_using_usbmux: a lockdown connection to a simulated phone."""

from pymobiledevice3 import _standin
from pymobiledevice3.exceptions import DeviceNotFoundError, NoDeviceConnectedError


class Provider:
    """What the session hands to DvtProvider: lockdown, or an RSD through a tunnel."""

    def __init__(self, phone, route):
        self.udid = phone["udid"]
        self.identifier = phone["udid"]
        self.product_version = phone["ios"]
        self.route = route

    async def close(self):
        pass


async def create_using_usbmux(serial=None, identifier=None, label="standin", autopair=True,
                              connection_type=None, pair_timeout=None, local_hostname=None,
                              pair_record=None, pairing_records_cache_folder=None, port=62078,
                              usbmux_address=None):
    _standin.log_call("lockdown", serial or "")
    phones = [p for p in _standin.phones() if p.get("trusted")]
    if not phones:
        raise NoDeviceConnectedError()
    if serial is None:
        return Provider(phones[0], "lockdown")
    for phone in phones:
        if phone["udid"] == serial:
            return Provider(phone, "lockdown")
    raise DeviceNotFoundError(serial, f"Device not found: usbmux lists no device {serial}")
