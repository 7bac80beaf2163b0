"""The awaitable forms: they run in worker threads, so the event loop goes on while they wait,
and a cancelled wait takes nothing."""

from __future__ import annotations

import asyncio
import subprocess
import sys

import tarnix
from tarnix.sim import Module


def test_the_awaitable_forms(net: tarnix.Network, node: tarnix.Node, sim: Module) -> None:
    other = net.add_node(2)

    async def main() -> None:
        serials = await asyncio.gather(
            node.sdo.upload_async(0x1018, 4), other.sdo.upload_async(0x1018, 4)
        )
        assert serials == [b"\x05\x10\x00\x00", b"\x02\x10\x00\x00"]
        await node.sdo.download_async(0x1017, 0, b"\xe8\x03")
        assert await node.sdo["Producer heartbeat time"].get_raw_async() == 1000
        await node.sdo["Producer heartbeat time"].set_raw_async(500)
        assert await node.sdo[0x1017].get_raw_async() == 500
        await node.nmt.set_state_async("OPERATIONAL")
        assert await node.nmt.get_state_async() == "OPERATIONAL"
        assert await net.run_async(lambda: node.io.di[0]) in (1, 2, 4, 8, 16, 32, 64, 128)

    asyncio.run(main())


def test_a_wait_leaves_the_loop_running(net: tarnix.Network, node: tarnix.Node, sim: Module) -> None:
    async def main() -> tuple[tarnix.Emergency, tarnix.ModuleEvent, list[tarnix.Event]]:
        waiting = asyncio.create_task(node.emcy.wait_async(0x8130, timeout=5))
        booting = asyncio.create_task(node.nmt.wait_for_bootup_async(timeout=5))
        # The emergency is raised by the loop while both waits are under way.
        await asyncio.to_thread(sim.emergency, 5, 0x8130)
        await asyncio.to_thread(sim.unplug, 5)
        await asyncio.to_thread(sim.plug, 5)
        taken = [event async for event in net.events_async(timeout=0.3)]
        return await waiting, await booting, taken

    emcy, boot, taken = asyncio.run(main())
    assert (emcy.node, emcy.code) == (5, 0x8130)
    assert boot == tarnix.ModuleEvent(2, 5)
    assert taken == [emcy, boot]


def test_a_cancelled_wait_takes_nothing(node: tarnix.Node, sim: Module) -> None:
    async def main() -> tarnix.Emergency:
        # asyncio's own bound cancels the wait, as a loop's timeouts do.
        try:
            await asyncio.wait_for(node.emcy.wait_async(timeout=None), timeout=0.1)
        except asyncio.TimeoutError:
            pass
        await asyncio.to_thread(sim.emergency, 5, 0x5000)
        return await node.emcy.wait_async(timeout=2)

    assert asyncio.run(main()).code == 0x5000


def test_import_leaves_asyncio_out() -> None:
    shown = subprocess.run(
        [sys.executable, "-c", "import sys, tarnix; print('asyncio' in sys.modules)"],
        capture_output=True, text=True, check=True)
    assert shown.stdout == "False\n"
