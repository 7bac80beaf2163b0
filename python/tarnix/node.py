"""A node on the module's bus and its services: SDO, NMT and guarding, emergencies, CiA 401
I/O, PDO set-up and the SDO polling list."""

from __future__ import annotations

import collections
import ctypes
import enum
import threading
import time
from typing import TYPE_CHECKING, Callable, Deque, Optional, Union

from . import _checks, _library
from .errors import (
    RES_DATA_LENGTH,
    RES_IO_ABORT,
    RES_PARAMETER,
    RES_PDO_ABORT,
    RES_SDO_ABORT,
    RES_TIMEOUT,
    UnusableReplyError,
    TimeoutError,
    check,
    nothing_delivered,
)
from .events import Emergency, ModuleEvent
from .od import Dictionary
from .sdo import SdoClient, entry_text

if TYPE_CHECKING:
    from ._recovery import SetUp
    from .network import Network

# NMT commands by the state names CANopen scripts use.
NMT_COMMANDS = {
    "OPERATIONAL": 1,
    "STOPPED": 2,
    "PRE-OPERATIONAL": 128,
    "RESET": 129,
    "RESET COMMUNICATION": 130,
}
# NMT states the module reports (bit 7 cleared).
NMT_STATES = {0x00: "INITIALISING", 0x04: "STOPPED", 0x05: "OPERATIONAL", 0x7F: "PRE-OPERATIONAL"}
_UNWRITTEN_STATE = 0xFF
# Emergencies kept per node: the log of the newest, and those no wait() has taken yet.
EMCY_LOG_SIZE = 1000
EMCY_PENDING_SIZE = 10000
_BOOT_UP = 2


class PdoDirection(enum.IntEnum):
    """A PDO the node receives (the module sends it) or transmits (the module receives it)."""

    RECEIVE = 0
    TRANSMIT = 1


class _Waiting:
    """What a wait may still take: the events of one kind of one node, oldest first, guarded by
    the network's condition."""

    def __init__(self, cond: threading.Condition, size: int) -> None:
        self._cond = cond
        self.pending: Deque[object] = collections.deque(maxlen=size)

    def take(
        self,
        match: Callable[[object], bool],
        timeout: Optional[float],
        cancelled: Optional[threading.Event],
        what: str,
    ) -> object:
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._cond:
            while True:
                # A cancelled wait takes nothing, so what comes meanwhile stays for the next.
                if cancelled is not None and cancelled.is_set():
                    import asyncio  # a cancelled wait is an awaited one: it is loaded

                    raise asyncio.CancelledError()
                for item in self.pending:
                    if match(item):
                        self.pending.remove(item)
                        return item
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    shown = f"{timeout:g}" if timeout is not None else ""
                    raise TimeoutError(RES_TIMEOUT, f"{what} within {shown} s")
                self._cond.wait(left)


async def _in_thread(cond: threading.Condition, wait: Callable[[threading.Event], object]) -> object:
    """Runs a wait of this module in a worker thread; a cancelled await wakes and ends it."""
    cancelled = threading.Event()
    import asyncio

    try:
        return await asyncio.to_thread(wait, cancelled)
    except asyncio.CancelledError:
        with cond:
            cancelled.set()
            cond.notify_all()
        raise


class NodeEvents:
    """The emergencies and module events of one node ID, filed by the network's event thread;
    they outlive the Node objects made for the ID."""

    def __init__(self, cond: threading.Condition) -> None:
        self.cond = cond
        self.emcy_log: Deque[Emergency] = collections.deque(maxlen=EMCY_LOG_SIZE)
        self.emcy_active: list[Emergency] = []
        self.emcy_waiting = _Waiting(cond, EMCY_PENDING_SIZE)
        self.emcy_callbacks: list[Callable[[Emergency], object]] = []
        self.boot_ups = _Waiting(cond, EMCY_PENDING_SIZE)
        self.nmt_callbacks: list[Callable[[ModuleEvent], object]] = []

    def file(self, event: Union[Emergency, ModuleEvent]) -> list[Callable[..., object]]:
        """Files one event (the caller holds the condition); returns the callbacks to run."""
        if isinstance(event, Emergency):
            self.emcy_log.append(event)
            # An error reset (0x00xx) ends every active error.
            if event.code & 0xFF00 == 0:
                self.emcy_active.clear()
            else:
                self.emcy_active.append(event)
            self.emcy_waiting.pending.append(event)
            return list(self.emcy_callbacks)
        if event.number == _BOOT_UP:
            self.boot_ups.pending.append(event)
        return list(self.nmt_callbacks)


class EmcyConsumer:
    """A node's emergencies. Every emergency the network retrieved is kept until a wait()
    takes it, so one that came before wait() was called is still seen by it.

    >>> node.emcy.add_callback(print)
    >>> emcy = node.emcy.wait(0x8130, timeout=2)
    >>> hex(emcy.code), emcy.register
    ('0x8130', 17)
    """

    def __init__(self, node: "Node", events: NodeEvents) -> None:
        self._node = node
        self._events = events

    @property
    def log(self) -> list[Emergency]:
        """The newest emergencies of the node (up to 1000), oldest first."""
        with self._events.cond:
            return list(self._events.emcy_log)

    @property
    def active(self) -> list[Emergency]:
        """The emergencies since the last error reset (code 0x00xx)."""
        with self._events.cond:
            return list(self._events.emcy_active)

    def add_callback(self, callback: Callable[[Emergency], object]) -> None:
        """Calls `callback(emergency)` for each emergency of the node, on the network's callback
        thread, outside the call lock (it may call the library)."""
        with self._events.cond:
            self._events.emcy_callbacks.append(callback)

    def remove_callback(self, callback: Callable[[Emergency], object]) -> None:
        with self._events.cond:
            self._events.emcy_callbacks.remove(callback)

    def reset(self) -> None:
        """Forgets the log, the active errors and what no wait has taken yet."""
        with self._events.cond:
            self._events.emcy_log.clear()
            self._events.emcy_active.clear()
            self._events.emcy_waiting.pending.clear()

    def _wait(
        self, emcy_code: Optional[int], timeout: Optional[float], cancelled: Optional[threading.Event]
    ) -> Emergency:
        if emcy_code is not None:
            emcy_code = _checks.integer(emcy_code, "emergency code", 0, 0xFFFF, 4)
        timeout = _checks.timeout(timeout)
        what = f"node {self._node.id}: no emergency" + (
            f" 0x{emcy_code:04X}" if emcy_code is not None else ""
        )
        found = self._events.emcy_waiting.take(
            lambda e: emcy_code is None or e.code == emcy_code,  # type: ignore[attr-defined]
            timeout,
            cancelled,
            what,
        )
        assert isinstance(found, Emergency)
        return found

    def wait(self, emcy_code: Optional[int] = None, timeout: Optional[float] = 10.0) -> Emergency:
        """The oldest emergency of the node (with that code, when one is given) that no wait has
        taken yet, also one that came before the call; waits up to `timeout` seconds (None: no
        bound) for one, else raises tarnix.TimeoutError."""
        return self._wait(emcy_code, timeout, None)

    async def wait_async(
        self, emcy_code: Optional[int] = None, timeout: Optional[float] = 10.0
    ) -> Emergency:
        """wait() in a worker thread; cancelling the await ends the wait."""
        found = await _in_thread(
            self._events.cond, lambda cancelled: self._wait(emcy_code, timeout, cancelled)
        )
        assert isinstance(found, Emergency)
        return found


class Nmt:
    """Network management of a node (or of every node, for the network's ``net.nmt``).

    >>> node.nmt.state = "OPERATIONAL"      # Tarnix_ChangeState(5, 1)
    >>> node.nmt.state                      # Tarnix_GetState(5)
    'OPERATIONAL'
    """

    def __init__(
        self,
        node_id: int,
        events: Optional[NodeEvents],
        setup: Optional["SetUp"],
        network: "Network",
    ) -> None:
        self._network = network
        self._id = node_id
        self._events = events
        # Where guarding is recorded, to be set up again after a module reset.
        self._setup = setup

    def _guarding(self, ms: int, factor: int) -> int:
        setup = self._setup

        def record() -> None:
            if setup is not None:
                setup.guarding(self._id, ms, factor)

        return self._network._call("Tarnix_Guarding", self._id, ms, factor, on_ok=record)

    def _call(self, verb: str) -> str:
        return f"node {self._id}: {verb}" if self._id else f"all nodes: {verb}"

    def send_command(self, code: int) -> None:
        """Sends an NMT command (Tarnix_ChangeState): 1 start, 2 stop, 128 pre-operational, 129
        reset node, 130 reset communication. A reset of all nodes returns a second after the
        module acknowledged it, so that they have booted."""
        if code not in NMT_COMMANDS.values():
            raise ValueError(f"NMT command {code!r} is none of 1, 2, 128, 129, 130")
        result = self._network._call("Tarnix_ChangeState", self._id, code)
        check(result, (RES_PARAMETER, RES_TIMEOUT), self._call(f"NMT command {code}"))

    @property
    def state(self) -> str:
        """The state the module reports for the node: "INITIALISING", "STOPPED",
        "OPERATIONAL", "PRE-OPERATIONAL", or the number in hex ("0x12") for another.
        Setting it sends the NMT command of that state ("RESET" and "RESET COMMUNICATION"
        too)."""
        state = ctypes.c_uint8(_UNWRITTEN_STATE)
        result = self._network._call("Tarnix_GetState", self._id, ctypes.byref(state))
        check(result, (RES_TIMEOUT,), self._call("state"))
        if state.value == _UNWRITTEN_STATE:
            raise nothing_delivered(self._call("state"))
        return NMT_STATES.get(state.value, f"0x{state.value:02X}")

    @state.setter
    def state(self, name: str) -> None:
        if not isinstance(name, str):
            raise TypeError(f"an NMT state is a str, not {type(name).__name__}")
        code = NMT_COMMANDS.get(name.upper())
        if code is None:
            raise ValueError(f"NMT state {name!r} is none of {', '.join(NMT_COMMANDS)}")
        self.send_command(code)

    async def get_state_async(self) -> str:
        """state, read in a worker thread."""
        import asyncio

        return await asyncio.to_thread(lambda: self.state)

    async def set_state_async(self, name: str) -> None:
        """state, set in a worker thread."""

        def send() -> None:
            self.state = name

        import asyncio

        await asyncio.to_thread(send)

    def start_node_guarding(self, guard_time: float, life_time_factor: int) -> None:
        """Has the module guard the node (Tarnix_Guarding): a request every `guard_time`
        seconds (sent in whole milliseconds); the module reports the node lost after
        guard_time times life_time_factor without an answer."""
        ms = _checks.milliseconds(guard_time, "guard time")
        factor = _checks.integer(life_time_factor, "life time factor", 0, 0xFF)
        result = self._guarding(ms, factor)
        check(result, (RES_TIMEOUT,), self._call("guarding"))

    def stop_node_guarding(self) -> None:
        """Ends guarding (guard time and factor 0)."""
        result = self._guarding(0, 0)
        check(result, (RES_TIMEOUT,), self._call("guarding"))

    def add_callback(self, callback: Callable[[ModuleEvent], object]) -> None:
        """Calls `callback(event)` for each module event of the node (guarding lost, boot-up,
        back), on the network's callback thread."""
        if self._events is None:
            raise ValueError("module events of all nodes: use net.add_event_callback")
        with self._events.cond:
            self._events.nmt_callbacks.append(callback)

    def _wait_for_bootup(
        self, timeout: Optional[float], cancelled: Optional[threading.Event]
    ) -> ModuleEvent:
        if self._events is None:
            raise ValueError("boot-up of all nodes: wait on each node")
        timeout = _checks.timeout(timeout)
        found = self._events.boot_ups.take(
            lambda e: True, timeout, cancelled, self._call("no boot-up")
        )
        assert isinstance(found, ModuleEvent)
        return found

    def wait_for_bootup(self, timeout: Optional[float] = 10.0) -> ModuleEvent:
        """The oldest boot-up of the node that no wait has taken yet (one before the call
        too); tarnix.TimeoutError when none comes within `timeout` seconds."""
        return self._wait_for_bootup(timeout, None)

    async def wait_for_bootup_async(self, timeout: Optional[float] = 10.0) -> ModuleEvent:
        """wait_for_bootup() in a worker thread; cancelling the await ends the wait."""
        assert self._events is not None
        found = await _in_thread(
            self._events.cond, lambda cancelled: self._wait_for_bootup(timeout, cancelled)
        )
        assert isinstance(found, ModuleEvent)
        return found


class _Channels:
    """One family of CiA 401 channels: ``node.io.di[0]`` and so on."""

    def __init__(self, io: "Io", kind: str) -> None:
        self._io = io
        self._kind = kind

    def __getitem__(self, channel: int) -> int:
        return self._io._read(self._kind, _checks.channel(channel))

    def __setitem__(self, channel: int, value: int) -> None:
        self._io._write(self._kind, _checks.channel(channel), value)


class Io:
    """CiA 401 I/O of a node; channel n is subindex n + 1 (0 to 254).

    >>> node.io.di[0], node.io.ai[0]      # Tarnix_ReadDI, Tarnix_ReadAI
    (4, -3708)
    >>> node.io.do[0] = 0x55              # Tarnix_WriteDO
    >>> node.io.ao[1] = -1000             # Tarnix_WriteAO

    ``do`` and ``ao`` read back what the outputs hold through an SDO upload (0x6200, 0x6411);
    ``di`` and ``ai`` cannot be written."""

    def __init__(self, node: "Node") -> None:
        self._node = node
        self.di = _Channels(self, "di")
        self.do = _Channels(self, "do")
        self.ai = _Channels(self, "ai")
        self.ao = _Channels(self, "ao")

    def _read(self, kind: str, channel: int) -> int:
        node = self._node
        call = f"node {node.id}: read {kind.upper()} {channel}"
        if kind == "di":
            value8 = ctypes.c_uint8(0)
            result = node.network._call("Tarnix_ReadDI", node.id, channel, ctypes.byref(value8))
            check(result, (RES_IO_ABORT, RES_DATA_LENGTH, RES_TIMEOUT), call)
            return value8.value
        if kind == "ai":
            value16 = ctypes.c_int16(0)
            result = node.network._call("Tarnix_ReadAI", node.id, channel, ctypes.byref(value16))
            check(result, (RES_IO_ABORT, RES_DATA_LENGTH, RES_TIMEOUT), call)
            return value16.value
        index, size = (0x6200, 1) if kind == "do" else (0x6411, 2)
        data = node.sdo.upload(index, (channel + 1) & 0xFF)
        if len(data) != size:
            raise UnusableReplyError(
                0, f"{call}: {entry_text(index, channel + 1)} has {len(data)} bytes, not {size}"
            )
        return int.from_bytes(data, "little", signed=kind == "ao")

    def _write(self, kind: str, channel: int, value: int) -> None:
        node = self._node
        call = f"node {node.id}: write {kind.upper()} {channel}"
        if kind == "do":
            byte = _checks.integer(value, "digital outputs", 0, 0xFF, 2)
            result = node.network._call("Tarnix_WriteDO", node.id, channel, byte)
        elif kind == "ao":
            level = _checks.integer(value, "analogue output", -32768, 32767)
            result = node.network._call("Tarnix_WriteAO", node.id, channel, level)
        else:
            raise TypeError(f"{kind} {channel} is an input: it cannot be written")
        check(result, (RES_SDO_ABORT, RES_TIMEOUT), call)


def _direction(value: Union[PdoDirection, str]) -> PdoDirection:
    if isinstance(value, PdoDirection):
        return value
    if isinstance(value, str) and value.lower() in ("receive", "transmit"):
        return PdoDirection[value.upper()]
    raise ValueError(f"PDO direction {value!r} is none of 'receive', 'transmit'")


class NodePdo:
    """The PDOs the module installs on a node.

    >>> node.pdo.install(0x185, "transmit")                 # as the node maps it
    >>> node.pdo.install(0x185, "transmit", 1, 0x60000108)  # maps 0x6000:01, 8 bits
    >>> node.pdo.set_tx_type(0x185, 255)
    """

    def __init__(self, node: "Node") -> None:
        self._node = node

    def _call(self, verb: str, cob_id: int) -> str:
        return f"node {self._node.id}: {verb} 0x{cob_id:03X}"

    def install(
        self, cob_id: int, direction: Union[PdoDirection, str], entry: int = 0, mapping: int = 0
    ) -> None:
        """Installs a PDO (Tarnix_InstallPDO): entry 0 takes the node's mapping, 1 to 8 makes
        `mapping` (a CiA 301 mapping entry: index, subindex, bit length) that entry and the
        count. Waits the library's whole budget, a few seconds; an abort of the node raises
        tarnix.Error with RES_PDO_ABORT."""
        cob_id = _checks.cob_id(cob_id)
        way = _direction(direction)
        entry = _checks.digit(entry, "mapping entry")
        mapping = _checks.integer(mapping, "mapping", 0, 0xFFFFFFFF, 8)
        raw = mapping.to_bytes(4, "little")
        data = (ctypes.c_uint8 * 4)(*raw)
        node = self._node.id
        record = self._node.network._setup
        result = self._node.network._call(
            "Tarnix_InstallPDO", node, cob_id, way, entry, data,
            on_ok=lambda: record.pdo_installed(node, cob_id, int(way), entry, raw),
        )
        check(result, (RES_PARAMETER, RES_PDO_ABORT, RES_TIMEOUT), self._call("install PDO", cob_id))

    def remove(self, cob_id: int, direction: Union[PdoDirection, str], keep: int = 0) -> None:
        """Takes an installed PDO down (Tarnix_RemovePDO); `keep` k above 0 keeps mapping
        entries 1 to k - 1 instead."""
        cob_id = _checks.cob_id(cob_id)
        way = _direction(direction)
        keep = _checks.digit(keep, "entries kept")
        node = self._node.id
        record = self._node.network._setup
        result = self._node.network._call(
            "Tarnix_RemovePDO", node, cob_id, way, keep,
            on_ok=lambda: record.pdo_removed(node, cob_id, int(way), keep),
        )
        check(result, (RES_PARAMETER, RES_TIMEOUT), self._call("remove PDO", cob_id))

    def set_response(self, cob_id: int, forward: bool) -> None:
        """Whether the module forwards an installed PDO as events (Tarnix_SetPDOResponse)."""
        cob_id = _checks.cob_id(cob_id)
        if not isinstance(forward, bool):
            raise TypeError(f"forward must be a bool, not {type(forward).__name__}")
        node = self._node.id
        record = self._node.network._setup
        result = self._node.network._call(
            "Tarnix_SetPDOResponse", node, cob_id, int(forward),
            on_ok=lambda: record.pdo_response(node, cob_id, int(forward)),
        )
        check(result, (RES_TIMEOUT,), self._call("PDO response", cob_id))

    def set_tx_type(self, cob_id: int, transmission_type: int) -> None:
        """The transmission type of the node's PDO (Tarnix_PDOTxType): 0 acyclic synchronous,
        1 to 240 every n-th SYNC, 252 to 255 on request or on change."""
        cob_id = _checks.cob_id(cob_id)
        kind = _checks.integer(transmission_type, "transmission type", 0, 0xFF)
        node = self._node.id
        record = self._node.network._setup
        result = self._node.network._call(
            "Tarnix_PDOTxType", node, cob_id, kind,
            on_ok=lambda: record.pdo_tx_type(node, cob_id, kind),
        )
        check(result, (RES_TIMEOUT,), self._call("PDO transmission type", cob_id))


SDO_POLL_LIST_ROOM = 16


class SdoPolling:
    """The node's entries of the module's SDO polling list; their answers come as SdoEvent.

    >>> node.polling.add(0x6000, 1, period=0.1)     # Tarnix_SetSDOPolling
    >>> node.polling.list()
    [(24576, 1)]
    """

    def __init__(self, node: "Node") -> None:
        self._node = node

    def add(self, index: int, subindex: int, period: float, mode: int = 0) -> None:
        """Has the module read an entry every `period` seconds (whole milliseconds); `mode` 0
        forwards every answer, 1 to 15 only answers that changed."""
        index = _checks.index(index)
        subindex = _checks.subindex(subindex)
        ms = _checks.milliseconds(period, "period")
        mode = _checks.digit(mode, "mode")
        node = self._node.id
        record = self._node.network._setup
        result = self._node.network._call(
            "Tarnix_SetSDOPolling", node, index, subindex, ms, mode,
            on_ok=lambda: record.sdo_poll_added(node, index, subindex, ms, mode),
        )
        check(result, (RES_TIMEOUT,), f"node {self._node.id}: poll {entry_text(index, subindex)}")

    def remove(self, index: int, subindex: int) -> None:
        """Deletes a polling entry (Tarnix_DelSDOPolling)."""
        index = _checks.index(index)
        subindex = _checks.subindex(subindex)
        node = self._node.id
        record = self._node.network._setup
        result = self._node.network._call(
            "Tarnix_DelSDOPolling", node, index, subindex,
            on_ok=lambda: record.sdo_poll_removed(node, index, subindex),
        )
        check(
            result, (RES_TIMEOUT,), f"node {self._node.id}: stop polling {entry_text(index, subindex)}"
        )

    def list(self) -> list[tuple[int, int]]:
        """The node's entries, (index, subindex) each, at most 16 (Tarnix_GetSDOPollingList).
        The arrays are marked first and the list ends after the last element that does not
        hold both marks, so a last entry 0xFFFF:FF cannot be told from none and is left out."""
        indexes = (ctypes.c_uint16 * SDO_POLL_LIST_ROOM)(*([0xFFFF] * SDO_POLL_LIST_ROOM))
        subindexes = (ctypes.c_uint8 * SDO_POLL_LIST_ROOM)(*([0xFF] * SDO_POLL_LIST_ROOM))
        result = self._node.network._call("Tarnix_GetSDOPollingList", self._node.id, indexes, subindexes)
        check(result, (RES_TIMEOUT,), f"node {self._node.id}: SDO polling list")
        count = SDO_POLL_LIST_ROOM
        while count > 0 and indexes[count - 1] == 0xFFFF and subindexes[count - 1] == 0xFF:
            count -= 1
        return [(indexes[k], subindexes[k]) for k in range(count)]


class Node:
    """A node of the network, by its ID (1 to 127), with an optional object dictionary for
    names and types. Made by ``net.add_node(5)`` (which adds it to the module's node list) or
    ``net.node(5)`` (which sends nothing)."""

    def __init__(
        self, network: "Network", node_id: int, od: Optional[Dictionary], events: NodeEvents
    ) -> None:
        self.network = network
        self.id = node_id
        self.od = od
        self.sdo = SdoClient(self)
        self.nmt = Nmt(node_id, events, network._setup, network)
        self.emcy = EmcyConsumer(self, events)
        self.io = Io(self)
        self.pdo = NodePdo(self)
        self.polling = SdoPolling(self)

    def __repr__(self) -> str:
        return f"<tarnix.Node {self.id}>"

    def set_sync_cob_id(self, cob_id: int) -> None:
        """Writes the node's SYNC COB-ID, object 0x1005, and reads it back
        (Tarnix_ChaneSYNCID)."""
        cob_id = _checks.cob_id(cob_id)
        result = self.network._call("Tarnix_ChaneSYNCID", self.id, cob_id)
        check(
            result, (RES_SDO_ABORT, RES_DATA_LENGTH, RES_TIMEOUT),
            f"node {self.id}: SYNC COB-ID 0x{cob_id:03X}",
        )

    def set_emcy_cob_id(self, cob_id: int) -> None:
        """Writes the node's EMCY COB-ID, object 0x1014, first marked invalid, then valid, and
        reads it back (Tarnix_ChaneEMCYID)."""
        cob_id = _checks.cob_id(cob_id)
        result = self.network._call("Tarnix_ChaneEMCYID", self.id, cob_id)
        check(
            result, (RES_SDO_ABORT, RES_DATA_LENGTH, RES_TIMEOUT),
            f"node {self.id}: EMCY COB-ID 0x{cob_id:03X}",
        )
