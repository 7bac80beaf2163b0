"""What a network set up in the module, recorded where it is set up, so that it can be set up
again after the module reset (or another module took its place): a module that resets forgets
its link, its node list, its PDO table, guarding and SYNC, and takes its polling lists from its
EEPROM again.

Each record is made under the call lock by the call that set it up, once the module
acknowledged it, and read under the same lock by the recovery, so no call comes between."""

from __future__ import annotations

import ctypes
import dataclasses
from typing import Any, Optional, TypeVar

from .errors import MODULE_ERROR_NAMES, RES_TIMEOUT

# The module's error 07, "entry not found": a polling entry deleted again that is not there.
_ENTRY_NOT_FOUND = 7


@dataclasses.dataclass(frozen=True)
class Step:
    """One call of the library that sets something up again: what it is, in words, the export
    and its arguments (bytes become a uint8 array), and the results that count as done."""

    what: str
    name: str
    arguments: tuple[object, ...]
    done: tuple[int, ...] = (0,)

    def run(self, library: ctypes.CDLL) -> Optional[str]:
        """Calls the export (the caller holds the call lock); None when done, else why not."""
        arguments = [
            (ctypes.c_uint8 * len(a)).from_buffer_copy(a) if isinstance(a, bytes) else a
            for a in self.arguments
        ]
        result = int(getattr(library, self.name)(*arguments))
        if result in self.done:
            return None
        return f"{self.what}: {result_words(result)}"


def result_words(result: int) -> str:
    """A failed result of a step, read as the module's error but for a time-out."""
    if result == RES_TIMEOUT:
        return "RES_TIMEOUT: no answer came within the budget"
    if 0 <= result < len(MODULE_ERROR_NAMES):
        return f"module error {result:02d}: {MODULE_ERROR_NAMES[result]}"
    return f"module error {result:02d}"


_Pdo = tuple[int, int, int]  # node, COB-ID, direction
_V = TypeVar("_V")


def _drop_node(record: dict[Any, _V], node: int) -> None:
    """Drops the entries of a record keyed by tuples whose first field is the node."""
    for key in [k for k in record if k[0] == node]:
        del record[key]


class SetUp:
    """What one network set up in the module through the package."""

    def __init__(self) -> None:
        self.clear()

    def clear(self) -> None:
        self._scanned = False
        # Dicts keep the order things were set up in, which is the order they are set up again.
        self._nodes: dict[int, None] = {}
        self._guarding: dict[int, tuple[int, int]] = {}
        self._pdos: dict[_Pdo, list[Step]] = {}
        self._responses: dict[tuple[int, int], int] = {}
        self._tx_types: dict[tuple[int, int], int] = {}
        self._sdo_polls: dict[tuple[int, int, int], tuple[int, int]] = {}
        self._sdo_polls_removed: dict[tuple[int, int, int], None] = {}
        self._pdo_polls: dict[int, tuple[int, int]] = {}
        self._pdo_polls_removed: dict[int, None] = {}
        self._sync: Optional[tuple[int, int]] = None

    # Recorded by the calls that set things up (each on RES_OK, under the call lock).

    def scanned(self) -> None:
        self._scanned = True

    def node_added(self, node: int) -> None:
        self._nodes[node] = None

    def node_removed(self, node: int) -> None:
        """The module drops the node's guarding and PDOs with it; its SDO polling entries the
        module could no longer keep either."""
        self._nodes.pop(node, None)
        self._guarding.pop(node, None)
        _drop_node(self._pdos, node)
        _drop_node(self._responses, node)
        _drop_node(self._tx_types, node)
        _drop_node(self._sdo_polls, node)
        _drop_node(self._sdo_polls_removed, node)

    def guarding(self, node: int, ms: int, factor: int) -> None:
        if ms == 0 or factor == 0:
            self._guarding.pop(node, None)
        else:
            self._guarding[node] = (ms, factor)

    def pdo_installed(self, node: int, cob_id: int, direction: int, entry: int,
                      mapping: bytes) -> None:
        """Entry 0 (the node's mapping) and entry 1 (a mapping of one entry) start the PDO's
        set-up afresh; entries 2 to 8 add to it."""
        key = (node, cob_id, direction)
        step = Step(
            f"node {node}: install PDO 0x{cob_id:03X}", "Tarnix_InstallPDO",
            (node, cob_id, direction, entry, mapping),
        )
        if entry <= 1 or key not in self._pdos:
            self._pdos[key] = [step]
        else:
            self._pdos[key].append(step)

    def pdo_removed(self, node: int, cob_id: int, direction: int, keep: int) -> None:
        key = (node, cob_id, direction)
        if keep == 0:
            self._pdos.pop(key, None)
            self._responses.pop((node, cob_id), None)
            self._tx_types.pop((node, cob_id), None)
        elif key in self._pdos:
            self._pdos[key].append(
                Step(f"node {node}: keep entries of PDO 0x{cob_id:03X}", "Tarnix_RemovePDO",
                     (node, cob_id, direction, keep))
            )

    def pdo_response(self, node: int, cob_id: int, forward: int) -> None:
        self._responses[(node, cob_id)] = forward

    def pdo_tx_type(self, node: int, cob_id: int, kind: int) -> None:
        self._tx_types[(node, cob_id)] = kind

    def sdo_poll_added(self, node: int, index: int, subindex: int, ms: int, mode: int) -> None:
        key = (node, index, subindex)
        self._sdo_polls_removed.pop(key, None)
        self._sdo_polls[key] = (ms, mode)

    def sdo_poll_removed(self, node: int, index: int, subindex: int) -> None:
        key = (node, index, subindex)
        self._sdo_polls.pop(key, None)
        self._sdo_polls_removed[key] = None

    def pdo_poll_added(self, cob_id: int, ms: int, mode: int) -> None:
        self._pdo_polls_removed.pop(cob_id, None)
        self._pdo_polls[cob_id] = (ms, mode)

    def pdo_poll_removed(self, cob_id: int) -> None:
        self._pdo_polls.pop(cob_id, None)
        self._pdo_polls_removed[cob_id] = None

    def polling_loaded(self) -> None:
        """The module holds the EEPROM's lists now, which it also takes again when it resets."""
        self._sdo_polls.clear()
        self._sdo_polls_removed.clear()
        self._pdo_polls.clear()
        self._pdo_polls_removed.clear()

    def sync(self, cob_id: int, ms: int) -> None:
        self._sync = (cob_id, ms) if ms else None

    # Read by the recovery.

    def steps(self) -> list[Step]:
        """The calls that set it all up again, in this order: the scan, the nodes, guarding,
        the PDOs (each as it was built), their response flags and transmission types, the SDO
        polling list, the PDO polling list (deletions first: the module may have taken entries
        from its EEPROM again), SYNC."""
        steps: list[Step] = []
        if self._scanned:
            steps.append(Step("scan", "Tarnix_ScanNodeList", ()))
        steps += [Step(f"node {n}: add", "Tarnix_AddNode", (n,)) for n in self._nodes]
        steps += [
            Step(f"node {n}: guarding", "Tarnix_Guarding", (n, ms, factor))
            for n, (ms, factor) in self._guarding.items()
        ]
        for built in self._pdos.values():
            steps += built
        steps += [
            Step(f"node {n}: PDO response 0x{cob:03X}", "Tarnix_SetPDOResponse", (n, cob, flag))
            for (n, cob), flag in self._responses.items()
        ]
        steps += [
            Step(f"node {n}: PDO transmission type 0x{cob:03X}", "Tarnix_PDOTxType",
                 (n, cob, kind))
            for (n, cob), kind in self._tx_types.items()
        ]
        steps += [
            Step(f"node {n}: stop polling 0x{index:04X}:{sub:02X}", "Tarnix_DelSDOPolling",
                 (n, index, sub), (0, _ENTRY_NOT_FOUND))
            for (n, index, sub) in self._sdo_polls_removed
        ]
        steps += [
            Step(f"node {n}: poll 0x{index:04X}:{sub:02X}", "Tarnix_SetSDOPolling",
                 (n, index, sub, ms, mode))
            for (n, index, sub), (ms, mode) in self._sdo_polls.items()
        ]
        steps += [
            Step(f"stop polling PDO 0x{cob:03X}", "Tarnix_DelPDOPolling", (cob,),
                 (0, _ENTRY_NOT_FOUND))
            for cob in self._pdo_polls_removed
        ]
        steps += [
            Step(f"poll PDO 0x{cob:03X}", "Tarnix_SetPDOPolling", (cob, ms, mode))
            for cob, (ms, mode) in self._pdo_polls.items()
        ]
        if self._sync is not None:
            cob, ms = self._sync
            steps.append(Step(f"SYNC 0x{cob:03X}", "Tarnix_SendSYNC", (cob, 1, ms)))
        return steps
