"""Where the package finds libtarnix.so, libtarnix-od.so and tarnix-modsim: the variables, the
checkout's build tree, then the system's loader or PATH. Each case runs in a fresh interpreter,
since a process loads the library once."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from tarnix import _library, od
from tarnix.sim import Module, SimError

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
PROGRAM = (
    "import tarnix, tarnix.od, tarnix.sim\n"
    "try:\n"
    "    print(tarnix.version(), len(tarnix.od.load(tarnix.sim.NODE_EDS)))\n"
    "except (tarnix.LibraryNotFoundError, tarnix.sim.SimError) as error:\n"
    "    print(type(error).__name__, error)\n"
)


def run(env: dict[str, str], path: pathlib.Path) -> str:
    clean = {k: v for k, v in os.environ.items() if not k.startswith("TARNIX_")}
    clean.pop("LD_LIBRARY_PATH", None)
    clean.update(env, PYTHONPATH=str(path), PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run(
        [sys.executable, "-c", PROGRAM], env=clean, capture_output=True, text=True, timeout=60,
        cwd=path,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def built(name: str) -> str:
    """The library this test process loaded: what ctest named, else the build tree's."""
    file_name = "libtarnix.so" if name == "TARNIX_LIBRARY" else "libtarnix-od.so"
    return os.environ.get(name) or str(CHECKOUT / "build" / file_name)


def modsim() -> str:
    return os.environ.get("TARNIX_MODSIM") or str(CHECKOUT / "build" / "tarnix-modsim")


def test_the_variables_name_the_libraries() -> None:
    env = {name: built(name) for name in ("TARNIX_LIBRARY", "TARNIX_OD_LIBRARY")}
    assert run(env, CHECKOUT / "python") == "1.01 135"


def test_a_variable_naming_no_file() -> None:
    assert run({"TARNIX_LIBRARY": "/nonexistent/libtarnix.so"}, CHECKOUT / "python") == (
        "LibraryNotFoundError TARNIX_LIBRARY=/nonexistent/libtarnix.so: no such file"
    )


def test_the_checkout_build_tree() -> None:
    if not (CHECKOUT / "build" / "libtarnix.so").is_file():
        pytest.skip("this checkout was built in another folder than build/")
    assert run({}, CHECKOUT / "python") == "1.01 135"


def test_outside_a_checkout_the_system_loader(tmp_path: pathlib.Path) -> None:
    shutil.copytree(CHECKOUT / "python" / "tarnix", tmp_path / "tarnix")
    # Without the libraries on the loader's path the error lists where it looked.
    assert run({}, tmp_path) == (
        "LibraryNotFoundError cannot load libtarnix.so.1: libtarnix.so.1: cannot open shared"
        " object file: No such file or directory; looked at $TARNIX_LIBRARY (not set),"
        " libtarnix.so.1 through the system's loader"
    )
    lib = tmp_path / "lib"
    lib.mkdir()
    (lib / "libtarnix.so.1").symlink_to(built("TARNIX_LIBRARY"))
    (lib / "libtarnix-od.so.1").symlink_to(built("TARNIX_OD_LIBRARY"))
    assert run({"LD_LIBRARY_PATH": str(lib)}, tmp_path) == "1.01 135"


def test_the_program_of_the_simulated_module(
    tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("TARNIX_MODSIM", str(tmp_path / "absent"))
    with pytest.raises(SimError) as raised:
        Module()
    assert str(raised.value) == f"TARNIX_MODSIM={tmp_path / 'absent'}: no such program"
    # Outside a checkout and without the variable, PATH has it.
    monkeypatch.delenv("TARNIX_MODSIM")
    shutil.copytree(CHECKOUT / "python" / "tarnix", tmp_path / "tarnix")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "tarnix-modsim").symlink_to(modsim())
    program = "import tarnix.sim\nwith tarnix.sim.Module(nodes=(7,)) as sim: print(sim.nodes)"
    done = subprocess.run(
        [sys.executable, "-c", program], capture_output=True, text=True, timeout=60, cwd=tmp_path,
        env={"PATH": f"{bin_dir}:/usr/bin:/bin", "PYTHONPATH": str(tmp_path),
             "PYTHONDONTWRITEBYTECODE": "1"},
    )
    assert (done.returncode, done.stdout) == (0, "(7,)\n"), done.stderr


def test_what_this_process_loaded() -> None:
    assert _library.driver_path() == built("TARNIX_LIBRARY")
    assert od._lib()._name == built("TARNIX_OD_LIBRARY")
