"""LocationSimulation: sets and clears the simulated phone's location."""

from pymobiledevice3 import _standin
from pymobiledevice3.exceptions import ConnectionTerminatedError


class LocationSimulation:
    def __init__(self, dvt):
        self.dvt = dvt

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        pass

    async def set(self, latitude, longitude):
        _standin.log_call("set", repr(latitude), repr(longitude))
        await _standin.misbehave("set")
        drop_after = _standin.library().get("drop_after")
        if isinstance(drop_after, int) and self.dvt.sets >= drop_after:
            _standin.remove_location()
            raise ConnectionTerminatedError()
        self.dvt.sets += 1
        _standin.write_location(latitude, longitude)

    async def clear(self):
        _standin.log_call("clear")
        await _standin.misbehave("set")
        _standin.remove_location()
