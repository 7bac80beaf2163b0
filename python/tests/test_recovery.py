"""After the module reset, or another module took its place on the same link, the package
configures the link again and sets up again what the network had set up: against tarnix-modsim
(reset, a reset in the middle of an upload, the program killed and started again on its link)
and against the scripted module (the exact commands of a read answered 3, a real RES_DATA_LENGTH
told from a reset)."""

from __future__ import annotations

import logging
import pathlib
import threading
import time
from typing import Callable, Iterator, Optional

import pytest

import tarnix
from tarnix.sim import NODE_EDS, Module
from scripted import ScriptedModule, without_barriers

# Generous: a loaded 2-core machine may be slow to serve the module's program.
DEADLINE = 30.0
RESET_WORDS = (
    "the module reset or was replaced; the link is configured again and what the network had"
    " set up in the module is set up again, so the next call works"
)
SET_UP_AGAIN = (
    "node 5: add",
    "node 5: install PDO 0x185",
    "node 5: PDO transmission type 0x185",
    "node 5: poll 0x6000:01",
    "SYNC 0x080",
)
# What the set-up sends, in this order: the node, its transmit PDO 1 as the node maps it, its
# transmission type 254 (on change), an SDO polling entry of the digital inputs every 10 s, and
# SYNC every 2 s.
SET_UP_COMMANDS = ["A05", "D05185t000000000", "T05185FE", "Es0560000127100", "Y08007D0"]


class Seen:
    """The events and the log records of the package, gathered from the callback thread."""

    def __init__(self, net: tarnix.Network) -> None:
        self._cond = threading.Condition()
        self.events: list[tarnix.Event] = []
        net.add_event_callback(self._add)

    def _add(self, event: tarnix.Event) -> None:
        with self._cond:
            self.events.append(event)
            self._cond.notify_all()

    def wait(self, match: Callable[[tarnix.Event], bool], timeout: float = DEADLINE) -> tarnix.Event:
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for event in self.events:
                    if match(event):
                        return event
                left = deadline - time.monotonic()
                assert left > 0, f"no such event within {timeout} s; seen: {self.events}"
                self._cond.wait(left)

    def resets(self) -> list[tarnix.ModuleReset]:
        with self._cond:
            return [e for e in self.events if isinstance(e, tarnix.ModuleReset)]


def set_up(net: tarnix.Network, node: tarnix.Node) -> None:
    node.pdo.install(0x185, "transmit")
    node.pdo.set_tx_type(0x185, 254)
    node.polling.add(0x6000, 1, period=10.0)
    net.sync.start(2.0)
    node.nmt.state = "OPERATIONAL"


def until_a_call_works(call: Callable[[], object]) -> list[Exception]:
    """Calls until one call works; the errors of those that did not."""
    failed: list[Exception] = []
    deadline = time.monotonic() + DEADLINE
    while True:
        try:
            call()
            return failed
        except tarnix.Error as error:
            failed.append(error)
            assert time.monotonic() < deadline, f"no call worked within {DEADLINE} s: {failed}"


def works_again(sim: Module, net: tarnix.Network, node: tarnix.Node, seen: Seen) -> None:
    """Nodes, the transmit PDO's events and emergencies, after the module is back."""
    for _ in range(3):
        assert node.nmt.state == "OPERATIONAL"
    assert node.sdo.upload(0x1008, 0) == b"Tarnix simulated I/O node"
    after = len(seen.events)
    sim.set_digital_inputs(5, 0xA5)
    pdo = seen.wait(lambda e: isinstance(e, tarnix.PdoEvent) and e.data == b"\xa5")
    assert (pdo.cob_id, seen.events.index(pdo) >= after) == (0x185, True)
    node.emcy.reset()
    sim.emergency(5, 0x8130)
    emcy = node.emcy.wait(0x8130, timeout=DEADLINE)
    # Bit 4, communication, in the error register (the manufacturer's bit may be set too, by an
    # analogue input out of its limits).
    assert (emcy.node, emcy.cob_id, emcy.register & 0x11) == (5, 0x085, 0x11)
    assert net.polling.pdo_list() == []


def the_reset_log(caplog: pytest.LogCaptureFixture) -> list[str]:
    return [r.getMessage() for r in caplog.records
            if r.name == "tarnix" and r.getMessage().startswith("module reset")]


def commands_after(commands: list[str], start: int) -> list[str]:
    return without_barriers(commands[start:])


@pytest.fixture
def seen(net: tarnix.Network) -> Seen:
    return Seen(net)


def reset_now(sim: Module, node: tarnix.Node) -> None:
    sim.inject("reset")


def reset_in_upload(sim: Module, node: tarnix.Node) -> None:
    sim.inject("reset-in-upload")
    # The module resets after two segments of four: the upload gets no more.
    with pytest.raises(tarnix.TimeoutError) as raised:
        node.sdo.upload(0x1008, 0)
    assert str(raised.value) in (
        "node 5: upload 0x1008:00: the segmented upload stopped before its last segment",
        "node 5: upload 0x1008:00: RES_TIMEOUT: the command could not be sent, or no answer came"
        " within the budget",
    )


RESETS = [("reset", reset_now), ("reset in an upload", reset_in_upload)]


@pytest.mark.parametrize("name, cause", RESETS, ids=[row[0] for row in RESETS])
def test_a_reset_of_the_module(name: str, cause: Callable[[Module, tarnix.Node], None],
                               sim: Module, net: tarnix.Network, node: tarnix.Node, seen: Seen,
                               caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.WARNING, logger="tarnix")
    set_up(net, node)
    start = len(sim.commands)
    cause(sim, node)
    # The module's boot-up reaches the callbacks, then the package's report of the recovery.
    boot_up = seen.wait(lambda e: e == tarnix.ModuleEvent(2, 0))
    reset = seen.wait(lambda e: isinstance(e, tarnix.ModuleReset))
    assert seen.events.index(reset) > seen.events.index(boot_up)
    assert (reset.found_by, reset.set_up_again, reset.not_set_up_again, str(reset)) == (
        "boot-up", SET_UP_AGAIN, (), "module reset: link configured again")
    failed = until_a_call_works(lambda: node.nmt.state)
    assert all(isinstance(e, (tarnix.TimeoutError, tarnix.ModuleResetError)) for e in failed)
    works_again(sim, net, node, seen)
    # One recovery for the reset: the link configured once, then what was set up, in order.
    assert seen.resets() == [reset]
    assert the_reset_log(caplog) == [
        "module reset: link configured again (found by boot-up; set up again: "
        + ", ".join(SET_UP_AGAIN) + ")"]
    again = commands_after(sim.commands, start)
    assert again.count("C05") == 1
    position = again.index("C05")
    assert again[position + 1:position + 1 + len(SET_UP_COMMANDS)] == SET_UP_COMMANDS
    assert sim.fault_counts()["resets"] == 1


@pytest.fixture
def linked(tmp_path: pathlib.Path) -> Iterator[tuple[pathlib.Path, list[Module]]]:
    link = tmp_path / "module"
    modules = [Module(nodes=(2, 5), line_rate=False, trace=True, link=link)]
    yield link, modules
    for module in modules:
        module.close()


def test_a_module_killed_and_started_again_on_its_link(
    linked: tuple[pathlib.Path, list[Module]], caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.WARNING, logger="tarnix")
    link, modules = linked
    first = modules[0]
    assert first.device == str(link)
    with tarnix.Network() as net:
        net.connect(str(link), bitrate_index=5)
        seen = Seen(net)
        node = net.add_node(5, od=first.eds[5])
        set_up(net, node)
        first.kill()
        second = Module(nodes=(2, 5), line_rate=False, trace=True, link=link)
        modules.append(second)
        # A fresh module sends no boot-up of its own: the first call it answers finds it, with
        # error 03. The calls before fail as the port comes back.
        failed = until_a_call_works(lambda: node.nmt.state)
        resets = [e for e in failed if isinstance(e, tarnix.ModuleResetError)]
        assert len(resets) == 1 and failed[-1] is resets[0]
        assert (resets[0].number, resets[0].recovered, str(resets[0])) == (
            3, True, f"node 5: state: module error 03: link not configured: {RESET_WORDS}")
        assert all(isinstance(e, tarnix.TimeoutError) for e in failed[:-1])
        reset = seen.wait(lambda e: isinstance(e, tarnix.ModuleReset))
        assert (reset.found_by, reset.set_up_again, reset.not_set_up_again) == (
            "Tarnix_GetState", SET_UP_AGAIN, ())
        # The new module's nodes boot pre-operational: the NMT state is the node's, not the
        # module's, and the application sets it.
        assert node.nmt.state == "PRE-OPERATIONAL"
        node.nmt.state = "OPERATIONAL"
        works_again(second, net, node, seen)
        assert seen.resets() == [reset]
        assert the_reset_log(caplog) == [
            "module reset: link configured again (found by Tarnix_GetState; set up again: "
            + ", ".join(SET_UP_AGAIN) + ")"]
        # The new module was asked the state, answered 03, then configured once and set up.
        commands = without_barriers(second.commands)
        assert commands.count("C05") == 1
        position = commands.index("C05")
        assert commands[position - 1] == "M05"
        assert commands[position + 1:position + 1 + len(SET_UP_COMMANDS)] == SET_UP_COMMANDS
    # The stop balanced the configure: the module took it.
    assert without_barriers(second.commands)[-1] == "Q00"


# A read answered 3 against the scripted module: the PDO polling list tells a module that is not
# configured (3 again) from a real RES_DATA_LENGTH (the list comes). Then the read answered.
READS: list[tuple[str, Callable[[tarnix.Network], object], str, str, type, str, Optional[str],
                  str, object]] = [
    ("a reset found by a DI read", lambda n: n.node(5).io.di[0], "S05600001", "R03",
     tarnix.ModuleResetError,
     f"node 5: read DI 0: module error 03: link not configured: {RESET_WORDS}", "Tarnix_ReadDI",
     ">i0584F00600101000000", 1),
    ("a reset found by an upload", lambda n: n.node(5).sdo.upload(0x1000, 0), "S05100000", "R03",
     tarnix.ModuleResetError,
     f"node 5: upload 0x1000:00: module error 03: link not configured: {RESET_WORDS}",
     "Tarnix_ReadSDO", ">i0584300100091010F00", b"\x91\x01\x0f\x00"),
    ("a data length is no reset", lambda n: n.node(5).io.ai[0], "S05640101", "^20000",
     tarnix.Error,
     "node 5: read AI 0: RES_DATA_LENGTH: a data length outside its range, or a reply too short"
     " or too long", None, ">i0584B01640110000000", 16),
]


@pytest.mark.parametrize("name, call, command, probe, raised, text, found_by, answer, value",
                         READS, ids=[row[0] for row in READS])
def test_a_read_answered_3(name: str, call: Callable[[tarnix.Network], object], command: str,
                           probe: str, raised: type, text: str, found_by: Optional[str],
                           answer: str, value: object, scripted: ScriptedModule,
                           scripted_net: tarnix.Network, caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.WARNING, logger="tarnix")
    seen = Seen(scripted_net)
    scripted.answer(command, "R03")
    scripted.answer("Egp", probe)
    with pytest.raises(raised) as error:
        call(scripted_net)
    assert (type(error.value), error.value.result, str(error.value)) == (raised, 3, text)
    commands = scripted.commands
    # The probe follows the read; the link is configured again for a reset alone.
    assert "Egp" in commands[commands.index(command) + 1:]
    recovered = found_by is not None
    assert without_barriers(commands) == ["C05", command] + (["C05"] if recovered else [])
    if recovered:
        assert error.value.recovered is True
        assert seen.wait(lambda e: isinstance(e, tarnix.ModuleReset), 5) == tarnix.ModuleReset(
            found_by)
    assert len(the_reset_log(caplog)) == int(recovered)
    # The next call works.
    scripted.answer(command, answer)
    scripted.answer("Egp", "^20000")
    assert call(scripted_net) == value
    assert seen.resets() == ([tarnix.ModuleReset(found_by)] if found_by is not None else [])


def test_a_real_data_length_read_is_no_reset(tmp_path: pathlib.Path,
                                             caplog: pytest.LogCaptureFixture) -> None:
    """An entry of 300 bytes: its segmented upload is longer than the library takes, which it
    answers RES_DATA_LENGTH; the module is still configured and nothing is set up again."""
    caplog.set_level(logging.WARNING, logger="tarnix")
    eds = tmp_path / "long.eds"
    text = "".join(chr(ord("A") + k % 26) for k in range(300))
    source = pathlib.Path(NODE_EDS).read_text()
    objects = "[ManufacturerObjects]\nSupportedObjects=1\n1=0x2000\n"
    if objects not in source:
        pytest.skip("the simulated node's file has no room for an entry of more than 255 bytes")
    eds.write_text(
        source.replace(objects, "[ManufacturerObjects]\nSupportedObjects=2\n1=0x2000\n2=0x2100\n")
        + f"\n[2100]\nParameterName=Long text\nObjectType=0x7\nDataType=0x0009\nAccessType=ro\n"
        f"DefaultValue={text}\nPDOMapping=0\n"
    )
    # At line rate, as a module sends its segments: 43 of them at once can outrun the library's
    # segment queue on a loaded machine.
    with Module(nodes=(5,), eds={5: eds}, line_rate=True, trace=True) as sim, \
            tarnix.Network() as net:
        net.connect(sim.device, bitrate_index=5)
        seen = Seen(net)
        node = net.add_node(5)
        with pytest.raises(tarnix.Error) as raised:
            node.sdo.upload(0x2100, 0)
        assert (type(raised.value), raised.value.name, str(raised.value)) == (
            tarnix.Error, "RES_DATA_LENGTH",
            "node 5: upload 0x2100:00: RES_DATA_LENGTH: a data length outside its range, or a"
            " reply too short or too long")
        assert node.sdo.upload(0x1008, 0) == b"Tarnix simulated I/O node"
        commands = sim.commands
        assert "Egp" in commands[commands.index("S05210000") + 1:]
        assert without_barriers(commands) == ["C05", "A05", "S05210000", "S05100800"]
        assert seen.resets() == [] and the_reset_log(caplog) == []


def test_a_disconnect_that_meets_a_reset(scripted: ScriptedModule, scripted_net: tarnix.Network,
                                         caplog: pytest.LogCaptureFixture) -> None:
    """A module that reset does not take the stop: once the link is configured again the stop
    goes again and balances the configure."""
    caplog.set_level(logging.WARNING, logger="tarnix")
    scripted.answer_once("Q00", "R03")
    scripted_net.disconnect()
    assert not scripted_net.connected
    assert without_barriers(scripted.commands) == ["C05", "Q00", "C05", "Q00"]
    assert the_reset_log(caplog) == [
        "module reset: link configured again (found by Tarnix_ShutdownMaster; set up again:"
        " nothing)"]
    # The network connects again: its configure is sent afresh.
    scripted_net.connect(scripted.path, bitrate_index=5)
    assert without_barriers(scripted.commands)[4:] == ["C05"]
