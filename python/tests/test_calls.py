"""Every public call once through the real library against tarnix-modsim: the exact commands the
module took, and what the call returned or raised."""

from __future__ import annotations

import dataclasses
import threading
from typing import Any, Callable, Optional

import pytest

import tarnix
from tarnix.sim import Module


@dataclasses.dataclass
class Bus:
    net: tarnix.Network
    node: tarnix.Node
    sim: Module


@dataclasses.dataclass
class Row:
    name: str
    call: Callable[[Bus], Any]
    commands: list[str]
    result: Any = None
    # Module error number raised instead of a result.
    module_error: Optional[int] = None


def prepared(*steps: Callable[[Bus], Any]) -> Callable[[Bus], Any]:
    """Runs the steps in turn and returns what the last one returned."""

    def run(bus: Bus) -> Any:
        result = None
        for step in steps:
            result = step(bus)
        return result

    return run


def start(bus: Bus) -> None:
    bus.node.nmt.state = "OPERATIONAL"


ROWS = [
    # Network management.
    Row("state", lambda b: b.node.nmt.state, ["M05"], "PRE-OPERATIONAL"),
    Row("set state", prepared(start, lambda b: b.node.nmt.state), ["M0501", "M05"], "OPERATIONAL"),
    Row("send command", lambda b: b.node.nmt.send_command(2), ["M0502"]),
    Row("all nodes", lambda b: setattr(b.net.nmt, "state", "PRE-OPERATIONAL"), ["M0080"]),
    Row("guarding", lambda b: b.node.nmt.start_node_guarding(0.1, 3), ["g05006403"]),
    Row("stop guarding", lambda b: b.node.nmt.stop_node_guarding(), ["g05000000"]),
    Row("add node", lambda b: b.net.add_node(2).id, ["A02"], 2),
    Row(
        "remove node",
        prepared(lambda b: b.net.add_node(2), lambda b: b.net.remove_node(2), lambda b: 2 in b.net),
        ["A02", "R02"],
        False,
    ),
    Row("add a node off the bus", lambda b: b.net.add_node(9), ["A09"], module_error=5),
    Row("scan", lambda b: b.net.scan(), ["Ea"]),
    Row("sync", lambda b: b.net.sync.transmit(), ["Y080"]),
    Row("sync every 100 ms", lambda b: b.net.sync.start(0.1), ["Y0800064"]),
    Row("sync on another COB-ID", lambda b: b.net.sync.stop(0x81), ["Y0810000"]),
    # SDO.
    Row("upload", lambda b: b.node.sdo.upload(0x1018, 1), ["S05101801"], b"NRT\x00"),
    Row(
        "segmented upload",
        lambda b: b.node.sdo.upload(0x1008, 0),
        ["S05100800"],
        b"Tarnix simulated I/O node",
    ),
    Row(
        "download",
        prepared(
            lambda b: b.node.sdo.download(0x1017, 0, b"\xe8\x03"),
            lambda b: b.node.sdo.upload(0x1017, 0),
        ),
        ["s0510170002dE803", "S05101700"],
        b"\xe8\x03",
    ),
    Row("abort", lambda b: b.node.sdo.abort(0x1008, 0), ["O05100800"]),
    Row("decoded", lambda b: b.node.sdo.read(0x1000, 0).kind, ["S05100000"], "expedited"),
    Row("raw by index", lambda b: b.node.sdo[0x1018][4].raw, ["S05101804"], 0x1005),
    Row("raw of a VAR", lambda b: b.node.sdo[0x1000].raw, ["S05100000"], 0x000F0191),
    Row("data", lambda b: b.node.sdo[0x1018][2].data, ["S05101802"], b"\x91\x01\x00\x00"),
    Row(
        "raw by name",
        lambda b: b.node.sdo["Identity object.Serial number"].raw,
        ["S05101804"],
        0x1005,
    ),
    Row(
        "raw of a record's entry by name",
        lambda b: b.node.sdo["Identity object"]["Vendor-ID"].raw,
        ["S05101801"],
        0x0054524E,
    ),
    Row(
        "string by name",
        lambda b: b.node.sdo["Manufacturer device name"].raw,
        ["S05100800"],
        "Tarnix simulated I/O node",
    ),
    Row("signed by name", lambda b: b.node.sdo["Lower limit 2"].raw, ["S05642502"], -10000),
    Row(
        "raw written by name",
        prepared(
            lambda b: setattr(b.node.sdo["Producer heartbeat time"], "raw", 1000),
            lambda b: b.node.sdo[0x1017].raw,
        ),
        ["s0510170002dE803", "S05101700"],
        1000,
    ),
    Row(
        "$NODEID written",
        lambda b: setattr(b.node.sdo[0x1800][1], "raw", "$NODEID+0x80000180"),
        ["s0518000104d85010080"],
    ),
    Row(
        "raw without a dictionary",
        lambda b: b.net.add_node(2).sdo[0x1018][1].raw,
        ["A02", "S02101801"],
        0x0054524E,
    ),
    Row(
        "data without a dictionary",
        prepared(
            lambda b: setattr(b.net.add_node(2).sdo[0x6200][1], "data", b"\x0f"),
            lambda b: b.net.node(2).sdo[0x6200][1].raw,
        ),
        ["A02", "s0262000101d0F", "S02620001"],
        0x0F,
    ),
    # CiA 401 I/O and identifiers.
    Row(
        "digital input",
        prepared(lambda b: b.sim.set_digital_inputs(5, 0xA5), lambda b: b.node.io.di[0]),
        ["S05600001"],
        0xA5,
    ),
    Row("analogue input", lambda b: -12000 <= b.node.io.ai[0] <= 12000, ["S05640101"], True),
    Row(
        "digital output",
        prepared(lambda b: b.node.io.do.__setitem__(0, 0x55), lambda b: b.node.io.do[0]),
        ["s0562000101d55", "S05620001"],
        0x55,
    ),
    Row(
        "analogue output",
        prepared(lambda b: b.node.io.ao.__setitem__(1, -1000), lambda b: b.node.io.ao[1]),
        ["s0564110202d18FC", "S05641102"],
        -1000,
    ),
    Row(
        "SYNC COB-ID",
        lambda b: b.node.set_sync_cob_id(0x81),
        ["s0510050004d81000000", "S05100500"],
    ),
    Row(
        "EMCY COB-ID",
        lambda b: b.node.set_emcy_cob_id(0x95),
        ["s0510140004d95000080", "s0510140004d95000000", "S05101400"],
    ),
    # PDOs.
    Row("transmission type", lambda b: b.node.pdo.set_tx_type(0x185, 254), ["T05185FE"]),
    Row(
        "response of a PDO not installed",
        lambda b: b.node.pdo.set_response(0x185, True),
        ["N0518510000"],
        module_error=7,
    ),
    Row(
        "remove a PDO not installed",
        lambda b: b.node.pdo.remove(0x185, "transmit"),
        ["K05185t"],
        module_error=7,
    ),
    Row("write PDO", lambda b: b.net.pdo.write(0x205, b"\x55"), ["p2050155"]),
    Row(
        "remote PDO",
        prepared(start, lambda b: b.sim.set_digital_inputs(5, 0x3C), lambda b: b.net.pdo.remote(0x185)),
        ["M0501", "P185"],
        b"\x3c",
    ),
    # Polling lists and EEPROM.
    Row(
        "SDO polling list",
        prepared(
            lambda b: b.node.polling.add(0x6000, 1, period=0.1),
            lambda b: b.node.polling.add(0x1001, 0, period=0.5, mode=1),
            lambda b: b.node.polling.list(),
        ),
        ["Es0560000100640", "Es0510010001F41", "Egs05"],
        [(0x6000, 1), (0x1001, 0)],
    ),
    Row(
        "SDO polling entry removed",
        prepared(
            lambda b: b.node.polling.add(0x6000, 1, period=0.1),
            lambda b: b.node.polling.remove(0x6000, 1),
            lambda b: b.node.polling.list(),
        ),
        ["Es0560000100640", "ES05600001", "Egs05"],
        [],
    ),
    Row(
        "PDO polling list",
        prepared(
            lambda b: b.net.polling.add_pdo(0x185, 1.0),
            lambda b: b.net.polling.add_pdo(0x285, 0.25, mode=2),
            lambda b: b.net.polling.pdo_list(),
        ),
        ["Ep18503E80", "Ep28500FA2", "Egp"],
        [0x185, 0x285],
    ),
    Row(
        "PDO polling entry removed",
        prepared(
            lambda b: b.net.polling.add_pdo(0x185, 1.0),
            lambda b: b.net.polling.remove_pdo(0x185),
            lambda b: b.net.polling.pdo_list(),
        ),
        ["Ep18503E80", "EP185", "Egp"],
        [],
    ),
    Row("COB-ID list", lambda b: b.net.polling.cob_ids(), ["Egc00"], [(2, 0x080), (3, 0x085)]),
    Row(
        "EEPROM",
        prepared(
            lambda b: b.net.polling.add_pdo(0x185, 1.0),
            lambda b: b.net.polling.save(),
            lambda b: b.net.polling.remove_pdo(0x185),
            lambda b: b.net.polling.load(),
            lambda b: b.net.polling.pdo_list(),
        ),
        ["Ep18503E80", "EW", "EP185", "ER", "Egp"],
        [0x185],
    ),
]


@pytest.mark.parametrize("row", ROWS, ids=[row.name for row in ROWS])
def test_call(row: Row, net: tarnix.Network, node: tarnix.Node, sim: Module) -> None:
    bus = Bus(net, node, sim)
    if row.module_error is None:
        assert row.call(bus) == row.result
    else:
        with pytest.raises(tarnix.ModuleError) as raised:
            row.call(bus)
        assert raised.value.number == row.module_error
    # The configure and the add of the fixture come first.
    assert sim.wait_for_commands(2 + len(row.commands))[2:] == row.commands


def test_a_pdo_installed_then_forwarded(net: tarnix.Network, node: tarnix.Node, sim: Module) -> None:
    # The installation waits the library's whole budget, so one row alone shows it.
    node.pdo.install(0x185, tarnix.PdoDirection.TRANSMIT, 1, 0x60000108)
    node.nmt.state = "OPERATIONAL"
    subscribed = threading.Event()
    net.subscribe(
        0x185, lambda event: event.data == b"\x81" and subscribed.set()  # type: ignore[union-attr]
    )
    sim.set_digital_inputs(5, 0x81)
    wanted = tarnix.PdoEvent(0x185, b"\x81")
    assert wanted in net.events(timeout=2)
    assert subscribed.wait(2)
    assert sim.wait_for_commands(4)[2:4] == ["D05185t108010060", "M0501"]
    assert (0, 0x185) in net.polling.cob_ids(5)


def test_version_and_the_library_found() -> None:
    assert tarnix.version() == 1.01
