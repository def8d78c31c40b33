"""The toolkit's exceptions the session names, with the toolkit's own texts."""


class PyMobileDevice3Exception(Exception):
    def __init__(self, *args):
        if not args and type(self).__doc__:
            args = (type(self).__doc__.strip(),)
        super().__init__(*args)


class NoDeviceConnectedError(PyMobileDevice3Exception):
    """Device is not connected."""


class DeviceNotFoundError(PyMobileDevice3Exception):
    """No device with the requested UDID was found."""

    def __init__(self, udid, message=None):
        self.udid = udid
        super().__init__(*([message] if message else []))


class ConnectionTerminatedError(PyMobileDevice3Exception):
    """Connection was terminated abruptly."""


class TunneldConnectionError(PyMobileDevice3Exception):
    """Unable to connect to tunneld. Start one with `sudo python3 -m pymobiledevice3 remote tunneld`."""


class UserspaceTunnelUnavailableError(PyMobileDevice3Exception):
    """The no-root userspace tunnel cannot serve this device."""


class LockdownError(PyMobileDevice3Exception):
    """lockdownd rejected the request."""

    def __init__(self, message, identifier, product_version, error=None):
        super().__init__(*([message] if message else []))
        self.identifier = identifier
        self.product_version = product_version


class InvalidServiceError(LockdownError):
    """The device does not offer the requested service."""


class RSDRequiredError(PyMobileDevice3Exception):
    """This command needs an RSD (iOS 17+ tunnel) connection to the device."""

    def __init__(self, identifier, product_version):
        self.identifier = identifier
        self.product_version = product_version
        super().__init__()
