"""Threads: two threads reading SDOs of two nodes never get each other's answers while the event
thread files emergencies of a third; the call lock refuses a nested call."""

from __future__ import annotations

import threading
import time

import pytest

import tarnix
from tarnix import _library
from tarnix.sim import Module

READ_SECONDS = 2.0


def test_two_threads_never_get_each_others_answers(net: tarnix.Network, sim: Module) -> None:
    nodes = {2: net.add_node(2), 5: net.add_node(5)}
    wrong: list[str] = []
    counts = {2: 0, 5: 0}
    end = time.monotonic() + READ_SECONDS

    def read(node_id: int) -> None:
        node = nodes[node_id]
        while time.monotonic() < end:
            serial = node.sdo[0x1018][4].raw
            emcy_cob_id = node.sdo[0x1014].raw
            if (serial, emcy_cob_id) != (0x1000 + node_id, 0x80 + node_id):
                wrong.append(f"node {node_id}: serial 0x{serial:X}, EMCY 0x{emcy_cob_id:X}")
            counts[node_id] += 1

    readers = [threading.Thread(target=read, args=(n,)) for n in nodes]
    for reader in readers:
        reader.start()
    # Meanwhile node 5 raises emergencies, which the event thread takes between the reads.
    codes = [0x1000 + k for k in range(20)]
    for code in codes:
        sim.emergency(5, code)
    for reader in readers:
        reader.join()
    assert wrong == []
    # The lock serves the threads in turn: both read on.
    assert min(counts.values()) >= 20
    assert [nodes[5].emcy.wait(timeout=2).code for _ in codes] == codes


def test_a_nested_call_is_refused() -> None:
    with _library.LOCK:
        with pytest.raises(RuntimeError) as raised:
            with _library.LOCK:
                pass
    assert str(raised.value) == "a tarnix call was made while this thread's call is under way"
    # The lock was left as it was: another thread gets it.
    taken = threading.Event()

    def take() -> None:
        with _library.LOCK:
            taken.set()

    thread = threading.Thread(target=take)
    thread.start()
    assert taken.wait(2)
    thread.join()
