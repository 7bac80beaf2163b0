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

# A handle's status: loaded whole; loaded with something set aside (its errors say what); no
# device file. FILE_ERRORS is SET_ASIDE's former name.
OK = 0
FILE_ERROR = 1
SET_ASIDE = 2
FILE_ERRORS = SET_ASIDE
ARGUMENT = 3
NOT_FOUND = 4
AMBIGUOUS = 5
VALUE = 6
ROOM = 7
NO_MEMORY = 8

# The largest file the reader reads (kMaxFileBytes of tarnix_od.hpp).
MAX_FILE_BYTES = 16 << 20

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
    """No device file: it could not be read (``unreadable``), or it is none (NUL or control
    bytes, no object sections, beyond the size bound); ``diagnostics`` holds every warning and
    error, each as ``file:line: error: message``. A file with something set aside loads."""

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
    """A warning or an error of the reader, with its line (0 for the file as a whole). A
    warning says how a form was read, nothing lost; an error what was set aside, which the
    file's author must fix (or why the file is no device file)."""

    text: str
    is_error: bool
    line: int

    def __str__(self) -> str:
        return self.text


@dataclasses.dataclass(frozen=True)
class Entry:
    """One entry: an index and sub-index with the fields the file gives (None where it gives
    none). ``name`` of a VAR is the object's; ``type_name`` is the CiA 301 name
    (``'UNSIGNED32'``), or the number (``'0x0040'``) of a type that is no basic one.

    ``default``, ``low_limit``, ``high_limit`` and a DCF's ``value`` are the values the file's
    text reads as, by the entry's type (bool, int, float, str or bytes, as ``decode`` gives
    them), None where the file gives none and for a ``$NODEID`` form while no node ID is known
    (a DCF's NodeID resolves it); ``default_text``, ``low_limit_text``, ``high_limit_text`` and
    ``parameter_value`` are the text as written."""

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
    default: Optional["Value"]
    low_limit: Optional["Value"]
    high_limit: Optional["Value"]
    value: Optional["Value"]
    default_text: Optional[str]
    low_limit_text: Optional[str]
    high_limit_text: Optional[str]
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
        self.node_id: int = lib.TarnixOd_NodeId(handle)
        self.entries: list[Entry] = []
        raw = _CEntry()
        for k in range(lib.TarnixOd_EntryCount(handle)):
            if lib.TarnixOd_GetEntry(handle, k, ctypes.byref(raw)) == OK:
                self.entries.append(self._entry(raw, k))
        self._by_index = {(e.index, e.subindex): e for e in self.entries}

    def _read(self, position: int, type_name: str, text: Optional[str]) -> Optional[Value]:
        """The value a text of the file reads as by the entry's type (through the reader's
        encode and decode, with the DCF's node ID); None for no text, a text that is no value
        of the type, or a $NODEID form without a node ID."""
        if text is None:
            return None
        lib = _lib()
        length = ctypes.c_size_t()
        data = ctypes.create_string_buffer(64)
        for _ in range(2):
            result = lib.TarnixOd_Encode(
                self._handle, position, text.encode(), self.node_id, data, len(data),
                ctypes.byref(length),
            )
            if result != ROOM:
                break
            data = ctypes.create_string_buffer(length.value)
        if result != OK:
            return None
        raw = data.raw[: length.value]
        shown = ctypes.create_string_buffer(2 * len(raw) + 64)
        if lib.TarnixOd_Decode(
            self._handle, position, raw, len(raw), shown, len(shown), ctypes.byref(length)
        ) != OK:
            return None
        return _typed(type_name, shown.raw[: length.value].decode("utf-8", errors="replace"))

    def _entry(self, raw: _CEntry, position: int) -> Entry:
        type_name = _text(raw.type_name) or ""
        default = _text(raw.default_value)
        low = _text(raw.low_limit)
        high = _text(raw.high_limit)
        value = _text(raw.parameter_value)
        return Entry(
            index=raw.index,
            subindex=raw.subindex,
            object_type=raw.object_type,
            data_type=raw.data_type,
            type_name=type_name,
            access=_text(raw.access) or "",
            readable=bool(raw.readable),
            writable=bool(raw.writable),
            pdo_mapping=bool(raw.pdo_mapping),
            obj_flags=raw.obj_flags,
            line=raw.line,
            object_name=_text(raw.object_name) or "",
            name=_text(raw.name) or "",
            default=self._read(position, type_name, default),
            low_limit=self._read(position, type_name, low),
            high_limit=self._read(position, type_name, high),
            value=self._read(position, type_name, value),
            default_text=default,
            low_limit_text=low,
            high_limit_text=high,
            parameter_value=value,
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
        if _kind(entry.type_name) == "text":
            data = bytes(data).rstrip(b"\0")
        return _typed(entry.type_name, self.format(entry, data))


def _typed(type_name: str, text: str) -> Value:
    """A value of a type from the text the reader formats it as."""
    kind = _kind(type_name)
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
    """Reads an EDS or DCF file. A file with something set aside loads (``status`` SET_ASIDE;
    the ``diagnostics`` that are errors say what, with their lines); FileError only when it is
    no device file, with every diagnostic."""
    name = os.fspath(path)
    handle = _lib().TarnixOd_Open(name.encode())
    if not handle:
        raise MemoryError(f"{name}: out of memory")
    dictionary = Dictionary(handle, name)
    if dictionary.status == FILE_ERROR:
        errors = [d for d in dictionary.diagnostics if d.is_error]
        reason = errors[-1].text if errors else name
        dictionary.close()
        # Unreadable, as the C++ reader says it: not opened or read, or beyond the size bound;
        # else it was read and is no device file (a NUL or control byte, no object sections).
        try:
            unreadable = (
                not os.path.isfile(name)
                or not os.access(name, os.R_OK)
                or os.path.getsize(name) > MAX_FILE_BYTES
            )
        except OSError:
            unreadable = True
        raise FileError(reason, dictionary.diagnostics, unreadable)
    return dictionary


def parse(text: Union[str, bytes], file_name: Optional[str] = None) -> Dictionary:
    """Reads file text from memory and never raises for what it holds: ``status`` (OK,
    SET_ASIDE, FILE_ERROR) and ``diagnostics`` tell, and every entry that could be read is
    there."""
    raw = text.encode() if isinstance(text, str) else bytes(text)
    name = file_name if file_name is not None else "(text)"
    handle = _lib().TarnixOd_Parse(raw, len(raw), file_name.encode() if file_name else None)
    if not handle:
        raise MemoryError("out of memory")
    return Dictionary(handle, name)
