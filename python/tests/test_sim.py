"""tarnix.sim.Module: its arguments, its control commands with the module's answers and refusals,
its faults, and the process ended on leaving."""

from __future__ import annotations

import os
import pathlib
import signal
import subprocess
import sys
import time
from typing import Any, Callable

import pytest

import tarnix
from tarnix.sim import NODE_EDS, Module, SimError
from scripted import without_barriers


@pytest.mark.parametrize(
    "arguments, raised, text",
    [
        ({"nodes": (0,)}, ValueError, "node ID 0 is out of range 1 to 127"),
        ({"nodes": (5, 5)}, ValueError, "nodes (5, 5): give each node ID once, at least one"),
        ({"nodes": ()}, ValueError, "nodes (): give each node ID once, at least one"),
        ({"eds": {7: NODE_EDS}}, ValueError,
         "eds for node 7, which is not among the nodes (2, 5)"),
        ({"eds": {5: "/nonexistent/io.eds"}}, ValueError,
         "eds for node 5: /nonexistent/io.eds: no such file"),
    ],
)
def test_arguments_refused(arguments: dict[str, Any], raised: type, text: str) -> None:
    with pytest.raises(raised) as error:
        Module(line_rate=False, **arguments)
    assert str(error.value) == text


CONTROLS: list[tuple[str, Callable[[Module], Any], type, str]] = [
    ("emergency code", lambda m: m.emergency(5, 0x10000), ValueError,
     "emergency code 0x10000 is out of range 0x0000 to 0xFFFF"),
    ("inputs", lambda m: m.set_digital_inputs(5, 256), ValueError,
     "digital inputs 0x100 is out of range 0x00 to 0xFF"),
    ("fault", lambda m: m.inject("melt"), ValueError,
     "fault 'melt' is none of silence, noise, cut, double, late, unplug-link, reset,"
     " reset-in-upload, flood, noise-in"),
    ("fault length", lambda m: m.inject("silence", 0), ValueError, "ms 0 is out of range 1 to 600000"),
    ("a node off the bus", lambda m: m.unplug(9), SimError,
     "tarnix-modsim: no node 9 on the simulated bus"),
    ("a command it does not know", lambda m: m.control("melt 5"), SimError,
     "tarnix-modsim: unknown control command 'melt 5' (try help)"),
    ("a second line", lambda m: m.control("fault 5 0x8130\nquit"), ValueError,
     "control command 'fault 5 0x8130\\nquit': one line, without control characters"),
    ("a control character", lambda m: m.control("plug 9\x1b[2J"), ValueError,
     "control command 'plug 9\\x1b[2J': one line, without control characters"),
]


@pytest.mark.parametrize("name, call, raised, text", CONTROLS, ids=[row[0] for row in CONTROLS])
def test_controls_refused(name: str, call: Callable[[Module], Any], raised: type, text: str,
                          sim: Module) -> None:
    with pytest.raises(raised) as error:
        call(sim)
    assert str(error.value) == text
    # The module still answers, and took nothing from the refused call.
    assert sim.control("plug 9") == "ok: plug 9"
    assert sim.returncode is None


def test_the_module_serves_and_ends(tmp_path: pathlib.Path) -> None:
    eeprom = tmp_path / "eeprom"
    with Module(nodes=(3,), eds={3: NODE_EDS}, line_rate=False, eeprom=eeprom) as sim:
        assert os.path.exists(sim.device) and sim.eds == {3: NODE_EDS}
        with tarnix.Network() as net:
            net.connect(sim.device)
            node = net.add_node(3, od=sim.eds[3])
            node.polling.add(0x6000, 1, period=1.0)
            net.polling.save()
            sim.inject("cut", 50)
            assert sim.fault_counts()["resets"] == 0
        assert eeprom.read_text().startswith("tarnix-modsim eeprom 1\nsdo 03 6000 01 03E8 0\n")
    assert sim.returncode == 0


def test_a_node_built_from_a_device_file() -> None:
    eds = pathlib.Path(__file__).resolve().parents[2] / "tests" / "od" / "io_device.eds"
    with Module(nodes=(2, 5), eds={5: eds}, line_rate=False) as sim, tarnix.Network() as net:
        net.connect(sim.device)
        node = net.add_node(5, od=sim.eds[5])
        assert node.sdo.upload(0x1008, 0) == b"TX-401 I/O node; 8 DI, 8 DO"
        other = net.add_node(2)
        assert other.sdo.upload(0x1008, 0) == b"Tarnix simulated I/O node"


# A script that starts the module, gets Ctrl-C at its terminal (SIGINT to its whole process
# group), still uses the module, and is then ended by SIGTERM; or whose module is started by a
# thread that ends before it is used.
SCRIPT = """
import os, signal, sys, threading, time
from tarnix.sim import Module
if sys.argv[1] == "thread":
    started = []
    starter = threading.Thread(target=lambda: started.append(Module(nodes=(5,), line_rate=False)))
    starter.start()
    starter.join()
    sim = started[0]
    time.sleep(0.2)
else:
    sim = Module(nodes=(5,), line_rate=False)
print(sim.pid, flush=True)
try:
    os.killpg(0, signal.SIGINT)
    time.sleep(5)
except KeyboardInterrupt:
    pass
print(sim.control("plug 9"), flush=True)
time.sleep(60)
"""


def running(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("started_by", ["the main thread", "thread"])
def test_the_module_outlives_ctrl_c_and_ends_with_its_parent(started_by: str) -> None:
    script = subprocess.Popen([sys.executable, "-c", SCRIPT, started_by], stdout=subprocess.PIPE,
                              text=True, start_new_session=True)
    assert script.stdout is not None
    pid = int(script.stdout.readline())
    try:
        assert script.stdout.readline() == "ok: plug 9\n"
        script.terminate()
        assert script.wait(5) == -signal.SIGTERM
        deadline = time.monotonic() + 5
        while running(pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert not running(pid)
    finally:
        script.kill()
        script.wait()
        if running(pid):
            os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("named_by", ["device", "TARNIX_COM0"])
def test_the_module_keeps_its_default_bitrate_index(named_by: str, sim: Module,
                                                    monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delenv("TARNIX_BITRATE", raising=False)
    monkeypatch.setenv("TARNIX_COM0", sim.device)
    with tarnix.Network() as net:
        net.connect(sim.device if named_by == "device" else None)
        # The configure is the first command of the link (a list read of the library's own may
        # come before it when an earlier test left the line out of step).
        deadline = time.monotonic() + 5
        while not without_barriers(sim.commands) and time.monotonic() < deadline:
            sim.wait_for_commands(len(sim.commands) + 1, timeout=0.05)
        assert without_barriers(sim.commands)[:1] == ["C05"]
    # A module that stopped leaves no default behind on its terminal.
    sim.close()
    with pytest.raises(ValueError) as error:
        tarnix.Network().connect(sim.device)
    assert str(error.value) == (f"the bit-rate index must be given for {sim.device}:"
                                " bitrate_index=0 to 7 or TARNIX_BITRATE")
