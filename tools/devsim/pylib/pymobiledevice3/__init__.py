"""A stand-in for the device toolkit's library, for the location session's tests and the demo.

It mirrors only the module paths and names the session imports, and plays the simulated
phone of the device simulator: the phones, trust and tunnel daemon of the simulator's
state directory, the simulated location in its location.json, every call logged to its
calls.log as ["library", ...]. The scenario's "library" object makes it misbehave (see
_standin.py).
"""
