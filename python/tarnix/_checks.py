"""Argument checks, made before anything is sent: TypeError for a value of the wrong kind,
ValueError naming the range for one outside it."""

from __future__ import annotations

import math
import operator
from typing import SupportsIndex, Union

Bytes = Union[bytes, bytearray, memoryview]

MAX_NODE_ID = 127
MAX_BITRATE_INDEX = 7
MAX_COB_ID = 0x7FF
MAX_CHANNEL = 254
MAX_DIGIT = 15
MAX_MILLISECONDS = 0xFFFF


def integer(value: object, what: str, low: int, high: int, digits: int = 0) -> int:
    """An int (or an object with __index__, not a bool) from low to high; the range is named in
    decimal, or in hex with `digits` digits."""
    if isinstance(value, bool) or not isinstance(value, SupportsIndex):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    number = operator.index(value)
    if not low <= number <= high:
        if digits:
            shown = f"0x{number:0{digits}X}" if number >= 0 else str(number)
            raise ValueError(
                f"{what} {shown} is out of range 0x{low:0{digits}X} to 0x{high:0{digits}X}"
            )
        raise ValueError(f"{what} {number} is out of range {low} to {high}")
    return number


def node_id(value: object) -> int:
    return integer(value, "node ID", 1, MAX_NODE_ID)


def index(value: object) -> int:
    return integer(value, "index", 0, 0xFFFF, 4)


def subindex(value: object) -> int:
    return integer(value, "subindex", 0, 0xFF, 2)


def cob_id(value: object) -> int:
    return integer(value, "COB-ID", 0, MAX_COB_ID, 3)


def channel(value: object) -> int:
    return integer(value, "channel", 0, MAX_CHANNEL)


def digit(value: object, what: str) -> int:
    return integer(value, what, 0, MAX_DIGIT)


def data(value: object, what: str, low: int, high: int) -> bytes:
    """Bytes of low to high bytes."""
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"{what} must be bytes, not {type(value).__name__}")
    raw = bytes(value)
    if not low <= len(raw) <= high:
        raise ValueError(f"{what} has {len(raw)} bytes, out of range {low} to {high}")
    return raw


def milliseconds(seconds: object, what: str) -> int:
    """Seconds as the module's whole milliseconds, 0 to 65.535 s."""
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"{what} must be a number of seconds, not {type(seconds).__name__}")
    if not math.isfinite(seconds):
        raise ValueError(f"{what} {seconds} s is out of range 0 to 65.535 s")
    ms = round(seconds * 1000)
    if not 0 <= ms <= MAX_MILLISECONDS:
        raise ValueError(f"{what} {seconds} s is out of range 0 to 65.535 s")
    return ms


def timeout(value: object) -> float | None:
    """A wait in seconds, at least 0, or None for no bound."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"timeout must be a number of seconds or None, not {type(value).__name__}")
    if not value >= 0:
        raise ValueError(f"timeout {value} s is out of range: 0 s or more")
    return float(value)
