"""Fixtures: the simulated module (tarnix-modsim, without line rate, tracing what it takes) with
a network connected to it and node 5 added, and the scripted module with a network connected to
it. The library and the program come from TARNIX_LIBRARY, TARNIX_OD_LIBRARY and TARNIX_MODSIM
(set by ctest), else from the checkout's build tree."""

from __future__ import annotations

import pathlib
import sys
import time
from typing import Iterator

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import tarnix  # noqa: E402
from tarnix.sim import Module  # noqa: E402

from scripted import ScriptedModule, without_barriers  # noqa: E402

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture
def sim() -> Iterator[Module]:
    with Module(nodes=(2, 5), line_rate=False, trace=True) as module:
        yield module


@pytest.fixture
def net(sim: Module) -> Iterator[tarnix.Network]:
    with tarnix.Network() as network:
        network.connect(sim.device, bitrate_index=5)
        yield network


@pytest.fixture
def node(net: tarnix.Network, sim: Module) -> tarnix.Node:
    added = net.add_node(5, od=sim.eds[5])
    # The commands so far: the configure and the add (and a list read of the library's own
    # when an earlier test left the line out of step).
    assert wait_for_commands(sim, ["C05", "A05"]) == ["C05", "A05"]
    return added


def wait_for_commands(module: Module, expected: list[str], timeout: float = 10.0) -> list[str]:
    """The simulated module's commands but the library's own list reads, once they end with
    `expected` or the wait ran out."""
    deadline = time.monotonic() + timeout
    while True:
        taken = without_barriers(module.commands)
        if taken[-len(expected):] == expected or time.monotonic() > deadline:
            return taken
        module.wait_for_commands(len(module.commands) + 1, timeout=0.05)


@pytest.fixture
def scripted() -> Iterator[ScriptedModule]:
    module = ScriptedModule()
    yield module
    module.close()


@pytest.fixture
def scripted_net(scripted: ScriptedModule) -> Iterator[tarnix.Network]:
    with tarnix.Network() as network:
        network.connect(scripted.path, bitrate_index=5)
        assert without_barriers(scripted.wait_for_commands(1)) == ["C05"]
        yield network
