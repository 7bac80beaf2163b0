"""The simulated module, ``tarnix-modsim``, as a child process: for tests, tutorials and trying
the package without hardware.

>>> from tarnix.sim import Module
>>> with Module(nodes=(2, 5)) as sim, tarnix.Network() as net:
...     net.connect(sim.device)
...     node = net.add_node(5, od=sim.eds[5])
...     sim.emergency(5, 0x8130)
...     print(node.emcy.wait(0x8130, timeout=2))
EMCY node 5 0x085 code 0x8130 register 0x11 data 00 00 00 00 00

The program is found through ``TARNIX_MODSIM``, then the build tree of the checkout this
package sits in (``build/tarnix-modsim``), then PATH. The simulated nodes are CiA 401 I/O nodes
with the object dictionary of docs/module-protocol.md; ``NODE_EDS`` is an EDS that describes
it. A node given in ``eds`` is built from its file instead (``tarnix-modsim --eds NODE=FILE``):
every object with its default, access and limits, its identity and device name from the file.
``Module.eds`` maps each node to the file that describes it (``NODE_EDS`` unless given).
"""

from __future__ import annotations

import ctypes
import os
import pathlib
import queue
import re
import shutil
import signal
import subprocess
import threading
import time
from typing import IO, Callable, Iterable, Mapping, Optional, Union

from . import _checks, _library

# An EDS of the simulated I/O node.
NODE_EDS = str(pathlib.Path(__file__).resolve().parent / "data" / "modsim_io_node.eds")

# The module's fault injections and how many numbers each takes (milliseconds, then a delay).
FAULTS = {
    "silence": 1,
    "noise": 1,
    "cut": 1,
    "double": 1,
    "late": 2,
    "unplug-link": 1,
    "reset": 0,
    "reset-in-upload": 0,
    "flood": 1,
    "noise-in": 1,
}
_MAX_FAULT_MS = 600000
_CONTROL_WAIT = 10.0
# A line of --trace: seconds, the direction, the text.
_TRACE = re.compile(r"^\s*\d+\.\d+\s+(host|module)>\s*(.*)$")


# prctl(2): the signal a process gets when its parent ends.
_PR_SET_PDEATHSIG = 1
# A control command is one line of printable text.
_CONTROL_CHARACTER = re.compile(r"[\x00-\x1f\x7f]")


class SimError(RuntimeError):
    """The simulated module refused a control command or could not be started."""


def _ending_with(parent: int) -> Callable[[], None]:
    """What the child runs before tarnix-modsim: SIGTERM (the module's own quit) once the
    process that started it ends, however it ends; at once if it ended already."""
    prctl = ctypes.CDLL(None, use_errno=True).prctl

    def set_up() -> None:
        prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        if os.getppid() != parent:
            os.kill(os.getpid(), signal.SIGTERM)

    return set_up


# A start to make, and where its process (or what it raised) goes.
_Start = tuple[Callable[[], "subprocess.Popen[str]"], "queue.SimpleQueue[object]"]


class _Starter:
    """Starts the programs of this module from one thread that lasts as long as the process:
    the death signal comes when the thread that started a child ends, not the process."""

    def __init__(self) -> None:
        self._guard = threading.Lock()
        self._jobs: "queue.SimpleQueue[_Start]" = queue.SimpleQueue()
        self._thread: Optional[threading.Thread] = None

    def start(self, start: Callable[[], "subprocess.Popen[str]"]) -> "subprocess.Popen[str]":
        if threading.current_thread() is threading.main_thread():
            return start()
        with self._guard:
            if self._thread is None:
                self._thread = threading.Thread(
                    target=self._run, name="tarnix-sim-starter", daemon=True
                )
                self._thread.start()
        done: "queue.SimpleQueue[object]" = queue.SimpleQueue()
        self._jobs.put((start, done))
        started = done.get()
        if isinstance(started, BaseException):
            raise started
        assert isinstance(started, subprocess.Popen)
        return started

    def _run(self) -> None:
        while True:
            start, done = self._jobs.get()
            try:
                done.put(start())
            except BaseException as error:  # handed to the thread that asked
                done.put(error)


_STARTER = _Starter()


def find_program() -> str:
    """tarnix-modsim: TARNIX_MODSIM, the checkout's build tree, then PATH."""
    named = os.environ.get("TARNIX_MODSIM")
    if named:
        if not os.access(named, os.X_OK):
            raise SimError(f"TARNIX_MODSIM={named}: no such program")
        return named
    checkout = _library.in_checkout()
    if checkout is not None:
        built = checkout / "build" / "tarnix-modsim"
        if os.access(built, os.X_OK):
            return str(built)
    found = shutil.which("tarnix-modsim")
    if found is None:
        raise SimError("tarnix-modsim not found: set TARNIX_MODSIM, build the checkout, or add it to PATH")
    return found


class Module:
    """Starts ``tarnix-modsim`` with simulated nodes (1 to 127) and serves its control commands;
    a context manager that stops it on leaving.

    `line_rate` paces both directions at the module's 115200 bit/s (False answers at once, for
    fast tests); `trace` records every command the module takes (``commands``); `eeprom` keeps
    the saved polling lists in a file; `link` keeps a symlink at that path to the module's
    terminal, which ``device`` is then: a module started again on the same link takes the
    place of one that stopped, and the library's port finds it through the symlink.

    The program runs in a process group of its own (Ctrl-C at the terminal does not reach it)
    and gets SIGTERM, its quit, when the process that started it ends, however it ends."""

    def __init__(
        self,
        nodes: Iterable[int] = (2, 5),
        eds: Optional[Mapping[int, Union[str, "os.PathLike[str]"]]] = None,
        line_rate: bool = True,
        *,
        trace: bool = False,
        eeprom: Optional[Union[str, "os.PathLike[str]"]] = None,
        program: Optional[str] = None,
        link: Optional[Union[str, "os.PathLike[str]"]] = None,
    ) -> None:
        ids = [_checks.node_id(n) for n in nodes]
        if not ids or len(set(ids)) != len(ids):
            raise ValueError(f"nodes {tuple(ids)}: give each node ID once, at least one")
        self.nodes = tuple(ids)
        given = dict(eds or {})
        for node, path in given.items():
            if node not in self.nodes:
                raise ValueError(f"eds for node {node}, which is not among the nodes {self.nodes}")
            if not pathlib.Path(path).is_file():
                raise ValueError(f"eds for node {node}: {os.fspath(path)}: no such file")
        self.eds: dict[int, str] = {n: os.fspath(given.get(n, NODE_EDS)) for n in self.nodes}
        arguments = [program or find_program(), "--nodes", ",".join(str(n) for n in self.nodes)]
        arguments.append("--line-rate" if line_rate else "--no-line-rate")
        # Its input is ours: when this process goes, however it goes, the module stops.
        arguments.append("--end-with-input")
        if trace:
            arguments.append("--trace")
        if eeprom is not None:
            arguments += ["--eeprom", os.fspath(eeprom)]
        if link is not None:
            arguments += ["--link", os.path.abspath(os.fspath(link))]
        for node, path in sorted(given.items()):
            arguments += ["--eds", f"{node}={os.fspath(path)}"]
        self._answers: "queue.Queue[tuple[str, str]]" = queue.Queue()
        self._commands: list[str] = []
        self.messages: list[str] = []
        self._traced = threading.Condition()
        self._control = threading.Lock()
        # Its own process group, so that Ctrl-C at the terminal reaches the script alone (which
        # stops the module on leaving its block); and it ends when the process ends.
        set_up = _ending_with(os.getpid())
        self._process = _STARTER.start(
            lambda: subprocess.Popen(
                arguments,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
                bufsize=1,
                process_group=0,
                preexec_fn=set_up,
            )
        )
        assert self._process.stdout is not None and self._process.stderr is not None
        first = self._process.stdout.readline().strip()
        if not first.startswith("/"):
            problem = self._process.stderr.read() if self._process.poll() is not None else first
            self._process.kill()
            self._process.wait()
            raise SimError(f"tarnix-modsim did not start: {problem.strip()}")
        self.device = first
        _library.hold_simulated(self.device, True)
        self._held = True
        self._readers = [
            threading.Thread(target=self._read_out, args=(self._process.stdout,), daemon=True),
            threading.Thread(target=self._read_err, args=(self._process.stderr,), daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _read_out(self, stream: IO[str]) -> None:
        for line in stream:
            self._answers.put(("out", line.rstrip("\n")))

    def _read_err(self, stream: IO[str]) -> None:
        for line in stream:
            text = line.rstrip("\n")
            traced = _TRACE.match(text)
            if traced is None:
                self._answers.put(("err", text))
            elif traced.group(1) == "host":
                with self._traced:
                    self._commands.append(traced.group(2))
                    self._traced.notify_all()

    def __enter__(self) -> "Module":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<tarnix.sim.Module {self.device} nodes {self.nodes}>"

    @property
    def pid(self) -> int:
        """The process ID of tarnix-modsim."""
        return self._process.pid

    def _release(self) -> None:
        if self._held:
            self._held = False
            _library.hold_simulated(self.device, False)

    @property
    def returncode(self) -> Optional[int]:
        """The program's exit status once it has ended (0 after ``close()``), else None."""
        return self._process.poll()

    def close(self) -> None:
        """Stops the module (``quit``), waiting up to 5 s before ending it harder."""
        self._release()
        if self._process.poll() is not None:
            return
        try:
            assert self._process.stdin is not None
            self._process.stdin.write("quit\n")
            self._process.stdin.close()
            self._process.wait(timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            self._process.kill()
            self._process.wait()
        for reader in self._readers:
            reader.join(timeout=5)

    def kill(self) -> None:
        """Ends the module at once (SIGKILL), as a module that loses its power: it answers
        nothing more and its terminal goes away."""
        self._release()
        if self._process.poll() is None:
            self._process.kill()
        self._process.wait()
        for reader in self._readers:
            reader.join(timeout=5)

    def control(self, line: str) -> str:
        """Sends one control command and returns the module's answer (``'ok: plug 5'``);
        SimError with the module's words when it refuses. A line end or another control
        character would make more commands of one: ValueError, and nothing is sent."""
        if _CONTROL_CHARACTER.search(line):
            raise ValueError(f"control command {line!r}: one line, without control characters")
        with self._control:
            if self._process.poll() is not None:
                raise SimError(f"tarnix-modsim has stopped (status {self._process.returncode})")
            # What the module printed unasked (a damaged EEPROM file at start) answers nothing.
            while not self._answers.empty():
                self.messages.append(self._answers.get_nowait()[1])
            assert self._process.stdin is not None
            self._process.stdin.write(line + "\n")
            self._process.stdin.flush()
            try:
                where, text = self._answers.get(timeout=_CONTROL_WAIT)
            except queue.Empty:
                raise SimError(f"tarnix-modsim did not answer '{line}'") from None
        if where == "err":
            raise SimError(text)
        return text

    def emergency(self, node: int, code: int) -> None:
        """The node raises an emergency with a CiA 301 error code (0 clears its errors)."""
        self.control(f"fault {_checks.node_id(node)} {_checks.integer(code, 'emergency code', 0, 0xFFFF, 4)}")

    def unplug(self, node: int) -> None:
        """The node leaves the bus and answers nothing; guarding reports it lost."""
        self.control(f"unplug {_checks.node_id(node)}")

    def plug(self, node: int) -> None:
        """The node comes (back) on the bus and boots."""
        self.control(f"plug {_checks.node_id(node)}")

    def set_digital_inputs(self, node: int, value: int) -> None:
        """The node's 8 digital inputs (0x6000:01) hold `value` from now on."""
        self.control(
            f"di {_checks.node_id(node)} {_checks.integer(value, 'digital inputs', 0, 0xFF, 2)}"
        )

    def inject(self, fault: str, ms: int = 0, delay: int = 0) -> None:
        """Injects a fault of the module or its line (``inject("silence", 200)``, ``inject(
        "late", 500, 100)``, ``inject("reset")``); the faults of docs/module-protocol.md."""
        if fault not in FAULTS:
            raise ValueError(f"fault {fault!r} is none of {', '.join(FAULTS)}")
        words = [fault]
        if FAULTS[fault] >= 1:
            words.append(str(_checks.integer(ms, "ms", 1, _MAX_FAULT_MS)))
        if FAULTS[fault] == 2:
            words.append(str(_checks.integer(delay, "delay", 0, _MAX_FAULT_MS)))
        self.control(" ".join(words))

    def fault_counts(self) -> dict[str, int]:
        """What the injected faults did so far: ``{'commands ignored': 0, 'resets': 1, ...}``."""
        answer = self.control("faults")
        return {
            name.strip(): int(count)
            for name, count in re.findall(r"([a-z][a-z ]*?) (\d+)", answer.removeprefix("faults:"))
        }

    @property
    def commands(self) -> list[str]:
        """With ``trace=True``: every command the module took, in order, without its line end."""
        with self._traced:
            return list(self._commands)

    def wait_for_commands(self, count: int, timeout: float = 5.0) -> list[str]:
        """With ``trace=True``: the commands once at least `count` were taken, waiting up to
        `timeout` seconds for them (fewer when the wait ran out)."""
        deadline = time.monotonic() + timeout
        with self._traced:
            while len(self._commands) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._traced.wait(left)
            return list(self._commands)

