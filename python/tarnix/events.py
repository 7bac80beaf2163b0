"""The messages the module forwards unasked, as Tarnix_MsgResponse hands them over, typed.

``Tarnix_MsgResponse`` returns a module event's number, which can be 0, 45 or 49, the values
of RES_OK, RES_EMCY_MESSAGE and RES_NO_MESSAGE, so the kinds are told by the outputs, as the
C++ interface tells them: the length is filled first with 255 and stays so only when nothing
was taken; a module event has COB-ID 0xFFF and no data; an emergency returns RES_EMCY_MESSAGE;
a PDO names node 255. A PDO or SDO frame without data, which the call reports as
RES_NO_MESSAGE after taking it, is an event with no data.
"""

from __future__ import annotations

import ctypes
import dataclasses
import time
from typing import Optional, Union

from . import _library
from .errors import RES_EMCY_MESSAGE

# Events carry 8 data bytes at most.
EVENT_DATA_ROOM = 8
# Output values the call never writes, and the marks of a PDO and of a module event.
_UNWRITTEN_LENGTH = 0xFF
_PDO_NODE = 255
_MODULE_EVENT_COB_ID = 0xFFF

MODULE_EVENT_NAMES = {1: "node guarding lost", 2: "node boot-up", 3: "node back", 4: "SYNC overrun"}


def _hex(data: bytes) -> str:
    return " ".join(f"{b:02X}" for b in data)


@dataclasses.dataclass(frozen=True)
class PdoEvent:
    """A PDO the module forwarded: ``PDO 0x185 [1] 01``."""

    cob_id: int
    data: bytes
    timestamp: float = dataclasses.field(default=0.0, compare=False)

    def __str__(self) -> str:
        return f"PDO 0x{self.cob_id:03X} [{len(self.data)}] {_hex(self.data)}".rstrip()


@dataclasses.dataclass(frozen=True)
class SdoEvent:
    """An SDO frame of a node the module forwarded unasked (an SDO polling entry's answer);
    ``cob_id`` is 0x580 + node."""

    node: int
    cob_id: int
    frame: bytes
    timestamp: float = dataclasses.field(default=0.0, compare=False)

    def __str__(self) -> str:
        return f"SDO node {self.node} 0x{self.cob_id:03X} [{len(self.frame)}] {_hex(self.frame)}"


@dataclasses.dataclass(frozen=True)
class Emergency:
    """A node's emergency: ``code`` from bytes 0 and 1 (low byte first), ``register`` the error
    register from byte 2, ``data`` the manufacturer's bytes after it; bytes the message did not
    carry count as 0."""

    node: int
    cob_id: int
    code: int
    register: int
    data: bytes
    timestamp: float = dataclasses.field(default=0.0, compare=False)

    def __str__(self) -> str:
        return (
            f"EMCY node {self.node} 0x{self.cob_id:03X} code 0x{self.code:04X}"
            f" register 0x{self.register:02X} data {_hex(self.data)}"
        ).rstrip()


@dataclasses.dataclass(frozen=True)
class ModuleEvent:
    """An event of the module itself: its number (0 to 272) and the node it names (1 node
    guarding lost, 2 node boot-up, 3 node back, 4 SYNC overrun; boot-up of node 0 is the
    module's own)."""

    number: int
    node: int
    timestamp: float = dataclasses.field(default=0.0, compare=False)

    @property
    def name(self) -> str:
        """The module's name for the number; empty for others."""
        return MODULE_EVENT_NAMES.get(self.number, "")

    def __str__(self) -> str:
        name = f" {self.name}" if self.name else ""
        return f"module event {self.number}{name}, node {self.node}"


@dataclasses.dataclass(frozen=True)
class ModuleReset:
    """The package found that the module had reset, or that another module had taken its place,
    and configured the link again: ``found_by`` is ``"boot-up"`` (the module's own boot-up,
    event 2 of node 0) or the export that the module answered with error 03
    (``"Tarnix_AddNode"``); ``set_up_again`` what the connected networks had set up in the
    module and was set up again, in words; ``not_set_up_again`` what failed, with why."""

    found_by: str
    set_up_again: tuple[str, ...] = ()
    not_set_up_again: tuple[str, ...] = ()
    timestamp: float = dataclasses.field(default=0.0, compare=False)

    def __str__(self) -> str:
        text = "module reset: link configured again"
        if self.not_set_up_again:
            text += "; not set up again: " + "; ".join(self.not_set_up_again)
        return text


Event = Union[PdoEvent, SdoEvent, Emergency, ModuleEvent, ModuleReset]


def take() -> Optional[Event]:
    """Takes the oldest event waiting in the library (Tarnix_MsgResponse), or None; the caller
    holds the call lock."""
    node = ctypes.c_uint8(0)
    cob_id = ctypes.c_uint16(0)
    length = ctypes.c_uint8(_UNWRITTEN_LENGTH)
    data = (ctypes.c_uint8 * EVENT_DATA_ROOM)()
    result = _library.driver().Tarnix_MsgResponse(
        ctypes.byref(node), ctypes.byref(cob_id), ctypes.byref(length), data
    )
    if length.value == _UNWRITTEN_LENGTH:
        return None
    now = time.time()
    count = min(length.value, EVENT_DATA_ROOM)
    raw = bytes(data)
    if cob_id.value == _MODULE_EVENT_COB_ID and count == 0:
        return ModuleEvent(result, node.value, now)
    if result == RES_EMCY_MESSAGE:
        return Emergency(
            node.value, cob_id.value, raw[0] | raw[1] << 8, raw[2], raw[3:count], now
        )
    if node.value == _PDO_NODE:
        return PdoEvent(cob_id.value, raw[:count], now)
    return SdoEvent(node.value, cob_id.value, raw[:count], now)
