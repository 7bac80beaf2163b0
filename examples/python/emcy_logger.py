"""An emergency logger: every emergency of every node, with its time, its error code and what
CiA 301 calls the code's class, its error register and the manufacturer's bytes.

    python3 examples/python/emcy_logger.py --seconds 5           # the simulated module
    python3 examples/python/emcy_logger.py /dev/ttyUSB0 --bitrate-index 5 --seconds 3600 --log emcy.log

Against the simulated module the logger raises a few emergencies itself (a current, a voltage
and a communication error on nodes 2 and 5, then an error reset), before it starts logging:
nothing that came before is lost.
"""

from __future__ import annotations

import argparse
import contextlib
import logging
import sys

import tarnix
from tarnix.sim import Module

# CiA 301 emergency error codes by their high byte, the most precise first.
CODE_CLASSES = [
    (0xFF00, 0x0000, "error reset or no error"),
    (0xFF00, 0x8100, "communication"),
    (0xFF00, 0x8200, "protocol error"),
    (0xF000, 0x1000, "generic error"),
    (0xF000, 0x2000, "current"),
    (0xF000, 0x3000, "voltage"),
    (0xF000, 0x4000, "temperature"),
    (0xF000, 0x5000, "device hardware"),
    (0xF000, 0x6000, "device software"),
    (0xF000, 0x7000, "additional modules"),
    (0xF000, 0x8000, "monitoring"),
    (0xF000, 0x9000, "external error"),
    (0xFF00, 0xF000, "additional functions"),
    (0xFF00, 0xFF00, "device specific"),
]

SIMULATED = [(5, 0x2310), (2, 0x3210), (5, 0x8130), (5, 0x0000)]


def code_class(code: int) -> str:
    for mask, value, name in CODE_CLASSES:
        if code & mask == value:
            return name
    return "reserved"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("device", nargs="?", help="the module's serial device; none: simulated")
    parser.add_argument(
        "--bitrate-index",
        type=int,
        help="CAN bit-rate index, 0 to 7: needed with a device; the simulated module takes 5",
    )
    parser.add_argument("--seconds", type=float, default=10.0, help="how long to log")
    parser.add_argument("--log", help="a file to log to as well as standard output")
    args = parser.parse_args()
    if args.device and args.bitrate_index is None:
        # Configuring a real module sets the bit rate of its bus: no default for it.
        parser.error("a device needs its --bitrate-index (0 to 7)")
    if args.bitrate_index is None:
        args.bitrate_index = 5
    handlers: list[logging.Handler] = [logging.StreamHandler(sys.stdout)]
    if args.log:
        handlers.append(logging.FileHandler(args.log))
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(message)s", handlers=handlers)
    log = logging.getLogger("emcy")
    with contextlib.ExitStack() as stack:
        sim = None if args.device else stack.enter_context(Module(nodes=(2, 5)))
        net = stack.enter_context(tarnix.Network())
        net.connect(args.device or sim.device, bitrate_index=args.bitrate_index)
        # Emergencies come from the nodes of the module's node list.
        net.scan()
        if sim is not None:
            for node_id, code in SIMULATED:
                sim.emergency(node_id, code)
        count = 0
        for event in net.events(duration=args.seconds):
            if isinstance(event, tarnix.Emergency):
                count += 1
                log.info(
                    "node %3d  EMCY 0x%04X %-24s register 0x%02X  data %s",
                    event.node, event.code, code_class(event.code), event.register,
                    event.data.hex(" ").upper() or "-",
                )
        log.info("%d emergencies in %g s", count, args.seconds)


if __name__ == "__main__":
    main()
