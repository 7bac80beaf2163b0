"""Run by the install test with the virtual environment's interpreter, outside the checkout:
the package imports from the environment's site-packages, with its type marker and the EDS of
the simulated node, and works against tarnix-modsim through the build's libraries."""

import pathlib
import sys

import tarnix
import tarnix.sim

package = pathlib.Path(tarnix.__file__).resolve().parent
assert pathlib.Path(sys.prefix) in package.parents, f"{package} is not in {sys.prefix}"
assert (package / "py.typed").is_file() and pathlib.Path(tarnix.sim.NODE_EDS).is_file()
with tarnix.sim.Module(nodes=(5,), line_rate=False) as sim, tarnix.Network() as net:
    net.connect(sim.device)
    node = net.add_node(5, od=sim.eds[5])
    print(tarnix.__version__, tarnix.version(), node.sdo["Manufacturer device name"].raw)
