"""Finds and loads libtarnix.so and libtarnix-od.so, declares their calls, and holds the lock
that every call of the driver library takes."""

from __future__ import annotations

import ctypes
import os
import pathlib
import threading
from typing import Callable, Optional

# The checkout this package sits in, when it sits in one: <checkout>/python/tarnix/.
_PACKAGE = pathlib.Path(__file__).resolve().parent
_CHECKOUT = _PACKAGE.parent.parent


class LibraryNotFoundError(OSError):
    """The shared library could not be found or loaded; the message lists where it looked."""


def in_checkout() -> Optional[pathlib.Path]:
    """The root of the checkout whose python/ folder holds this package, or None."""
    if (_CHECKOUT / "python" / "tarnix").resolve() == _PACKAGE and (
        _CHECKOUT / "CMakeLists.txt"
    ).is_file():
        return _CHECKOUT
    return None


def find(variable: str, build_name: str, soname: str) -> str:
    """The file to load: the variable's path, else the checkout's build tree, else the soname
    for the system's loader."""
    named = os.environ.get(variable)
    if named:
        if not pathlib.Path(named).is_file():
            raise LibraryNotFoundError(f"{variable}={named}: no such file")
        return named
    checkout = in_checkout()
    if checkout is not None:
        built = checkout / "build" / build_name
        if built.is_file():
            return str(built)
    return soname


def load(variable: str, build_name: str, soname: str) -> ctypes.CDLL:
    """Loads one of the project's libraries, or raises LibraryNotFoundError saying where it
    looked."""
    path = find(variable, build_name, soname)
    try:
        return ctypes.CDLL(path)
    except OSError as error:
        checkout = in_checkout()
        tried = [f"${variable} (not set)" if not os.environ.get(variable) else variable]
        if checkout is not None:
            tried.append(str(checkout / "build" / build_name))
        tried.append(f"{soname} through the system's loader")
        raise LibraryNotFoundError(
            f"cannot load {path}: {error}; looked at {', '.join(tried)}"
        ) from error


class CallLock:
    """The one lock around every call of the driver library, served in the order asked for, so
    that a thread polling for events is not kept out by threads that call back to back.

    Not reentrant: a thread that asks for it again while it holds it gets a RuntimeError, not a
    deadlock (a callback that calls the library runs outside the lock)."""

    def __init__(self) -> None:
        self._cond = threading.Condition(threading.Lock())
        self._next = 0
        self._serving = 0
        self._abandoned: set[int] = set()
        self._owner: Optional[int] = None

    def __enter__(self) -> "CallLock":
        me = threading.get_ident()
        with self._cond:
            if self._owner == me:
                raise RuntimeError("a tarnix call was made while this thread's call is under way")
            ticket = self._next
            self._next += 1
            try:
                while ticket != self._serving:
                    self._cond.wait()
            except BaseException:
                # An interrupted wait gives up its turn, so the turns after it still come.
                self._abandoned.add(ticket)
                self._skip_abandoned()
                raise
            self._owner = me
        return self

    def __exit__(self, *exc: object) -> None:
        with self._cond:
            self._owner = None
            self._serving += 1
            self._skip_abandoned()
            self._cond.notify_all()

    def _skip_abandoned(self) -> None:
        while self._serving in self._abandoned:
            self._abandoned.discard(self._serving)
            self._serving += 1
        self._cond.notify_all()


LOCK = CallLock()

_u8 = ctypes.c_uint8
_u16 = ctypes.c_uint16
_int = ctypes.c_int
_p8 = ctypes.POINTER(ctypes.c_uint8)
_p16 = ctypes.POINTER(ctypes.c_uint16)
_pi16 = ctypes.POINTER(ctypes.c_int16)

# Every export of tarnix.h with its argument types; all but Tarnix_GetVersion return an int.
_DRIVER_CALLS: dict[str, list[object]] = {
    "Tarnix_Configure": [_u8],
    "Tarnix_ShutdownMaster": [],
    "Tarnix_Reconfigure": [],
    "Tarnix_AddNode": [_u8],
    "Tarnix_RemoveNode": [_u8],
    "Tarnix_ChangeState": [_u8, _u8],
    "Tarnix_GetState": [_u8, _p8],
    "Tarnix_Guarding": [_u8, _u16, _u8],
    "Tarnix_SendSYNC": [_u16, _u8, _u16],
    "Tarnix_ScanNodeList": [],
    "Tarnix_ReadSDO": [_u8, _u16, _u8, _p8, _p8],
    "Tarnix_WriteSDO": [_u8, _u16, _u8, _u8, _p8, _p8, _p8],
    "Tarnix_AbortSDO": [_u8, _u16, _u8],
    "Tarnix_SetPDOResponse": [_u8, _u16, _u8],
    "Tarnix_InstallPDO": [_u8, _u16, _u8, _u8, _p8],
    "Tarnix_RemovePDO": [_u8, _u16, _u8, _u8],
    "Tarnix_WritePDO": [_u16, _u8, _u8, _p8],
    "Tarnix_RemotePDO": [_u16, _p8, _p8],
    "Tarnix_PDOTxType": [_u8, _u16, _u8],
    "Tarnix_MsgResponse": [_p8, _p16, _p8, _p8],
    "Tarnix_ReadDI": [_u8, _u8, _p8],
    "Tarnix_WriteDO": [_u8, _u8, _u8],
    "Tarnix_ReadAI": [_u8, _u8, _pi16],
    "Tarnix_WriteAO": [_u8, _u8, ctypes.c_int16],
    "Tarnix_ChaneSYNCID": [_u8, _u16],
    "Tarnix_ChaneEMCYID": [_u8, _u16],
    "Tarnix_SetSDOPolling": [_u8, _u16, _u8, _u16, _u8],
    "Tarnix_DelSDOPolling": [_u8, _u16, _u8],
    "Tarnix_SetPDOPolling": [_u16, _u16, _u8],
    "Tarnix_DelPDOPolling": [_u16],
    "Tarnix_GetSDOPollingList": [_u8, _p16, _p8],
    "Tarnix_GetPDOPollingList": [_p16],
    "Tarnix_GetTotalCobIdList": [_u8, _p8, _p16],
    "Tarnix_SavePollingListToEEP": [],
    "Tarnix_LoadPollingListFromEEP": [],
}

_driver: Optional[ctypes.CDLL] = None
_driver_guard = threading.Lock()


def driver() -> ctypes.CDLL:
    """libtarnix.so, loaded at first use with every export declared."""
    global _driver
    with _driver_guard:
        if _driver is None:
            library = load("TARNIX_LIBRARY", "libtarnix.so", "libtarnix.so.1")
            for name, arguments in _DRIVER_CALLS.items():
                function = getattr(library, name)
                function.argtypes = arguments
                function.restype = _int
            library.Tarnix_GetVersion.argtypes = []
            library.Tarnix_GetVersion.restype = ctypes.c_float
            _driver = library
        return _driver


def driver_path() -> str:
    """What driver() loads (or loaded): a path, or the soname for the system's loader."""
    if _driver is not None:
        return str(_driver._name)
    return find("TARNIX_LIBRARY", "libtarnix.so", "libtarnix.so.1")


# The terminals of the simulated modules this process started (tarnix.sim.Module), each with
# how many modules hold it (a module started again on the same link holds it too).
_simulated: dict[str, int] = {}
_simulated_guard = threading.Lock()


def simulated(device: str) -> bool:
    """Whether the device is the terminal of a simulated module this process started."""
    with _simulated_guard:
        return os.path.abspath(device) in _simulated


def hold_simulated(device: str, held: bool) -> None:
    """A simulated module of this process started (True) or stopped (False) on the device."""
    path = os.path.abspath(device)
    with _simulated_guard:
        count = _simulated.get(path, 0) + (1 if held else -1)
        if count > 0:
            _simulated[path] = count
        else:
            _simulated.pop(path, None)


# The module's error 03, "link not configured": what a module that reset, or one that took the
# place of another, answers to everything until the bit-rate command comes again.
MODULE_NOT_CONFIGURED = 3

# What the package does when a call meets a module that is not configured: set by the network
# module, called under the lock with the call's name. For a module that had reset it returns
# whether the link was configured again and the words the call's error adds; else None.
Note = tuple[bool, str]
Recovery = Callable[[str], Optional[Note]]
_recovery: Optional[Recovery] = None
_calls = threading.local()


def set_recovery(recovery: Optional[Recovery]) -> None:
    global _recovery
    _recovery = recovery


def reset_note() -> Optional[Note]:
    """What the last call of this thread met: a module reset found by it, else None; taken, so
    that it names that call alone."""
    note: Optional[Note] = getattr(_calls, "note", None)
    _calls.note = None
    return note


def call(name: str, *arguments: object, on_ok: Optional[Callable[[], None]] = None) -> int:
    """One export of libtarnix.so under the lock; its int result. `on_ok` runs under the same
    lock when the call returned RES_OK (what a call set up in the module is recorded so, with
    no call between the two). A result 3 may be a module that reset: the recovery then runs,
    still under the lock, before any other call."""
    function = getattr(driver(), name)
    _calls.note = None
    with LOCK:
        result = int(function(*arguments))
        if result == 0 and on_ok is not None:
            on_ok()
        elif result == MODULE_NOT_CONFIGURED and _recovery is not None:
            _calls.note = _recovery(name)
        return result
