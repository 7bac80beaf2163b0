"""Fixtures: the simulated module (tarnix-modsim, without line rate, tracing what it takes) with
a network connected to it and node 5 added, and the scripted module with a network connected to
it. The library and the program come from TARNIX_LIBRARY, TARNIX_OD_LIBRARY and TARNIX_MODSIM
(set by ctest), else from the checkout's build tree."""

from __future__ import annotations

import pathlib
import sys
from typing import Iterator

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import tarnix  # noqa: E402
from tarnix.sim import Module  # noqa: E402

from scripted import ScriptedModule  # noqa: E402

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
    # The commands so far: the configure and the add.
    assert sim.wait_for_commands(2) == ["C05", "A05"]
    return added


@pytest.fixture
def scripted() -> Iterator[ScriptedModule]:
    module = ScriptedModule()
    yield module
    module.close()


@pytest.fixture
def scripted_net(scripted: ScriptedModule) -> Iterator[tarnix.Network]:
    with tarnix.Network() as network:
        network.connect(scripted.path, bitrate_index=5)
        assert scripted.wait_for_commands(1) == ["C05"]
        yield network
