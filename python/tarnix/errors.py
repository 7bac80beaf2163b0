"""The exceptions of the package and the names of the numbers they carry.

A result of the C interface is ambiguous: the module's error numbers (0 to 176) share their
range with the RES_ codes (the error line R21 returns 21, the value of RES_TIMEOUT). As in the
C++ interface, a result counts as the RES_ code when the call returns that code for the
arguments it was given, and as the module's number otherwise; arguments this package checks
itself (node IDs, bit-rate indexes) are never refused by the library, so their codes count as
the module's.
"""

from __future__ import annotations

import builtins
from typing import Iterable, NoReturn, Optional

from . import _library

RES_OK = 0
RES_OPEN_FAILED = 2
RES_DATA_LENGTH = 3
RES_NODE_ID = 9
RES_SDO_ABORT = 11
RES_PDO_ABORT = 19
RES_TIMEOUT = 21
RES_PARAMETER = 25
RES_IO_ABORT = 27
RES_EMCY_MESSAGE = 45
RES_NO_MESSAGE = 49

# The RES_ codes with their meaning, as the C++ interface words them.
RES_TEXTS: dict[int, tuple[str, str]] = {
    RES_OK: ("RES_OK", "success"),
    RES_OPEN_FAILED: (
        "RES_OPEN_FAILED",
        "the serial port could not be opened, or the receive thread not started",
    ),
    RES_DATA_LENGTH: (
        "RES_DATA_LENGTH",
        "a data length outside its range, or a reply too short or too long",
    ),
    RES_NODE_ID: ("RES_NODE_ID", "a node ID with bit 7 set; nothing was sent"),
    RES_SDO_ABORT: ("RES_SDO_ABORT", "the node answered with an SDO abort frame"),
    RES_PDO_ABORT: ("RES_PDO_ABORT", "the node answered a PDO installation with an abort frame"),
    RES_TIMEOUT: (
        "RES_TIMEOUT",
        "the command could not be sent, or no answer came within the budget",
    ),
    RES_PARAMETER: ("RES_PARAMETER", "an argument outside its allowed set; nothing was sent"),
    RES_IO_ABORT: ("RES_IO_ABORT", "the node refused the read of a profile input"),
    RES_EMCY_MESSAGE: ("RES_EMCY_MESSAGE", "event retrieval took an emergency message"),
    RES_NO_MESSAGE: ("RES_NO_MESSAGE", "event retrieval found no usable message"),
}

# The module's error lines R00 to R08.
MODULE_ERROR_NAMES = (
    "scan finished",
    "unknown command",
    "malformed command",
    "link not configured",
    "node not in node list",
    "node does not answer",
    "list full",
    "entry not found",
    "EEPROM error",
)

# The highest error number of the module: two characters through the hex table.
MAX_MODULE_ERROR = 176

# SDO abort codes as CiA 301 names them.
ABORT_CODES: dict[int, str] = {
    0x05030000: "toggle bit not alternated",
    0x05040000: "SDO protocol timed out",
    0x05040001: "client/server command specifier not valid or unknown",
    0x05040002: "invalid block size",
    0x05040003: "invalid sequence number",
    0x05040004: "CRC error",
    0x05040005: "out of memory",
    0x06010000: "unsupported access to an object",
    0x06010001: "attempt to read a write-only object",
    0x06010002: "attempt to write a read-only object",
    0x06020000: "object does not exist in the object dictionary",
    0x06040041: "object cannot be mapped to the PDO",
    0x06040042: "the objects to be mapped would exceed the PDO length",
    0x06040043: "general parameter incompatibility",
    0x06040047: "general internal incompatibility in the device",
    0x06060000: "access failed due to a hardware error",
    0x06070010: "data type does not match, length of service parameter does not match",
    0x06070012: "data type does not match, length of service parameter too high",
    0x06070013: "data type does not match, length of service parameter too low",
    0x06090011: "sub-index does not exist",
    0x06090030: "invalid value for parameter",
    0x06090031: "value of parameter written too high",
    0x06090032: "value of parameter written too low",
    0x06090036: "maximum value is less than minimum value",
    0x060A0023: "resource not available: SDO connection",
    0x08000000: "general error",
    0x08000020: "data cannot be transferred or stored to the application",
    0x08000021: "data cannot be transferred or stored to the application because of local control",
    0x08000022: (
        "data cannot be transferred or stored to the application because of the present device "
        "state"
    ),
    0x08000023: "object dictionary dynamic generation fails or no object dictionary is present",
    0x08000024: "no data available",
}


def abort_code_text(code: int) -> str:
    """The CiA 301 meaning of an SDO abort code: ``abort_code_text(0x06020000)`` is
    ``'object does not exist in the object dictionary'``; "unknown abort code" for others."""
    return ABORT_CODES.get(code, "unknown abort code")


def result_name(result: int) -> str:
    """The name of a RES_ code (``result_name(21) == 'RES_TIMEOUT'``), else "result N"."""
    named = RES_TEXTS.get(result)
    return named[0] if named else f"result {result}"


def module_error_name(number: int) -> str:
    """The module's name for its error number (``module_error_name(4)`` is
    ``'node not in node list'``), else "module error NN"."""
    if 0 <= number < len(MODULE_ERROR_NAMES):
        return MODULE_ERROR_NAMES[number]
    return f"module error {number:02d}"


class Error(Exception):
    """A call of the driver library failed. ``result`` is the number the C call returned,
    ``name`` its name (``'RES_TIMEOUT'``); ``str()`` names the call too:
    ``node 5: upload 0x1008:00: RES_TIMEOUT: the command could not be sent, ...``."""

    def __init__(self, result: int, message: str) -> None:
        super().__init__(message)
        self.result = result
        self.name = result_name(result)


class TimeoutError(Error, builtins.TimeoutError):
    """No answer came within the library's budget (RES_TIMEOUT), or a wait of this package ran
    out; also a builtin ``TimeoutError``."""


class ModuleError(Error):
    """The module answered with an error line: ``number`` is its error number and ``name`` the
    module's name for it (``4``, ``'node not in node list'``); ``result`` is the number too."""

    def __init__(self, number: int, message: str) -> None:
        super().__init__(number, message)
        self.number = number
        self.name = module_error_name(number)


class SdoAbortedError(Error):
    """The node aborted an SDO transfer: ``code`` is its abort code and ``text`` the CiA 301
    meaning (``0x06020000``, ``'object does not exist in the object dictionary'``)."""

    def __init__(self, code: int, message: str) -> None:
        self.code = code
        self.text = abort_code_text(code)
        super().__init__(RES_SDO_ABORT, f"{message}: SDO abort 0x{code:08X} {self.text}")


class NothingDeliveredError(Error):
    """The call returned RES_OK but wrote none of the outputs it was asked for (the module ended
    the wait with error line 00, which reads as success)."""


class UnusableReplyError(Error):
    """The node's answer is not one the call can use: a value of another size than its type,
    segments whose toggle bit did not alternate, an initiate frame alone, no upload at all."""


class NotConnectedError(Error):
    """A call on a network that is not connected (never, or no more): nothing was tried, so
    ``result`` is -1, the number of no C call; ``str()`` is ``'not connected'``."""

    def __init__(self) -> None:
        super().__init__(-1, "not connected")
        self.name = "not connected"


class ModuleResetError(ModuleError):
    """The module answered error 03, link not configured, because it had reset or another module
    had taken its place: ``recovered`` tells whether the link was configured again (and what
    the network had set up in the module set up again), so that the next call works."""

    def __init__(self, message: str, recovered: bool) -> None:
        super().__init__(MODULE_NOT_CONFIGURED, message)
        self.recovered = recovered


MODULE_NOT_CONFIGURED = 3


def raise_result(result: int, library_codes: Iterable[int], call: str) -> NoReturn:
    """Raises the exception of a failed C result; ``library_codes`` are the RES_ codes the call
    returns for the arguments it was given, any other number is the module's. A 3 that the
    package found to be a module that reset is ModuleResetError, whatever the call."""
    note = _library.reset_note()
    if note is not None and result == MODULE_NOT_CONFIGURED:
        recovered, words = note
        raise ModuleResetError(
            f"{call}: module error 03: {MODULE_ERROR_NAMES[result]}: {words}", recovered
        )
    if result in library_codes:
        text = f"{call}: {RES_TEXTS[result][0]}: {RES_TEXTS[result][1]}"
        if result == RES_TIMEOUT:
            raise TimeoutError(result, text)
        raise Error(result, text)
    text = f"{call}: module error {result:02d}"
    if 0 <= result < len(MODULE_ERROR_NAMES):
        text += f": {MODULE_ERROR_NAMES[result]}"
    raise ModuleError(result, text)


def check(result: int, library_codes: Iterable[int], call: str) -> None:
    """Returns for RES_OK; raises the exception of any other result (see raise_result)."""
    if result != RES_OK:
        raise_result(result, library_codes, call)


def nothing_delivered(call: str, detail: Optional[str] = None) -> NothingDeliveredError:
    """The exception of a call that returned RES_OK without delivering."""
    text = f"{call}: RES_OK but nothing delivered"
    return NothingDeliveredError(RES_OK, f"{text}: {detail}" if detail else text)
