"""What a result means, against the scripted module: the exact command, the exception, its
result number and name, its own fields and its text; and the answers the simulated module
never gives (error lines 00 and 21, cut or foreign frames)."""

from __future__ import annotations

import builtins
import dataclasses
from typing import Any, Callable

import pytest

import tarnix
from tarnix.sim import NODE_EDS
from scripted import ScriptedModule, without_barriers

ABORT_0x2000 = ">i0588000200000000206"  # 80 00 20 00 | 06020000 object does not exist
ABORT_READ_ONLY = ">i0588018100102000106"  # 80 18 10 01 | 06010002 read-only
CONFIRM_0x1018 = ">i0586018100000000000"  # 60 18 10 00: a download of 0x1018:00 confirmed
CONFIRM_0x1017 = ">i0586017100000000000"


@dataclasses.dataclass
class Row:
    name: str
    call: Callable[[tarnix.Network], Any]
    script: dict[str, list[str]]
    commands: list[str]
    raised: type
    result: int
    fields: dict[str, Any]
    text: str


def node5(net: tarnix.Network) -> tarnix.Node:
    return net.node(5)


def node5_od(net: tarnix.Network) -> tarnix.Node:
    return net.node(5, od=NODE_EDS)


def set_state(net: tarnix.Network) -> None:
    node5(net).nmt.state = "OPERATIONAL"


def write_do(net: tarnix.Network) -> None:
    node5(net).io.do[0] = 0x55


ROWS = [
    Row(
        "an error line is the module's number",
        lambda n: n.add_node(5),
        {"A05": ["R04"]},
        ["A05"],
        tarnix.ModuleError,
        4,
        {"number": 4, "name": "node not in node list"},
        "node 5: add: module error 04: node not in node list",
    ),
    Row(
        "a code the call never returns is the module's",
        lambda n: n.add_node(5),
        {"A05": ["R09"]},
        ["A05"],
        tarnix.ModuleError,
        9,
        {"number": 9, "name": "module error 09"},
        "node 5: add: module error 09",
    ),
    Row(
        "R21 reads as the library's timeout",
        lambda n: n.add_node(5),
        {"A05": ["R21"]},
        ["A05"],
        tarnix.TimeoutError,
        21,
        {"name": "RES_TIMEOUT"},
        "node 5: add: RES_TIMEOUT: the command could not be sent, or no answer came within the"
        " budget",
    ),
    Row(
        "R25 answering an NMT command reads as RES_PARAMETER",
        set_state,
        {"M0501": ["R25"]},
        ["M0501"],
        tarnix.Error,
        25,
        {"name": "RES_PARAMETER"},
        "node 5: NMT command 1: RES_PARAMETER: an argument outside its allowed set; nothing was"
        " sent",
    ),
    Row(
        "R03 answering an upload reads as RES_DATA_LENGTH",
        lambda n: node5(n).sdo.upload(0x1000, 0),
        {"S05100000": ["R03"]},
        ["S05100000"],
        tarnix.Error,
        3,
        {"name": "RES_DATA_LENGTH"},
        "node 5: upload 0x1000:00: RES_DATA_LENGTH: a data length outside its range, or a reply"
        " too short or too long",
    ),
    Row(
        "an upload's abort frame",
        lambda n: node5(n).sdo.upload(0x2000, 0),
        {"S05200000": [ABORT_0x2000]},
        ["S05200000"],
        tarnix.SdoAbortedError,
        11,
        {"code": 0x06020000, "text": "object does not exist in the object dictionary"},
        "node 5: upload 0x2000:00: SDO abort 0x06020000 object does not exist in the object"
        " dictionary",
    ),
    Row(
        "a download's abort reply",
        lambda n: node5(n).sdo.download(0x1018, 1, b"\x01\x00\x00\x00"),
        {"s0510180104d01000000": [ABORT_READ_ONLY]},
        ["s0510180104d01000000"],
        tarnix.SdoAbortedError,
        11,
        {"code": 0x06010002, "text": "attempt to write a read-only object", "name": "RES_SDO_ABORT"},
        "node 5: download 0x1018:01: SDO abort 0x06010002 attempt to write a read-only object",
    ),
    Row(
        "segments whose toggle bit does not alternate",
        lambda n: node5(n).sdo.upload(0x1008, 0),
        {"S05100800": [">s058005461726E697820", ">s0580173696D756C6174"]},
        ["S05100800"],
        tarnix.UnusableReplyError,
        0,
        {},
        "node 5: upload 0x1008:00: the segments' toggle bit did not alternate",
    ),
    Row(
        "a value of another size than its type",
        lambda n: node5_od(n).sdo["Producer heartbeat time"].raw,
        {"S05101700": [">i05843171000E8030000"]},
        ["S05101700"],
        tarnix.UnusableReplyError,
        0,
        {},
        "node 5: upload 0x1017:00: Producer heartbeat time (0x1017:00, UNSIGNED16): UNSIGNED16 has"
        " 2 bytes, not 4",
    ),
    Row(
        "a refused profile input",
        lambda n: node5(n).io.di[0],
        {"S05600001": [">i0588000600100000206"]},
        ["S05600001"],
        tarnix.Error,
        27,
        {"name": "RES_IO_ABORT"},
        "node 5: read DI 0: RES_IO_ABORT: the node refused the read of a profile input",
    ),
    Row(
        "a refused profile output has no abort code",
        write_do,
        {"s0562000101d55": [">i0588000620102000106"]},
        ["s0562000101d55"],
        tarnix.Error,
        11,
        {"name": "RES_SDO_ABORT"},
        "node 5: write DO 0: RES_SDO_ABORT: the node answered with an SDO abort frame",
    ),
    Row(
        "a PDO installation aborted",
        lambda n: node5(n).pdo.install(0x185, "transmit"),
        {"D05185t000000000": [">i0588000180141000406"]},
        ["D05185t000000000"],
        tarnix.Error,
        19,
        {"name": "RES_PDO_ABORT"},
        "node 5: install PDO 0x185: RES_PDO_ABORT: the node answered a PDO installation with an"
        " abort frame",
    ),
]


@pytest.mark.parametrize("row", ROWS, ids=[row.name for row in ROWS])
def test_result(row: Row, scripted: ScriptedModule, scripted_net: tarnix.Network) -> None:
    for command, lines in row.script.items():
        scripted.answer(command, *lines)
    with pytest.raises(row.raised) as raised:
        row.call(scripted_net)
    error = raised.value
    assert type(error) is row.raised
    assert (error.result, str(error)) == (row.result, row.text)
    for field, value in row.fields.items():
        assert getattr(error, field) == value
    assert without_barriers(scripted.commands)[1:] == row.commands


def test_a_timeout_is_a_builtin_timeout_too(
    scripted: ScriptedModule, scripted_net: tarnix.Network
) -> None:
    scripted.answer("A05", "R21")
    with pytest.raises(builtins.TimeoutError):
        scripted_net.add_node(5)


ANSWERS = [
    # Error line 00 answers no export that delivers data: it is taken and the wait goes on.
    ("a state after error line 00", lambda n: node5(n).nmt.state, {"M05": ["R00", ">M0585"]},
     ["M05"], "OPERATIONAL"),
    ("an upload after error line 00", lambda n: node5(n).sdo.upload(0x1000, 0),
     {"S05100000": ["R00", ">i0584300100091010F00"]}, ["S05100000"], b"\x91\x01\x0f\x00"),
    ("a state of no known name", lambda n: node5(n).nmt.state, {"M05": [">M0512"]}, ["M05"],
     "0x12"),
    ("an acknowledgement by error line 00", lambda n: n.add_node(5).id, {"A05": ["R00"]},
     ["A05"], 5),
    ("a download after error line 00", lambda n: node5(n).sdo.download(0x1017, 0, b"\xe8\x03"),
     {"s0510170002dE803": ["R00", CONFIRM_0x1017]}, ["s0510170002dE803"], None),
    ("the confirmation after another entry's", lambda n: node5(n).sdo.download(0x1017, 0, b"\xe8\x03"),
     {"s0510170002dE803": [CONFIRM_0x1018, CONFIRM_0x1017]}, ["s0510170002dE803"], None),
]


@pytest.mark.parametrize("name, call, script, commands, result", ANSWERS,
                         ids=[row[0] for row in ANSWERS])
def test_answer(name: str, call: Callable[[tarnix.Network], Any], script: dict[str, list[str]],
                commands: list[str], result: Any, scripted: ScriptedModule,
                scripted_net: tarnix.Network) -> None:
    for command, lines in script.items():
        scripted.answer(command, *lines)
    assert call(scripted_net) == result
    assert without_barriers(scripted.commands)[1:] == commands


def test_a_configure_refused_by_the_module_is_shut_down_again(scripted: ScriptedModule) -> None:
    scripted.answer("C05", "R05")
    net = tarnix.Network()
    with pytest.raises(tarnix.ModuleError) as raised:
        net.connect(scripted.path, bitrate_index=5)
    assert (raised.value.number, str(raised.value)) == (
        5, f"configure 5 on {scripted.path}: module error 05: node does not answer")
    # The library holds the port for a configure the module refused: it is balanced at once.
    assert without_barriers(scripted.wait_for_commands(2)) == ["C05", "Q00"]
    assert not net.connected
    scripted.answer("C05", ">")
    net.connect(scripted.path, bitrate_index=5)
    net.disconnect()
    assert without_barriers(scripted.wait_for_commands(4))[2:] == ["C05", "Q00"]


def test_a_device_that_cannot_be_opened(tmp_path: Any) -> None:
    net = tarnix.Network()
    with pytest.raises(tarnix.Error) as raised:
        net.connect(str(tmp_path / "absent"), bitrate_index=5)
    assert (raised.value.result, raised.value.name) == (2, "RES_OPEN_FAILED")
    assert not net.connected


NOT_CONNECTED: list[tuple[str, Callable[[tarnix.Network], Any]]] = [
    ("add a node", lambda n: n.add_node(5)),
    ("remove a node", lambda n: n.remove_node(5)),
    ("scan", lambda n: n.scan()),
    ("upload", lambda n: n.node(5).sdo.upload(0x1018, 1)),
    ("download", lambda n: n.node(5).sdo.download(0x1017, 0, b"\xe8\x03")),
    ("a node's state", lambda n: n.node(5).nmt.state),
    ("every node's state", lambda n: setattr(n.nmt, "state", "OPERATIONAL")),
    ("guarding", lambda n: n.node(5).nmt.start_node_guarding(0.1, 3)),
    ("a digital input", lambda n: n.node(5).io.di[0]),
    ("a PDO response flag", lambda n: n.node(5).pdo.set_response(0x185, True)),
    ("an SDO polling list", lambda n: n.node(5).polling.list()),
    ("a SYNC COB-ID", lambda n: n.node(5).set_sync_cob_id(0x80)),
    ("SYNC", lambda n: n.sync.transmit()),
    ("a PDO", lambda n: n.pdo.write(0x205, b"\x01")),
    ("a PDO polling list", lambda n: n.polling.pdo_list()),
    ("the EEPROM", lambda n: n.polling.save()),
]


@pytest.mark.parametrize("name, call", NOT_CONNECTED, ids=[row[0] for row in NOT_CONNECTED])
def test_not_connected(name: str, call: Callable[[tarnix.Network], Any],
                       scripted: ScriptedModule) -> None:
    # Never connected: nothing is tried, so no time-out either.
    with pytest.raises(tarnix.NotConnectedError) as raised:
        call(tarnix.Network())
    assert (str(raised.value), raised.value.result) == ("not connected", -1)
    # Connected and closed again: the module gets nothing after the stop.
    net = tarnix.Network()
    net.connect(scripted.path, bitrate_index=5)
    net.disconnect()
    with pytest.raises(tarnix.NotConnectedError) as raised:
        call(net)
    assert str(raised.value) == "not connected"
    assert without_barriers(scripted.wait_for_commands(3, timeout=0.2)) == ["C05", "Q00"]
