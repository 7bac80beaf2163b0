"""Object dictionaries: EDS and DCF files, read by the project's one reader, libtarnix-od.so,
through its C interface (``tarnix_od.h``), so that a file gives the same entries, names, types
and values here as in C++ and on the command line.

>>> from tarnix import od
>>> dictionary = od.load("io.eds")
>>> entry = dictionary["Producer heartbeat time"]
>>> hex(entry.index), entry.type_name
('0x1017', 'UNSIGNED16')
>>> dictionary.encode(entry, 1000)
b'\\xe8\\x03'

The library is found through ``TARNIX_OD_LIBRARY``, then the build tree of the checkout this
package sits in (``build/libtarnix-od.so``), then the system's loader (``libtarnix-od.so.1``).
"""

from __future__ import annotations

import ctypes
import dataclasses
import os
import threading
from typing import Iterator, Optional, Union

from . import _library

OK = 0
FILE_ERROR = 1
FILE_ERRORS = 2
ARGUMENT = 3
NOT_FOUND = 4
AMBIGUOUS = 5
VALUE = 6
ROOM = 7
NO_MEMORY = 8

# Object types as CiA 306 numbers them.
DOMAIN = 0x2
DEFTYPE = 0x5
DEFSTRUCT = 0x6
VAR = 0x7
ARRAY = 0x8
RECORD = 0x9

Value = Union[bool, int, float, str, bytes]


class _CEntry(ctypes.Structure):
    _fields_ = [
        ("index", ctypes.c_uint16),
        ("subindex", ctypes.c_uint8),
        ("object_type", ctypes.c_uint8),
        ("data_type", ctypes.c_uint16),
        ("readable", ctypes.c_uint8),
        ("writable", ctypes.c_uint8),
        ("pdo_mapping", ctypes.c_uint8),
        ("obj_flags", ctypes.c_uint32),
        ("line", ctypes.c_int),
        ("object_name", ctypes.c_char_p),
        ("name", ctypes.c_char_p),
        ("type_name", ctypes.c_char_p),
        ("access", ctypes.c_char_p),
        ("default_value", ctypes.c_char_p),
        ("low_limit", ctypes.c_char_p),
        ("high_limit", ctypes.c_char_p),
        ("parameter_value", ctypes.c_char_p),
        ("denotation", ctypes.c_char_p),
    ]


_handle = ctypes.c_void_p
_size = ctypes.c_size_t
_psize = ctypes.POINTER(ctypes.c_size_t)
_pint = ctypes.POINTER(ctypes.c_int)
_CALLS: dict[str, tuple[object, list[object]]] = {
    "TarnixOd_Open": (_handle, [ctypes.c_char_p]),
    "TarnixOd_Parse": (_handle, [ctypes.c_char_p, _size, ctypes.c_char_p]),
    "TarnixOd_Close": (None, [_handle]),
    "TarnixOd_Status": (ctypes.c_int, [_handle]),
    "TarnixOd_DiagnosticCount": (_size, [_handle]),
    "TarnixOd_Diagnostic": (ctypes.c_char_p, [_handle, _size, _pint, _pint]),
    "TarnixOd_EntryCount": (_size, [_handle]),
    "TarnixOd_GetEntry": (ctypes.c_int, [_handle, _size, ctypes.POINTER(_CEntry)]),
    "TarnixOd_FindEntry": (ctypes.c_int, [_handle, ctypes.c_char_p, _psize]),
    "TarnixOd_FindIndex": (ctypes.c_int, [_handle, ctypes.c_uint16, ctypes.c_uint8, _psize]),
    "TarnixOd_Encode": (
        ctypes.c_int,
        [_handle, _size, ctypes.c_char_p, ctypes.c_uint8, ctypes.c_char_p, _size, _psize],
    ),
    "TarnixOd_Decode": (
        ctypes.c_int,
        [_handle, _size, ctypes.c_char_p, _size, ctypes.c_char_p, _size, _psize],
    ),
    "TarnixOd_InfoValue": (ctypes.c_char_p, [_handle, ctypes.c_char_p, ctypes.c_char_p]),
    "TarnixOd_NodeId": (ctypes.c_uint8, [_handle]),
    "TarnixOd_LastError": (ctypes.c_char_p, [_handle]),
}

_reader: Optional[ctypes.CDLL] = None
_reader_guard = threading.Lock()


def _lib() -> ctypes.CDLL:
    """libtarnix-od.so, loaded at first use with every call declared."""
    global _reader
    with _reader_guard:
        if _reader is None:
            library = _library.load("TARNIX_OD_LIBRARY", "libtarnix-od.so", "libtarnix-od.so.1")
            for name, (result, arguments) in _CALLS.items():
                function = getattr(library, name)
                function.restype = result
                function.argtypes = arguments
            _reader = library
        return _reader


def _text(raw: Optional[bytes]) -> Optional[str]:
    return None if raw is None else raw.decode("utf-8", errors="replace")


class FileError(OSError):
    """A file could not be read (``unreadable``), or holds errors; ``diagnostics`` holds every
    warning and error, each as ``file:line: error: message``."""

    def __init__(self, message: str, diagnostics: list["Diagnostic"], unreadable: bool) -> None:
        super().__init__(message)
        self.diagnostics = diagnostics
        self.unreadable = unreadable


class EntryLookupError(KeyError):
    """No entry, or more than one, has the name; the message says what to do, as the reader
    words it (``'Producer hartbeat time' names no entry of io.eds; closest: ...``)."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


@dataclasses.dataclass(frozen=True)
class Diagnostic:
    """A warning or an error of the reader, with its line (0 for the file as a whole)."""

    text: str
    is_error: bool
    line: int

    def __str__(self) -> str:
        return self.text


@dataclasses.dataclass(frozen=True)
class Entry:
    """One entry: an index and sub-index with the fields the file gives (None where it gives
    none). ``name`` of a VAR is the object's; ``type_name`` is the CiA 301 name
    (``'UNSIGNED32'``), or the number (``'0x0040'``) of a type that is no basic one."""

    index: int
    subindex: int
    object_type: int
    data_type: int
    type_name: str
    access: str
    readable: bool
    writable: bool
    pdo_mapping: bool
    obj_flags: int
    line: int
    object_name: str
    name: str
    default: Optional[str]
    low_limit: Optional[str]
    high_limit: Optional[str]
    parameter_value: Optional[str]
    denotation: Optional[str]
    position: int = dataclasses.field(repr=False, compare=False)

    @property
    def full_name(self) -> str:
        """The name that finds it: ``'Producer heartbeat time'`` for a VAR,
        ``'Identity object.Vendor-ID'`` for a sub-entry."""
        if self.object_type in (VAR, DOMAIN, DEFTYPE):
            return self.name
        return f"{self.object_name}.{self.name}"

    def __str__(self) -> str:
        return f"{self.full_name} (0x{self.index:04X}:{self.subindex:02X}, {self.type_name})"


def _kind(type_name: str) -> str:
    if type_name == "BOOLEAN":
        return "bool"
    if type_name.startswith("INTEGER"):
        return "signed"
    if type_name.startswith("UNSIGNED") or type_name.startswith("TIME_"):
        return "unsigned"
    if type_name.startswith("REAL"):
        return "real"
    if type_name in ("VISIBLE_STRING", "UNICODE_STRING"):
        return "text"
    return "bytes"


class Dictionary:
    """A file read whole: its entries in index order, its diagnostics, its info sections.

    ``dictionary["Identity object.Vendor-ID"]`` finds an entry by name (any case), as the
    reader's rules say; ``dictionary.find(0x1018, 1)`` by index. Close it with ``close()`` or
    use it as a context manager; the entries stay usable after."""

    def __init__(self, handle: int, name: str) -> None:
        self._handle: Optional[int] = handle
        self._lock = threading.Lock()
        self.name = name
        lib = _lib()
        self.status: int = lib.TarnixOd_Status(handle)
        self.diagnostics: list[Diagnostic] = []
        is_error, line = ctypes.c_int(), ctypes.c_int()
        for k in range(lib.TarnixOd_DiagnosticCount(handle)):
            text = lib.TarnixOd_Diagnostic(handle, k, ctypes.byref(is_error), ctypes.byref(line))
            self.diagnostics.append(Diagnostic(_text(text) or "", bool(is_error.value), line.value))
        self.entries: list[Entry] = []
        raw = _CEntry()
        for k in range(lib.TarnixOd_EntryCount(handle)):
            if lib.TarnixOd_GetEntry(handle, k, ctypes.byref(raw)) == OK:
                self.entries.append(self._entry(raw, k))
        self._by_index = {(e.index, e.subindex): e for e in self.entries}
        self.node_id: int = lib.TarnixOd_NodeId(handle)

    @staticmethod
    def _entry(raw: _CEntry, position: int) -> Entry:
        return Entry(
            index=raw.index,
            subindex=raw.subindex,
            object_type=raw.object_type,
            data_type=raw.data_type,
            type_name=_text(raw.type_name) or "",
            access=_text(raw.access) or "",
            readable=bool(raw.readable),
            writable=bool(raw.writable),
            pdo_mapping=bool(raw.pdo_mapping),
            obj_flags=raw.obj_flags,
            line=raw.line,
            object_name=_text(raw.object_name) or "",
            name=_text(raw.name) or "",
            default=_text(raw.default_value),
            low_limit=_text(raw.low_limit),
            high_limit=_text(raw.high_limit),
            parameter_value=_text(raw.parameter_value),
            denotation=_text(raw.denotation),
            position=position,
        )

    def __enter__(self) -> "Dictionary":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Frees the reader's handle; lookups by name, encode and decode need it."""
        with self._lock:
            if self._handle is not None:
                _lib().TarnixOd_Close(self._handle)
                self._handle = None

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def _open_handle(self) -> int:
        if self._handle is None:
            raise ValueError(f"the dictionary {self.name} is closed")
        return self._handle

    def _last_error(self) -> str:
        return _text(_lib().TarnixOd_LastError(self._handle)) or ""

    def __len__(self) -> int:
        return len(self.entries)

    def __iter__(self) -> Iterator[Entry]:
        return iter(self.entries)

    def find(self, index: int, subindex: int = 0) -> Optional[Entry]:
        """The entry at an index and sub-index, or None."""
        return self._by_index.get((index, subindex))

    def lookup(self, name: str) -> Entry:
        """The one entry a name fits (``'Producer heartbeat time'``,
        ``'Identity object.Vendor-ID'``, any case); EntryLookupError otherwise."""
        if not isinstance(name, str):
            raise TypeError(f"an entry's name must be a str, not {type(name).__name__}")
        position = ctypes.c_size_t()
        with self._lock:
            handle = self._open_handle()
            result = _lib().TarnixOd_FindEntry(handle, name.encode(), ctypes.byref(position))
            if result != OK:
                raise EntryLookupError(self._last_error())
        return self.entries[position.value]

    def objects(self, name: str) -> list[int]:
        """The indexes of the arrays and records whose object name is `name` (any case)."""
        wanted = name.strip().casefold()
        found: list[int] = []
        for entry in self.entries:
            if (
                entry.object_type in (ARRAY, RECORD, DEFSTRUCT)
                and entry.object_name.strip().casefold() == wanted
                and entry.index not in found
            ):
                found.append(entry.index)
        return found

    def __getitem__(self, key: Union[str, tuple[int, int]]) -> Entry:
        """An entry by name, or by ``(index, subindex)``."""
        if isinstance(key, tuple):
            entry = self.find(*key)
            if entry is None:
                raise EntryLookupError(f"no entry 0x{key[0]:04X}:{key[1]:02X} in {self.name}")
            return entry
        return self.lookup(key)

    def info(self, section: str, key: str) -> Optional[str]:
        """A key of [FileInfo], [DeviceInfo] or another kept section, or None."""
        with self._lock:
            handle = self._open_handle()
            return _text(_lib().TarnixOd_InfoValue(handle, section.encode(), key.encode()))

    def encode(self, entry: Entry, value: Value, node_id: int = 0) -> bytes:
        """The bytes of a value of the entry, least significant first, checked against its type
        and limits; ValueError says why not (``Blink period (0x2000:00, UNSIGNED16): 0x000A is
        outside its limits 0x0032 to 0x1388``). Text is read as the file's values are
        (``'0x3E8'``, ``'$NODEID+0x180'``, with `node_id` for $NODEID)."""
        text = _value_text(entry, value)
        length = ctypes.c_size_t()
        buffer = ctypes.create_string_buffer(64)
        with self._lock:
            handle = self._open_handle()
            lib = _lib()
            for _ in range(2):
                result = lib.TarnixOd_Encode(
                    handle, entry.position, text.encode(), node_id, buffer, len(buffer),
                    ctypes.byref(length),
                )
                if result != ROOM:
                    break
                buffer = ctypes.create_string_buffer(length.value)
            if result != OK:
                raise ValueError(self._last_error())
        return buffer.raw[: length.value]

    def format(self, entry: Entry, data: bytes) -> str:
        """The text of the entry's value from its bytes, as a DCF writes it (``'0x03E8'``);
        ValueError when the bytes are no value of its type (``UNSIGNED16 has 2 bytes, not 4``)."""
        length = ctypes.c_size_t()
        buffer = ctypes.create_string_buffer(2 * len(data) + 64)
        raw = bytes(data)
        with self._lock:
            handle = self._open_handle()
            lib = _lib()
            for _ in range(2):
                result = lib.TarnixOd_Decode(
                    handle, entry.position, raw, len(raw), buffer, len(buffer),
                    ctypes.byref(length),
                )
                if result != ROOM:
                    break
                buffer = ctypes.create_string_buffer(length.value + 1)
            if result != OK:
                raise ValueError(self._last_error())
        return buffer.raw[: length.value].decode("utf-8", errors="replace")

    def decode(self, entry: Entry, data: bytes) -> Value:
        """The entry's value from its bytes: bool, int, float, str (strings without the NULs that
        may pad them) or bytes (OCTET_STRING, DOMAIN, types that are no basic type)."""
        kind = _kind(entry.type_name)
        if kind == "text":
            data = bytes(data).rstrip(b"\0")
        text = self.format(entry, data)
        if kind == "bool":
            return text == "1"
        if kind in ("signed", "unsigned"):
            return int(text, 0)
        if kind == "real":
            return float(text)
        if kind == "text":
            return text
        return bytes.fromhex(text)


def _value_text(entry: Entry, value: Value) -> str:
    """A value as the reader takes it as text."""
    kind = _kind(entry.type_name)
    if isinstance(value, str):
        text = value
    elif isinstance(value, bool):
        text = "1" if value else "0"
    elif isinstance(value, int) and kind not in ("text", "bytes"):
        text = str(value)
    elif isinstance(value, float) and kind == "real":
        text = repr(value)
    elif isinstance(value, (bytes, bytearray, memoryview)) and kind == "bytes":
        text = bytes(value).hex()
    else:
        raise TypeError(f"{entry}: a {type(value).__name__} is no value of a {entry.type_name}")
    if "\0" in text:
        raise ValueError(f"{entry}: a value holds a NUL character")
    return text


def load(path: Union[str, "os.PathLike[str]"]) -> Dictionary:
    """Reads an EDS or DCF file; FileError when it cannot be read or holds errors, with every
    diagnostic."""
    name = os.fspath(path)
    handle = _lib().TarnixOd_Open(name.encode())
    if not handle:
        raise MemoryError(f"{name}: out of memory")
    dictionary = Dictionary(handle, name)
    if dictionary.status != OK:
        errors = [d for d in dictionary.diagnostics if d.is_error]
        first = errors[0].text if errors else name
        unreadable = dictionary.status == FILE_ERROR
        dictionary.close()
        more = f" (and {len(errors) - 1} more errors)" if len(errors) > 1 else ""
        raise FileError(first + more, dictionary.diagnostics, unreadable)
    return dictionary


def parse(text: Union[str, bytes], file_name: Optional[str] = None) -> Dictionary:
    """Reads file text from memory and never raises for what it holds: ``status`` and
    ``diagnostics`` tell, and the entries without errors are there."""
    raw = text.encode() if isinstance(text, str) else bytes(text)
    name = file_name if file_name is not None else "(text)"
    handle = _lib().TarnixOd_Parse(raw, len(raw), file_name.encode() if file_name else None)
    if not handle:
        raise MemoryError("out of memory")
    return Dictionary(handle, name)
