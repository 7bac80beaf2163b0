"""Events: each kind typed from the module's lines (scripted module), and against tarnix-modsim:
an emergency raised before wait() is seen by it, every event reaches every taker, a flood
loses none, boot-up and guarding, and the iterators end as they say."""

from __future__ import annotations

import logging
import threading
import time

import pytest

import tarnix
from tarnix.sim import Module
from scripted import ScriptedModule

TYPED = [
    ("emergency", "<EM0508583081110000000000",
     tarnix.Emergency(5, 0x085, 0x8130, 0x11, b"\0\0\0\0\0"),
     "EMCY node 5 0x085 code 0x8130 register 0x11 data 00 00 00 00 00"),
    ("emergency without data", "<EM050850", tarnix.Emergency(5, 0x085, 0, 0, b""),
     "EMCY node 5 0x085 code 0x0000 register 0x00 data"),
    ("PDO", "<P18120102", tarnix.PdoEvent(0x181, b"\x01\x02"), "PDO 0x181 [2] 01 02"),
    ("PDO without data", "<P1810", tarnix.PdoEvent(0x181, b""), "PDO 0x181 [0]"),
    ("SDO event", "<i0584300100091010F00",
     tarnix.SdoEvent(5, 0x585, b"\x43\x00\x10\x00\x91\x01\x0f\x00"),
     "SDO node 5 0x585 [8] 43 00 10 00 91 01 0F 00"),
    ("boot-up", "<R02_05", tarnix.ModuleEvent(2, 5), "module event 2 node boot-up, node 5"),
    ("the module's boot-up", "<R02_00", tarnix.ModuleEvent(2, 0),
     "module event 2 node boot-up, node 0"),
    # Module events whose numbers are those of RES_OK, RES_EMCY_MESSAGE and RES_NO_MESSAGE.
    ("event 0", "<R00_05", tarnix.ModuleEvent(0, 5), "module event 0, node 5"),
    ("event 45", "<R2D_05", tarnix.ModuleEvent(45, 5), "module event 45, node 5"),
    ("event 49", "<R31_05", tarnix.ModuleEvent(49, 5), "module event 49, node 5"),
]


# What follows an event: the module's own boot-up (it reset) has the link configured again,
# which the package reports as an event after it; the others are followed by nothing.
FOLLOWS: dict[str, tuple[list[tarnix.Event], list[str]]] = {
    "the module's boot-up": ([tarnix.ModuleReset("boot-up")], ["C05", "C05"]),
}


@pytest.mark.parametrize("name, line, event, text", TYPED, ids=[row[0] for row in TYPED])
def test_typed(name: str, line: str, event: tarnix.Event, text: str, scripted: ScriptedModule,
               scripted_net: tarnix.Network) -> None:
    scripted.send(line)
    taken = next(scripted_net.events(timeout=2))
    assert (taken, str(taken)) == (event, text)
    follows, commands = FOLLOWS.get(name, ([], ["C05"]))
    assert [next(scripted_net.events(timeout=5)) for _ in follows] == follows
    assert list(scripted_net.events(timeout=0.05)) == []
    assert scripted.commands == commands


def test_an_emergency_before_wait_is_seen_by_it(node: tarnix.Node, net: tarnix.Network,
                                                sim: Module) -> None:
    called = threading.Event()
    node.emcy.add_callback(lambda emcy: called.set())
    sim.emergency(5, 0x8130)
    # The callback runs after the emergency was filed for the waits.
    assert called.wait(2)
    emcy = node.emcy.wait(0x8130, timeout=0)
    assert (emcy.node, emcy.cob_id, emcy.code, emcy.register, emcy.data) == (
        5, 0x085, 0x8130, 0x11, b"\0\0\0\0\0")
    # The same emergency for every taker: the log, the active errors and the iterator.
    assert node.emcy.log == [emcy] and node.emcy.active == [emcy]
    assert list(net.events(timeout=0)) == [emcy]
    # A wait takes it: the next one waits for a new emergency.
    with pytest.raises(tarnix.TimeoutError) as raised:
        node.emcy.wait(0x8130, timeout=0.05)
    assert str(raised.value) == "node 5: no emergency 0x8130 within 0.05 s"


def test_a_wait_for_one_code_leaves_the_others(node: tarnix.Node, sim: Module) -> None:
    sim.emergency(5, 0x8130)
    sim.emergency(5, 0x5000)
    assert node.emcy.wait(0x5000, timeout=2).code == 0x5000
    assert node.emcy.wait(timeout=0).code == 0x8130
    # An error reset ends the active errors.
    sim.emergency(5, 0)
    assert node.emcy.wait(timeout=2).code == 0
    assert node.emcy.active == []
    assert [e.code for e in node.emcy.log] == [0x8130, 0x5000, 0]
    node.emcy.reset()
    assert node.emcy.log == []


def test_a_flood_loses_no_event(net: tarnix.Network, sim: Module) -> None:
    sim.inject("flood", 300)
    numbers = []
    for event in net.events(timeout=0.3):
        assert isinstance(event, tarnix.PdoEvent) and event.cob_id == 0x7E0
        number = int.from_bytes(event.data[:4], "little")
        assert int.from_bytes(event.data[4:], "little") == number ^ 0xFFFFFFFF
        numbers.append(number)
    # One event every 2 ms for 300 ms, numbered from 0, none missing.
    assert len(numbers) >= 100
    assert numbers == list(range(len(numbers)))


def test_boot_up_before_the_wait(node: tarnix.Node, sim: Module) -> None:
    booted = threading.Event()
    node.nmt.add_callback(lambda event: event.number == 2 and booted.set())
    sim.unplug(5)
    sim.plug(5)
    assert booted.wait(2)
    assert node.nmt.wait_for_bootup(timeout=0) == tarnix.ModuleEvent(2, 5)
    assert node.nmt.state == "PRE-OPERATIONAL"


def test_guarding_reports_a_node_lost_and_back(node: tarnix.Node, sim: Module) -> None:
    seen: list[int] = []
    lost, back = threading.Event(), threading.Event()

    def on_event(event: tarnix.ModuleEvent) -> None:
        seen.append(event.number)
        (lost if event.number == 1 else back if event.number == 3 else threading.Event()).set()

    node.nmt.add_callback(on_event)
    node.nmt.start_node_guarding(0.01, 2)
    sim.unplug(5)
    assert lost.wait(2)
    sim.plug(5)
    assert back.wait(2)
    node.nmt.stop_node_guarding()
    assert seen[:1] == [1] and 3 in seen


def test_callbacks_may_call_the_library_and_a_failing_one_is_logged(
    node: tarnix.Node, net: tarnix.Network, sim: Module, caplog: pytest.LogCaptureFixture
) -> None:
    read = []
    done = threading.Event()

    def failing(event: tarnix.Event) -> None:
        raise RuntimeError("broken callback")

    def reading(event: tarnix.Event) -> None:
        read.append(node.sdo[0x1001].raw)  # the error register, from the callback's thread
        done.set()

    net.add_event_callback(failing)
    node.emcy.add_callback(reading)
    with caplog.at_level(logging.ERROR, logger="tarnix"):
        sim.emergency(5, 0x8130)
        assert done.wait(2)
    assert read == [0x11]
    assert "broken callback" in caplog.text


def test_subscribers_of_a_cob_id(net: tarnix.Network, node: tarnix.Node, sim: Module) -> None:
    got = threading.Event()
    taken: list[tarnix.Event] = []
    net.subscribe(0x085, lambda event: (taken.append(event), got.set()))
    sim.emergency(2, 0x1000)
    sim.emergency(5, 0x2000)
    assert got.wait(2)
    assert [e.code for e in taken] == [0x2000]  # type: ignore[union-attr]
    net.unsubscribe(0x085)


def test_the_iterators_end(net: tarnix.Network, sim: Module) -> None:
    assert list(net.events(timeout=0.05)) == []
    sim.inject("flood", 2000)
    assert 20 <= len(list(net.events(duration=0.2))) <= 150
    ended = threading.Event()

    def drain() -> None:
        for _ in net.events():
            pass
        ended.set()

    thread = threading.Thread(target=drain)
    thread.start()
    net.disconnect()
    assert ended.wait(5)
    thread.join()


def test_removed_callbacks_get_nothing_more(net: tarnix.Network, node: tarnix.Node,
                                            sim: Module) -> None:
    assert net[5] is node
    removed_network: list[tarnix.Event] = []
    removed_node: list[tarnix.Emergency] = []
    kept: list[tarnix.Emergency] = []
    second = threading.Event()
    net.add_event_callback(removed_network.append)
    node.emcy.add_callback(removed_node.append)
    # Registered last, so it runs after the others for each event.
    node.emcy.add_callback(lambda emcy: (kept.append(emcy), emcy.code == 0x2000 and second.set()))
    sim.emergency(5, 0x1000)
    assert node.emcy.wait(0x1000, timeout=2).code == 0x1000
    net.remove_event_callback(removed_network.append)
    node.emcy.remove_callback(removed_node.append)
    sim.emergency(5, 0x2000)
    assert second.wait(2)
    assert [e.code for e in kept] == [0x1000, 0x2000]
    assert [e.code for e in removed_node] == [0x1000]
    assert [e.code for e in removed_network] == [0x1000]  # type: ignore[union-attr]


def test_a_callback_that_exits_leaves_the_thread_running(
    node: tarnix.Node, net: tarnix.Network, sim: Module, caplog: pytest.LogCaptureFixture
) -> None:
    codes: list[int] = []
    done = threading.Event()

    def exiting(event: tarnix.Event) -> None:
        if isinstance(event, tarnix.Emergency):
            codes.append(event.code)
            if event.code == 0x8130:
                raise SystemExit(3)
            done.set()

    net.add_event_callback(exiting)
    with caplog.at_level(logging.ERROR, logger="tarnix"):
        sim.emergency(5, 0x8130)
        sim.emergency(5, 0x5000)
        assert done.wait(2)
    assert codes == [0x8130, 0x5000]
    assert "callback" in caplog.text and "SystemExit: 3" in caplog.text


def test_the_callback_queue_is_bounded(
    node: tarnix.Node, sim: Module, monkeypatch: pytest.MonkeyPatch,
    caplog: pytest.LogCaptureFixture,
) -> None:
    monkeypatch.setattr(tarnix.network, "CALLBACK_QUEUE_SIZE", 2)
    with tarnix.Network() as net:
        net.connect(sim.device, bitrate_index=5)
        codes: list[int] = []
        entered, release = threading.Event(), threading.Event()

        def blocked(event: tarnix.Event) -> None:
            if isinstance(event, tarnix.Emergency):
                codes.append(event.code)
                entered.set()
                release.wait(10)

        net.add_event_callback(blocked)
        with caplog.at_level(logging.WARNING, logger="tarnix"):
            sim.emergency(5, 0x1000)
            assert entered.wait(2)
            # The callback holds its thread: two jobs wait, the other three are dropped.
            for code in range(0x1001, 0x1006):
                sim.emergency(5, code)
            deadline = time.monotonic() + 5
            while net.dropped_callbacks < 3 and time.monotonic() < deadline:
                time.sleep(0.01)
            release.set()
        assert net.dropped_callbacks == 3
        assert "callback queue full" in caplog.text
    assert codes == [0x1000, 0x1001, 0x1002]
