# The session of README.md and docs/python.md, as written: against the simulated module it
# prints the node's name, the emergency, an analogue and a digital input, and the events taken.
import tarnix
from tarnix.sim import Module

with Module(nodes=(2, 5)) as sim, tarnix.Network() as net:
    net.connect(sim.device, bitrate_index=5)          # Tarnix_Configure; disconnect() on leaving
    node = net.add_node(5)                             # Tarnix_AddNode; add_node(5, od="io.eds") for names
    node.nmt.state = "OPERATIONAL"
    assert node.nmt.state == "OPERATIONAL"
    vendor = node.sdo[0x1018][1].raw                   # int, sized by the dictionary or by the reply
    node.sdo.download(0x1017, 0, (1000).to_bytes(2, "little"))
    assert node.sdo.upload(0x1017, 0) == (1000).to_bytes(2, "little")
    print(node.sdo.upload(0x1008, 0).decode())         # segmented
    try:
        node.sdo.upload(0x2FFF, 0)
    except tarnix.SdoAbortedError as e:
        assert e.code == 0x06020000
    got = []
    node.emcy.add_callback(got.append)
    sim.emergency(5, 0x8130)
    emcy = node.emcy.wait(0x8130, timeout=2)           # also finds one that came before the call
    print(hex(emcy.code), emcy.register)
    print(node.io.ai[0], node.io.di[0]); node.io.do[0] = 0x55
    for event in net.events(timeout=0.5):              # every retrieved message, typed
        print(event)
