"""A plot of an analogue input over ten seconds, to a PNG: the node's input is read every
100 ms (Tarnix_ReadAI) and drawn with matplotlib.

    python3 examples/python/plot_ai.py                         # the simulated module, node 5
    python3 examples/python/plot_ai.py /dev/ttyUSB0 --bitrate-index 5 --node 3 --channel 1 --output ai.png
"""

from __future__ import annotations

import argparse
import contextlib
import time

import matplotlib

matplotlib.use("Agg")  # a file, no window

import matplotlib.pyplot as plt  # noqa: E402

import tarnix  # noqa: E402
from tarnix.sim import Module  # noqa: E402


def sample(node: tarnix.Node, channel: int, seconds: float, period: float) -> tuple[list[float], list[int]]:
    """The input every `period` seconds for `seconds`: the times from the first read, and the
    values."""
    times: list[float] = []
    values: list[int] = []
    start = time.monotonic()
    for k in range(round(seconds / period)):
        # Each read at its own moment, however long the reads before it took.
        time.sleep(max(0.0, start + k * period - time.monotonic()))
        times.append(time.monotonic() - start)
        values.append(node.io.ai[channel])
    return times, values


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("device", nargs="?", help="the module's serial device; none: simulated")
    parser.add_argument(
        "--bitrate-index",
        type=int,
        help="CAN bit-rate index, 0 to 7: needed with a device; the simulated module takes 5",
    )
    parser.add_argument("--node", type=int, default=5, help="the node, 1 to 127")
    parser.add_argument("--channel", type=int, default=0, help="the input, 0 for 0x6401:01")
    parser.add_argument("--seconds", type=float, default=10.0, help="how long to sample")
    parser.add_argument("--period", type=float, default=0.1, help="seconds between two reads")
    parser.add_argument("--output", default="analogue_input.png", help="the PNG to write")
    args = parser.parse_args()
    if args.device and args.bitrate_index is None:
        # Configuring a real module sets the bit rate of its bus: no default for it.
        parser.error("a device needs its --bitrate-index (0 to 7)")
    if args.bitrate_index is None:
        args.bitrate_index = 5
    with contextlib.ExitStack() as stack:
        device = args.device or stack.enter_context(Module(nodes=(args.node,))).device
        net = stack.enter_context(tarnix.Network())
        net.connect(device, bitrate_index=args.bitrate_index)
        node = net.add_node(args.node)
        times, values = sample(node, args.channel, args.seconds, args.period)
    figure, axes = plt.subplots(figsize=(8, 4))
    axes.plot(times, values, marker=".", linewidth=1)
    axes.set_xlabel("seconds")
    axes.set_ylabel(f"0x6401:{args.channel + 1:02X}")
    axes.set_title(f"Node {args.node}, analogue input {args.channel}")
    axes.grid(True)
    figure.tight_layout()
    figure.savefig(args.output, dpi=100)
    print(f"{len(values)} samples, {min(values)} to {max(values)}: {args.output}")


if __name__ == "__main__":
    main()
