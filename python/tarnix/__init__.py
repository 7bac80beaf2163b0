"""tarnix: the CANopen master module on a serial line, from Python.

A pure-Python package over the driver library ``libtarnix.so`` (through ctypes), in the idiom
of CANopen scripts::

    import tarnix
    from tarnix.sim import Module

    with Module(nodes=(2, 5)) as sim, tarnix.Network() as net:
        net.connect(sim.device, bitrate_index=5)
        node = net.add_node(5)
        node.nmt.state = "OPERATIONAL"
        print(hex(node.sdo[0x1018][1].raw))

The library is found through ``TARNIX_LIBRARY``, then the build tree of the checkout the
package sits in (``build/libtarnix.so``), then the system's loader (``libtarnix.so.1``).
Every call of the library takes one lock of the process; docs/python.md is the reference.
"""

from ._library import LibraryNotFoundError
from .errors import (
    Error,
    ModuleError,
    ModuleResetError,
    NotConnectedError,
    NothingDeliveredError,
    SdoAbortedError,
    TimeoutError,
    UnusableReplyError,
    abort_code_text,
)
from .events import Emergency, Event, ModuleEvent, ModuleReset, PdoEvent, SdoEvent
from .network import Network, version
from .node import Node, PdoDirection
from .sdo import SdoObject, SdoVariable, Upload

__version__ = "1.01"

__all__ = [
    "Emergency",
    "Error",
    "Event",
    "LibraryNotFoundError",
    "ModuleError",
    "ModuleEvent",
    "ModuleReset",
    "ModuleResetError",
    "Network",
    "Node",
    "NotConnectedError",
    "NothingDeliveredError",
    "PdoDirection",
    "PdoEvent",
    "SdoAbortedError",
    "SdoEvent",
    "SdoObject",
    "SdoVariable",
    "TimeoutError",
    "UnusableReplyError",
    "Upload",
    "abort_code_text",
    "version",
]
