"""The programs of examples/python/, each run as a user runs it, against the simulated module it
starts itself (at line rate), with what it printed."""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = CHECKOUT / "examples" / "python"


def run(name: str, *arguments: str) -> list[str]:
    env = dict(os.environ, PYTHONPATH=str(CHECKOUT / "python"), PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / name), *arguments],
        env=env, capture_output=True, text=True, timeout=120,
    )
    assert (done.returncode, done.stderr) == (0, "")
    return done.stdout.splitlines()


def test_the_session() -> None:
    lines = run("session.py")
    assert lines[:2] == ["Tarnix simulated I/O node", "0x8130 17"]
    analogue, digital = (int(word) for word in lines[2].split())
    # The first analogue input starts at 0 and rises; one digital input walks.
    assert 0 <= analogue <= 12000 and bin(digital).count("1") == 1
    assert lines[3:] == ["EMCY node 5 0x085 code 0x8130 register 0x11 data 00 00 00 00 00"]


def test_the_identity_of_every_node() -> None:
    assert run("identity.py") == [
        "node  vendor      product     revision    serial      name",
        "   2  0x0054524E  0x00000191  0x00010001  0x00001002  Tarnix simulated I/O node",
        "   5  0x0054524E  0x00000191  0x00010001  0x00001005  Tarnix simulated I/O node",
        "   7  0x0054524E  0x00000191  0x00010001  0x00001007  Tarnix simulated I/O node",
    ]


def test_the_emergency_logger(tmp_path: pathlib.Path) -> None:
    log = tmp_path / "emcy.log"
    lines = run("emcy_logger.py", "--seconds", "0.5", "--log", str(log))
    stamp = r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} "
    assert all(re.match(stamp, line) for line in lines)
    assert [re.sub(stamp, "", line) for line in lines] == [
        "node   5  EMCY 0x2310 current                  register 0x03  data 00 00 00 00 00",
        "node   2  EMCY 0x3210 voltage                  register 0x05  data 00 00 00 00 00",
        "node   5  EMCY 0x8130 communication            register 0x13  data 00 00 00 00 00",
        "node   5  EMCY 0x0000 error reset or no error  register 0x00  data 00 00 00 00 00",
        "4 emergencies in 0.5 s",
    ]
    assert log.read_text().splitlines() == lines


def test_the_plot_of_an_analogue_input(tmp_path: pathlib.Path) -> None:
    png = tmp_path / "ai.png"
    lines = run("plot_ai.py", "--seconds", "1", "--output", str(png))
    # 12000 sin(2 pi t / 20 s), t from the module's start, sampled by it every 100 ms: between
    # the first read and the last, 0.9 s later (give or take a late read and a sample), it
    # rises by 3770 a second at most, and by 1500 at least while t is below 3 s.
    matched = re.fullmatch(rf"10 samples, (-?\d+) to (-?\d+): {re.escape(str(png))}", lines[0])
    assert matched is not None and len(lines) == 1, lines
    assert 1500 <= int(matched.group(2)) - int(matched.group(1)) <= 4200
    data = png.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) > 10000
