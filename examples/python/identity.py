"""The identity of every node on the bus: the module scans the network, then each node's
identity object (0x1018) and device name (0x1008) are read.

    python3 examples/python/identity.py                 # the simulated module, nodes 2, 5, 7
    python3 examples/python/identity.py /dev/ttyUSB0 --bitrate-index 5
"""

from __future__ import annotations

import argparse
import contextlib
from typing import Iterator, Optional

import tarnix
from tarnix.sim import Module

# Not in the module's node list, or not answering: no node at that ID.
NO_NODE = (4, 5)


def read(node: tarnix.Node, index: int, subindex: int) -> Optional[bytes]:
    """The entry's bytes, or None when the node has no such entry."""
    try:
        return node.sdo.upload(index, subindex)
    except tarnix.SdoAbortedError:
        return None


def identities(net: tarnix.Network) -> Iterator[tuple[int, list[Optional[int]], str]]:
    net.scan()
    for node_id in range(1, 128):
        node = net.node(node_id)
        try:
            vendor = read(node, 0x1018, 1)
        except tarnix.ModuleError as error:
            if error.number in NO_NODE:
                continue
            raise
        fields = [vendor] + [read(node, 0x1018, sub) for sub in (2, 3, 4)]
        name = read(node, 0x1008, 0)
        numbers = [int.from_bytes(f, "little") if f is not None else None for f in fields]
        yield node_id, numbers, name.rstrip(b"\0").decode(errors="replace") if name else ""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("device", nargs="?", help="the module's serial device; none: simulated")
    parser.add_argument(
        "--bitrate-index",
        type=int,
        help="CAN bit-rate index, 0 to 7: needed with a device; the simulated module takes 5",
    )
    args = parser.parse_args()
    if args.device and args.bitrate_index is None:
        # Configuring a real module sets the bit rate of its bus: no default for it.
        parser.error("a device needs its --bitrate-index (0 to 7)")
    if args.bitrate_index is None:
        args.bitrate_index = 5
    with contextlib.ExitStack() as stack:
        device = args.device
        if device is None:
            device = stack.enter_context(Module(nodes=(2, 5, 7))).device
        net = stack.enter_context(tarnix.Network())
        net.connect(device, bitrate_index=args.bitrate_index)
        print("node  vendor      product     revision    serial      name")
        for node_id, numbers, name in identities(net):
            shown = ["-         " if n is None else f"0x{n:08X}" for n in numbers]
            print(f"{node_id:4}  {'  '.join(shown)}  {name}")


if __name__ == "__main__":
    main()
