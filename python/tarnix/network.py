"""The network: the link to the module, its nodes, SYNC, PDOs, the module's lists, and the
events it forwards, taken by one background thread so that none is lost."""

from __future__ import annotations

import collections
import ctypes
import logging
import os
import threading
import time
from typing import AsyncIterator, Callable, Deque, Iterator, Optional, TypeVar, Union

from . import _checks, _library, events as _events
from ._recovery import SetUp, result_words
from .errors import RES_OPEN_FAILED, RES_TIMEOUT, NotConnectedError, check, nothing_delivered
from .events import Emergency, Event, ModuleEvent, ModuleReset
from .node import Nmt, Node, NodeEvents
from .od import Dictionary, load

_log = logging.getLogger("tarnix")

# How often the event thread looks for forwarded messages: Tarnix_MsgResponse never waits.
POLL_INTERVAL = 0.005
# Events kept for net.events() that no iterator has taken yet.
EVENT_QUEUE_SIZE = 10000
# Callback jobs (an event and its callbacks) waiting for the callback thread; once it is full,
# because a callback holds the thread, new jobs are dropped and counted.
CALLBACK_QUEUE_SIZE = 1000
REMOTE_PDO_ROOM = 16
PDO_DATA_MAX = 8
PDO_POLL_LIST_ROOM = 33
COB_ID_LIST_ROOM = 25
_UNWRITTEN_LENGTH = 0xFF
_UNWRITTEN_COB_ID = 0xFFFF
# The bit-rate index of a connect to a simulated module's terminal that names none.
SIMULATED_BITRATE_INDEX = 5
# The default COB-ID of SYNC.
SYNC_COB_ID = 0x080
# The calls whose result 3 may be the library's RES_DATA_LENGTH as well as the module's error
# 03; for them a call whose 3 can only be the module's tells the two apart.
_DATA_LENGTH_CALLS = frozenset(
    {"Tarnix_ReadSDO", "Tarnix_ReadDI", "Tarnix_ReadAI", "Tarnix_ChaneSYNCID", "Tarnix_ChaneEMCYID"}
)
# The module's boot-up: module event 2 of node 0.
_BOOT_UP = 2
RESET_LOG = "module reset: link configured again"

T = TypeVar("T")


class _Pump:
    """The one thread of the process that takes forwarded messages from the library (the
    library has one queue for every link) and files each into every connected network; and
    the recovery after a module reset, which sets up again what every connected network had
    set up in the module (the library drives one link for the whole process)."""

    def __init__(self) -> None:
        self._guard = threading.Lock()
        self._networks: list["Network"] = []
        self._thread: Optional[threading.Thread] = None
        self._stop = threading.Event()
        # Set while a recovery runs (under the call lock): none starts inside another.
        self._recovering = False

    def attach(self, network: "Network") -> None:
        with self._guard:
            self._networks.append(network)
            if self._thread is None:
                # Each thread has its stop of its own: one that is still ending never runs on.
                self._stop = threading.Event()
                self._thread = threading.Thread(
                    target=self._run, args=(self._stop,), name="tarnix-events", daemon=True
                )
                self._thread.start()

    def detach(self, network: "Network") -> None:
        """Stops filing into the network; the last one stops the thread. What waits in the
        library is taken first, so nothing that came before the disconnect is lost."""
        with self._guard:
            thread = self._thread if self._networks == [network] else None
            if thread is not None:
                self._stop.set()
                self._thread = None
        if thread is not None and thread is not threading.current_thread():
            thread.join()
        self.drain()
        with self._guard:
            self._networks.remove(network)

    def drain(self) -> None:
        """Takes every event waiting in the library now and files it. The module's own boot-up
        among them (it reset) configures the link again before the lock is let go; the event
        itself is still delivered, the ModuleReset after it."""
        with _library.LOCK:
            taken = self._take()
            if any(_module_boot_up(event) for event in taken):
                reset = self._recover("boot-up")[1]
                if reset is not None:
                    taken.append(reset)
        self._file(taken)

    def _take(self) -> list[Event]:
        """Every event waiting in the library (the caller holds the call lock)."""
        taken: list[Event] = []
        while (event := _events.take()) is not None:
            taken.append(event)
        return taken

    def _file(self, taken: list[Event]) -> None:
        if taken:
            with self._guard:
                networks = list(self._networks)
            for network in networks:
                network._file(taken)

    def after_not_configured(self, name: str) -> Optional[_library.Note]:
        """A call answered 3 (the library calls this under the call lock). For the reads whose
        3 may be RES_DATA_LENGTH, the PDO polling list is read first: that call has no side
        effect and its 3 is the module's alone. A module that is not configured had reset or
        was replaced: the events that came before its answer are taken (a boot-up among them
        is this reset's, not one to recover from again) and the link is configured again."""
        if self._recovering:
            return None
        if name in _DATA_LENGTH_CALLS:
            room = (ctypes.c_uint16 * PDO_POLL_LIST_ROOM)()
            if _library.driver().Tarnix_GetPDOPollingList(room) != _library.MODULE_NOT_CONFIGURED:
                return None
        taken = self._take()
        note, reset = self._recover(name)
        if reset is not None:
            taken.append(reset)
        self._file(taken)
        return note

    def _recover(self, found_by: str) -> tuple[Optional[_library.Note], Optional[ModuleReset]]:
        """Configures the link again (Tarnix_Reconfigure) and sets up again what each connected
        network had set up in the module; the caller holds the call lock. Returns the note for
        the call that met the reset and the event, None for both when no link is held."""
        if self._recovering:
            return None, None
        self._recovering = True
        try:
            library = _library.driver()
            result = int(library.Tarnix_Reconfigure())
            if result == RES_OPEN_FAILED:
                return None, None
            if result != 0:
                why = result_words(result)
                _log.warning("module reset: configuring the link again failed: %s", why)
                return (False, f"the module reset or was replaced, and configuring the link"
                               f" again failed: {why}"), None
            with self._guard:
                networks = list(self._networks)
            done: list[str] = []
            failed: list[str] = []
            for network in networks:
                for step in network._setup.steps():
                    why_not = step.run(library)
                    if why_not is None:
                        done.append(step.what)
                    else:
                        failed.append(why_not)
            reset = ModuleReset(found_by, tuple(done), tuple(failed), time.time())
            _log.warning(
                "%s (found by %s; set up again: %s)", RESET_LOG, found_by,
                ", ".join(done) if done else "nothing",
            )
            for why_not in failed:
                _log.warning("module reset: not set up again: %s", why_not)
            return (True, "the module reset or was replaced; the link is configured again and"
                          " what the network had set up in the module is set up again, so the"
                          " next call works"), reset
        finally:
            self._recovering = False

    def _run(self, stop: threading.Event) -> None:
        while not stop.wait(POLL_INTERVAL):
            try:
                self.drain()
            except Exception:  # a filing error must not stop the events of every network
                _log.exception("tarnix: filing events failed")


def _module_boot_up(event: Event) -> bool:
    return isinstance(event, ModuleEvent) and event.number == _BOOT_UP and event.node == 0


_PUMP = _Pump()
_library.set_recovery(_PUMP.after_not_configured)
# The device the library holds a link to, and how many networks hold it.
_held_device: Optional[str] = None
_held_count = 0
_held_guard = threading.Lock()


class Sync:
    """SYNC from the module (canopen's ``network.sync``).

    >>> net.sync.transmit()            # one SYNC on 0x080 now
    >>> net.sync.start(0.1)            # every 100 ms
    >>> net.sync.stop()
    """

    def __init__(self, network: "Network") -> None:
        self._network = network
        self.cob_id = SYNC_COB_ID

    def _send(self, flag: int, ms: int, cob_id: Optional[int]) -> None:
        cob = _checks.cob_id(self.cob_id if cob_id is None else cob_id)
        record = self._network._setup
        result = self._network._call(
            "Tarnix_SendSYNC", cob, flag, ms, on_ok=(lambda: record.sync(cob, ms)) if flag else None
        )
        check(result, (RES_TIMEOUT,), f"SYNC 0x{cob:03X}")

    def transmit(self, cob_id: Optional[int] = None) -> None:
        """One SYNC now (Tarnix_SendSYNC without a period), on ``cob_id`` or ``self.cob_id``."""
        self._send(0, 0, cob_id)

    def start(self, period: float, cob_id: Optional[int] = None) -> None:
        """SYNC every `period` seconds (sent to the module in whole milliseconds)."""
        self._send(1, _checks.milliseconds(period, "SYNC period"), cob_id)

    def stop(self, cob_id: Optional[int] = None) -> None:
        """Ends SYNC production (a period of 0)."""
        self._send(1, 0, cob_id)


class NetworkPdo:
    """PDOs sent and requested through the module; PDO events come through
    ``net.subscribe(cob_id, callback)`` and ``net.events()``."""

    def __init__(self, network: "Network") -> None:
        self._network = network

    def write(self, cob_id: int, data: bytes, digit_value: int = 0) -> None:
        """Sends a PDO of 1 to 8 bytes (Tarnix_WritePDO)."""
        cob = _checks.cob_id(cob_id)
        raw = _checks.data(data, "PDO data", 1, PDO_DATA_MAX)
        digit = _checks.digit(digit_value, "digit value")
        buffer = (ctypes.c_uint8 * len(raw)).from_buffer_copy(raw)
        result = self._network._call("Tarnix_WritePDO", cob, digit, len(raw), buffer)
        check(result, (RES_TIMEOUT,), f"write PDO 0x{cob:03X}")

    def remote(self, cob_id: int) -> bytes:
        """Requests a PDO and returns the data of its answer (Tarnix_RemotePDO)."""
        cob = _checks.cob_id(cob_id)
        length = ctypes.c_uint8(_UNWRITTEN_LENGTH)
        data = (ctypes.c_uint8 * REMOTE_PDO_ROOM)()
        result = self._network._call("Tarnix_RemotePDO", cob, ctypes.byref(length), data)
        call = f"remote PDO 0x{cob:03X}"
        check(result, (RES_TIMEOUT,), call)
        if length.value > REMOTE_PDO_ROOM:
            raise nothing_delivered(call)
        return bytes(data)[: length.value]


class NetworkPolling:
    """The module's PDO polling list, its COB-ID list and its EEPROM (the SDO polling list is
    each node's ``node.polling``)."""

    def __init__(self, network: "Network") -> None:
        self._network = network

    def add_pdo(self, cob_id: int, period: float, mode: int = 0) -> None:
        """Has the module request a PDO every `period` seconds (Tarnix_SetPDOPolling); `mode` 0
        forwards every answer, 1 to 15 only answers that changed."""
        cob = _checks.cob_id(cob_id)
        ms = _checks.milliseconds(period, "period")
        mode = _checks.digit(mode, "mode")
        record = self._network._setup
        result = self._network._call(
            "Tarnix_SetPDOPolling", cob, ms, mode, on_ok=lambda: record.pdo_poll_added(cob, ms, mode)
        )
        check(result, (RES_TIMEOUT,), f"poll PDO 0x{cob:03X}")

    def remove_pdo(self, cob_id: int) -> None:
        """Deletes a PDO polling entry (Tarnix_DelPDOPolling)."""
        cob = _checks.cob_id(cob_id)
        record = self._network._setup
        result = self._network._call(
            "Tarnix_DelPDOPolling", cob, on_ok=lambda: record.pdo_poll_removed(cob)
        )
        check(result, (RES_TIMEOUT,), f"stop polling PDO 0x{cob:03X}")

    def pdo_list(self) -> list[int]:
        """The COB-IDs of the PDO polling list, at most 33 (Tarnix_GetPDOPollingList)."""
        cob_ids = (ctypes.c_uint16 * PDO_POLL_LIST_ROOM)(*([_UNWRITTEN_COB_ID] * PDO_POLL_LIST_ROOM))
        result = self._network._call("Tarnix_GetPDOPollingList", cob_ids)
        check(result, (RES_TIMEOUT,), "PDO polling list")
        return list(_until_unwritten(cob_ids))

    def cob_ids(self, node: int = 0) -> list[tuple[int, int]]:
        """The module's COB-IDs, (kind, COB-ID) each, at most 25 (Tarnix_GetTotalCobIdList):
        of every node with 0, else of that node. Kinds: 0 a PDO the module receives, 1 one it
        sends, 2 SYNC, 3 a node's EMCY."""
        which = _checks.integer(node, "node ID", 0, _checks.MAX_NODE_ID)
        kinds = (ctypes.c_uint8 * COB_ID_LIST_ROOM)()
        cob_ids = (ctypes.c_uint16 * COB_ID_LIST_ROOM)(*([_UNWRITTEN_COB_ID] * COB_ID_LIST_ROOM))
        result = self._network._call("Tarnix_GetTotalCobIdList", which, kinds, cob_ids)
        check(result, (RES_TIMEOUT,), f"COB-ID list {which}")
        listed = list(_until_unwritten(cob_ids))
        return [(kinds[k], listed[k]) for k in range(len(listed))]

    def save(self) -> None:
        """Stores both polling lists in the module's EEPROM (Tarnix_SavePollingListToEEP)."""
        check(self._network._call("Tarnix_SavePollingListToEEP"), (RES_TIMEOUT,), "save polling lists")

    def load(self) -> None:
        """Loads both polling lists from the module's EEPROM (Tarnix_LoadPollingListFromEEP)."""
        result = self._network._call(
            "Tarnix_LoadPollingListFromEEP", on_ok=self._network._setup.polling_loaded
        )
        check(result, (RES_TIMEOUT,), "load polling lists")


def _until_unwritten(values: "ctypes.Array[ctypes.c_uint16]") -> Iterator[int]:
    for value in values:
        if value == _UNWRITTEN_COB_ID:
            return
        yield value


Job = tuple[list[Callable[[Event], object]], Event]


class _Jobs:
    """The callback thread's queue, bounded: a job that finds it full is dropped and counted.
    Closing it ends the thread once the jobs before the close have run; a thread of an earlier
    connect (one that disconnected from a callback) takes nothing after the next open."""

    def __init__(self, size: int) -> None:
        self.size = size
        self.dropped = 0
        # Dropped since a job last found room: the first of a run is logged.
        self.dropping = 0
        self._cond = threading.Condition(threading.Lock())
        self._jobs: Deque[Job] = collections.deque()
        self._closed = False
        self._epoch = 0

    def open(self) -> int:
        with self._cond:
            self._closed = False
            self._epoch += 1
            self._cond.notify_all()
            return self._epoch

    def close(self) -> None:
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def put(self, job: Job) -> bool:
        with self._cond:
            if len(self._jobs) >= self.size:
                self.dropped += 1
                self.dropping += 1
                return False
            self.dropping = 0
            self._jobs.append(job)
            self._cond.notify_all()
            return True

    def get(self, epoch: int) -> Optional[Job]:
        with self._cond:
            while epoch == self._epoch and not self._jobs and not self._closed:
                self._cond.wait()
            return self._jobs.popleft() if epoch == self._epoch and self._jobs else None


class Network:
    """The CANopen network behind the module.

    >>> with tarnix.Network() as net:
    ...     net.connect("/dev/ttyUSB0", bitrate_index=5)     # Tarnix_Configure(5)
    ...     node = net.add_node(5, od="io.eds")             # Tarnix_AddNode(5)
    ...     node.sdo["Producer heartbeat time"].raw = 1000

    The library drives one serial port per process; several networks may be connected to the
    same device (each holds one configure), and each gets every event.
    """

    def __init__(self) -> None:
        self._cond = threading.Condition(threading.Lock())
        self._connected = False
        self._device: Optional[str] = None
        self._queue: Deque[Event] = collections.deque(maxlen=EVENT_QUEUE_SIZE)
        self._node_events: dict[int, NodeEvents] = {}
        self._callbacks: list[Callable[[Event], object]] = []
        self._subscribers: dict[int, list[Callable[[Event], object]]] = {}
        self._jobs = _Jobs(CALLBACK_QUEUE_SIZE)
        self._runner: Optional[threading.Thread] = None
        self.nodes: dict[int, Node] = {}
        # What this network set up in the module, to set up again after the module reset.
        self._setup = SetUp()
        self.nmt = Nmt(0, None, self._setup, self)
        self.sync = Sync(self)
        self.pdo = NetworkPdo(self)
        self.polling = NetworkPolling(self)

    # The link.

    def __enter__(self) -> "Network":
        return self

    def __exit__(self, *exc: object) -> None:
        if self._connected:
            self.disconnect()

    @property
    def connected(self) -> bool:
        return self._connected

    def _call(self, name: str, *arguments: object, on_ok: Optional[Callable[[], None]] = None) -> int:
        """One export of the library for this network; NotConnectedError, with nothing tried,
        when the network is not connected."""
        if not self._connected:
            raise NotConnectedError()
        return _library.call(name, *arguments, on_ok=on_ok)

    @property
    def device(self) -> Optional[str]:
        """The device connected to, as given (None for the library's default)."""
        return self._device

    def connect(self, device: Optional[str] = None, bitrate_index: Optional[int] = None) -> None:
        """Configures the link (Tarnix_Configure) with a CAN bit-rate index, 0 to 7, on the
        serial device (None: TARNIX_COM0, else /dev/ttyS0, as the library picks it). The index
        sets the bus's bit rate, so it must be given, as `bitrate_index` or in TARNIX_BITRATE;
        only the terminal of a simulated module this process started (``tarnix.sim.Module``)
        has a default, 5. When the module answers with an error line the library still holds
        the port for it, so the link is shut down again before ModuleError is raised."""
        global _held_device, _held_count
        if device is not None and not isinstance(device, (str, os.PathLike)):
            raise TypeError(f"device must be a path, not {type(device).__name__}")
        path = os.fspath(device) if device is not None else None
        index = _bitrate_index(bitrate_index, path)
        if self._connected:
            raise ValueError(f"this network is connected already (to {self._device})")
        with _held_guard:
            if _held_count and path != _held_device:
                raise ValueError(
                    f"the library drives one serial port per process, and {_held_device} is"
                    f" connected: disconnect it before connecting {path}"
                )
            library = _library.driver()
            with _library.LOCK:
                before = os.environ.get("TARNIX_COM0")
                if path is not None:
                    os.environ["TARNIX_COM0"] = path
                try:
                    result = library.Tarnix_Configure(index)
                finally:
                    if path is not None:
                        if before is None:
                            del os.environ["TARNIX_COM0"]
                        else:
                            os.environ["TARNIX_COM0"] = before
                if result not in (0, RES_OPEN_FAILED, RES_TIMEOUT):
                    library.Tarnix_ShutdownMaster()
            check(result, (RES_OPEN_FAILED, RES_TIMEOUT), f"configure {index} on {path or 'the default device'}")
            _held_device = path
            _held_count += 1
        self._setup.clear()
        self._device = path
        self._connected = True
        epoch = self._jobs.open()
        self._runner = threading.Thread(
            target=self._run_callbacks, args=(epoch,), name="tarnix-callbacks", daemon=True
        )
        self._runner.start()
        _PUMP.attach(self)

    def disconnect(self) -> None:
        """Shuts the link down (Tarnix_ShutdownMaster), after taking what events wait; a failed
        shutdown raises and keeps the network connected."""
        global _held_device, _held_count
        if not self._connected:
            return
        _PUMP.detach(self)
        result = _library.call("Tarnix_ShutdownMaster")
        if result == _library.MODULE_NOT_CONFIGURED:
            # A module that reset does not take the stop until the link is configured again,
            # which the recovery did: the stop once more balances this network's configure.
            note = _library.reset_note()
            if note is not None and note[0]:
                result = _library.call("Tarnix_ShutdownMaster")
        if result != 0:
            _PUMP.attach(self)
            check(result, (RES_TIMEOUT,), "shutdown")
        with _held_guard:
            _held_count -= 1
            if _held_count == 0:
                _held_device = None
        with self._cond:
            self._connected = False
            self._cond.notify_all()
        self._jobs.close()
        if self._runner is not None and self._runner is not threading.current_thread():
            self._runner.join()
        self._runner = None

    # Nodes.

    def _events_of(self, node_id: int) -> NodeEvents:
        with self._cond:
            events = self._node_events.get(node_id)
            if events is None:
                events = self._node_events[node_id] = NodeEvents(self._cond)
            return events

    def node(self, node_id: int, od: Union[None, str, "os.PathLike[str]", Dictionary] = None) -> Node:
        """A node handle, sending nothing: for a node the module lists already (after a scan,
        or added before). `od` is a Dictionary or the path of an EDS or DCF file. Unlike
        add_node() it does not join ``nodes``."""
        node_id = _checks.node_id(node_id)
        dictionary = od if isinstance(od, Dictionary) or od is None else load(od)
        return Node(self, node_id, dictionary, self._events_of(node_id))

    def add_node(
        self, node_id: int, od: Union[None, str, "os.PathLike[str]", Dictionary] = None
    ) -> Node:
        """Adds a node to the module's node list (Tarnix_AddNode, waits up to about 2 s) and
        returns its handle; `od`, a Dictionary or the path of an EDS or DCF file, gives its
        entries' names and types."""
        node_id = _checks.node_id(node_id)
        dictionary = od if isinstance(od, Dictionary) or od is None else load(od)
        record = self._setup
        result = self._call("Tarnix_AddNode", node_id, on_ok=lambda: record.node_added(node_id))
        check(result, (RES_TIMEOUT,), f"node {node_id}: add")
        added = self.nodes[node_id] = self.node(node_id, dictionary)
        return added

    def remove_node(self, node_id: int) -> None:
        """Removes a node from the module's node list (Tarnix_RemoveNode)."""
        node_id = _checks.node_id(node_id)
        record = self._setup
        result = self._call(
            "Tarnix_RemoveNode", node_id, on_ok=lambda: record.node_removed(node_id)
        )
        check(result, (RES_TIMEOUT,), f"node {node_id}: remove")
        self.nodes.pop(node_id, None)

    def __getitem__(self, node_id: int) -> Node:
        return self.nodes[node_id]

    def __contains__(self, node_id: object) -> bool:
        return node_id in self.nodes

    def scan(self) -> None:
        """Has the module scan the network (Tarnix_ScanNodeList): every node that answers
        joins its node list."""
        result = self._call("Tarnix_ScanNodeList", on_ok=self._setup.scanned)
        check(result, (RES_TIMEOUT,), "scan")

    # Events.

    def _file(self, taken: list[Event]) -> None:
        """Files events in the order taken: into the queue of events(), each node's waits,
        then the callbacks' jobs, so that a callback never runs before a wait can see the
        event."""
        jobs: list[tuple[list[Callable[[Event], object]], Event]] = []
        with self._cond:
            for event in taken:
                self._queue.append(event)
                callbacks = list(self._callbacks) + list(self._subscribers.get(_cob_id(event), ()))
                node = getattr(event, "node", 0)
                if isinstance(event, (Emergency, ModuleEvent)) and 1 <= node <= _checks.MAX_NODE_ID:
                    events = self._node_events.get(node)
                    if events is None:
                        events = self._node_events[node] = NodeEvents(self._cond)
                    callbacks += events.file(event)
                if callbacks:
                    jobs.append((callbacks, event))
            self._cond.notify_all()
        for job in jobs:
            if not self._jobs.put(job) and self._jobs.dropping == 1:
                _log.warning(
                    "tarnix: callback queue full (%d jobs wait behind a callback that holds the"
                    " thread): dropping callbacks, from those of %s (net.dropped_callbacks counts"
                    " them)", self._jobs.size, job[1],
                )

    def _run_callbacks(self, epoch: int) -> None:
        while (job := self._jobs.get(epoch)) is not None:
            callbacks, event = job
            for callback in callbacks:
                try:
                    callback(event)
                except BaseException:  # SystemExit too: the thread serves every callback
                    _log.exception("tarnix: callback %r failed on %s", callback, event)

    @property
    def dropped_callbacks(self) -> int:
        """How many events' callbacks were dropped because the callback queue was full (a
        callback held the thread while CALLBACK_QUEUE_SIZE jobs waited)."""
        return self._jobs.dropped

    def add_event_callback(self, callback: Callable[[Event], object]) -> None:
        """Calls `callback(event)` for every event, on the network's callback thread, outside
        the call lock (it may call the library)."""
        with self._cond:
            self._callbacks.append(callback)

    def remove_event_callback(self, callback: Callable[[Event], object]) -> None:
        with self._cond:
            self._callbacks.remove(callback)

    def subscribe(self, cob_id: int, callback: Callable[[Event], object]) -> None:
        """Calls `callback(event)` for the events on one COB-ID (a PDO's, 0x80 + node for a
        node's emergencies, 0x580 + node for its SDO events)."""
        cob = _checks.cob_id(cob_id)
        with self._cond:
            self._subscribers.setdefault(cob, []).append(callback)

    def unsubscribe(self, cob_id: int, callback: Optional[Callable[[Event], object]] = None) -> None:
        """Stops one callback of a COB-ID, or all of them."""
        with self._cond:
            if callback is None:
                self._subscribers.pop(cob_id, None)
            else:
                self._subscribers[cob_id].remove(callback)

    def _next_event(
        self, timeout: Optional[float], cancelled: Optional[threading.Event] = None
    ) -> Optional[Event]:
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._cond:
            while not self._queue or (cancelled is not None and cancelled.is_set()):
                # A cancelled wait takes nothing, so the event stays for the next iterator.
                if not self._connected or (cancelled is not None and cancelled.is_set()):
                    return None
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return None
                self._cond.wait(left)
            return self._queue.popleft()

    def events(
        self, timeout: Optional[float] = None, duration: Optional[float] = None
    ) -> Iterator[Event]:
        """Every event the network retrieved, typed, oldest first: those no iterator has taken
        yet (the newest 10000 are kept), then each as it comes. Ends once `timeout` seconds
        pass without one, after `duration` seconds in all, or when the network disconnects;
        None waits on.

        >>> for event in net.events(timeout=0.5):
        ...     print(event)
        EMCY node 5 0x085 code 0x8130 register 0x11 data 00 00 00 00 00
        """
        timeout = _checks.timeout(timeout)
        duration = _checks.timeout(duration)
        end = None if duration is None else time.monotonic() + duration
        while True:
            wait = timeout
            if end is not None:
                left = max(0.0, end - time.monotonic())
                wait = left if wait is None else min(wait, left)
            event = self._next_event(wait)
            if event is None:
                return
            yield event

    async def events_async(
        self, timeout: Optional[float] = None, duration: Optional[float] = None
    ) -> AsyncIterator[Event]:
        """events() as an async iterator; each wait runs in a worker thread."""
        import asyncio  # when first used: importing the package does not load it

        timeout = _checks.timeout(timeout)
        duration = _checks.timeout(duration)
        end = None if duration is None else time.monotonic() + duration
        while True:
            wait = timeout
            if end is not None:
                left = max(0.0, end - time.monotonic())
                wait = left if wait is None else min(wait, left)
            cancelled = threading.Event()
            try:
                event = await asyncio.to_thread(self._next_event, wait, cancelled)
            except asyncio.CancelledError:
                with self._cond:
                    cancelled.set()
                    self._cond.notify_all()
                raise
            if event is None:
                return
            yield event

    async def run_async(self, function: Callable[..., T], *args: object) -> T:
        """Any call of the package in a worker thread:
        ``await net.run_async(lambda: node.io.ai[0])``."""
        import asyncio

        return await asyncio.to_thread(function, *args)


def _bitrate_index(given: Optional[int], path: Optional[str]) -> int:
    """The bit-rate index of a connect: the argument, else TARNIX_BITRATE, else the default of
    a simulated module's terminal; ValueError for a named port without one."""
    if given is not None:
        return _checks.integer(given, "bit-rate index", 0, _checks.MAX_BITRATE_INDEX)
    named = os.environ.get("TARNIX_BITRATE")
    if named:
        if len(named) != 1 or not "0" <= named <= str(_checks.MAX_BITRATE_INDEX):
            raise ValueError(
                f"TARNIX_BITRATE={named}: a bit-rate index is 0 to {_checks.MAX_BITRATE_INDEX}"
            )
        return int(named)
    device = path if path is not None else os.environ.get("TARNIX_COM0")
    if device and _library.simulated(device):
        return SIMULATED_BITRATE_INDEX
    raise ValueError(
        f"the bit-rate index must be given for {path or 'the default device'}: bitrate_index=0"
        f" to {_checks.MAX_BITRATE_INDEX} or TARNIX_BITRATE"
    )


def _cob_id(event: Event) -> int:
    return getattr(event, "cob_id", -1)


def version() -> float:
    """The library's version number, 1.01 (Tarnix_GetVersion, a float rounded to two
    decimals); works before any connect."""
    library = _library.driver()
    with _library.LOCK:
        return round(float(library.Tarnix_GetVersion()), 2)

