"""A scripted module: plays the module's end of the serial line on a pseudo-terminal, records
every command the library sends and answers each from a script, so that a test can give the
answers the simulated module never gives (error lines R00 and R21, cut or foreign frames)."""

from __future__ import annotations

import os
import select
import threading
import time
import tty


# The list reads the library sends by itself, before the next command, to put the line back in
# step after a time-out or an error line; each answered here with an empty list.
BARRIERS = {"Egp": "^20000", "Egc00": "^30000", "Egs01": "^10000"}


def without_barriers(commands: list[str]) -> list[str]:
    """The commands but the library's own list reads: for tests of calls that read no list,
    whose commands must not depend on whether the library sent one."""
    return [command for command in commands if command not in BARRIERS]


class ScriptedModule:
    """The library opens `path`; `answer("A05", "R04")` scripts the lines sent back for a
    command (each ended by CR), `send(...)` sends lines unasked. Commands without a script get
    no answer. The link's own commands are acknowledged, its list reads answered empty."""

    def __init__(self) -> None:
        self._master, self._slave = os.openpty()
        # Raw from the start, and kept open, so that nothing is echoed or translated.
        tty.setraw(self._slave)
        self.path = os.ttyname(self._slave)
        self._script: dict[str, list[str]] = {"C05": [">"], "Q00": [">"]}
        self._script.update({command: [line] for command, line in BARRIERS.items()})
        self._commands: list[str] = []
        self._once: dict[str, list[str]] = {}
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def answer(self, command: str, *lines: str) -> None:
        with self._cond:
            self._script[command] = list(lines)

    def answer_once(self, command: str, *lines: str) -> None:
        """The lines for the next time the command comes alone; then its script again."""
        with self._cond:
            self._once[command] = list(lines)

    def send(self, *lines: str) -> None:
        os.write(self._master, "".join(line + "\r" for line in lines).encode("latin-1"))

    @property
    def commands(self) -> list[str]:
        with self._cond:
            return list(self._commands)

    def wait_for_commands(self, count: int, timeout: float = 5.0) -> list[str]:
        """The commands once at least `count` came, or those that came within the wait."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self._commands) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            return list(self._commands)

    def _serve(self) -> None:
        pending = b""
        while not self._stop.is_set():
            ready, _, _ = select.select([self._master], [], [], 0.05)
            if not ready:
                continue
            try:
                pending += os.read(self._master, 4096)
            except OSError:
                continue
            while b"\r" in pending:
                line, pending = pending.split(b"\r", 1)
                command = line.decode("latin-1")
                with self._cond:
                    self._commands.append(command)
                    once = self._once.pop(command, None)
                    lines = once if once is not None else self._script.get(command, [])
                    self._cond.notify_all()
                if lines:
                    self.send(*lines)

    def close(self) -> None:
        self._stop.set()
        self._thread.join()
        os.close(self._master)
        os.close(self._slave)
