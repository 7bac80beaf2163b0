"""SDO transfers of one node: ``node.sdo.upload``/``download`` with bytes, and
``node.sdo[0x1018][1].raw`` with values sized and typed by the node's dictionary, or by the
reply when the node has none."""

from __future__ import annotations

import ctypes
import dataclasses
from typing import TYPE_CHECKING, Optional, Union

from . import _checks, _library
from .errors import (
    RES_DATA_LENGTH,
    RES_SDO_ABORT,
    RES_TIMEOUT,
    SdoAbortedError,
    TimeoutError,
    UnusableReplyError,
    check,
    nothing_delivered,
)
from .od import Entry, Value

if TYPE_CHECKING:
    from .node import Node

UPLOAD_ROOM = 255
DOWNLOAD_MAX = 43
SDO_REPLY_ROOM = 16
FRAME_BYTES = 8
ABORT_SPECIFIER = 0x80
_UNWRITTEN_LENGTH = 0xFF


def abort_code(frame: bytes) -> int:
    """The abort code of an abort frame (bytes 4 to 7, low byte first), or 0 when it is none."""
    if len(frame) < FRAME_BYTES or frame[0] != ABORT_SPECIFIER:
        return 0
    return int.from_bytes(frame[4:8], "little")


@dataclasses.dataclass
class Upload:
    """What an SDO read delivered, decoded: ``kind`` is "expedited" (one frame 0x4n),
    "segmented" (segment frames back to back), "initiated" (a segmented upload's initiate
    frame 0x41 alone), "abort" or "unexpected"."""

    kind: str = "unexpected"
    value: bytes = b""
    abort_code: int = 0
    segments: int = 0
    last_segment: bool = False
    toggle_ok: bool = True
    indicated_size: int = 0


def decode_upload(delivered: bytes) -> Upload:
    """Decodes one reply frame, or segment frames back to back, as the C++ interface does."""
    if not delivered:
        return Upload()
    specifier = delivered[0]
    if specifier == ABORT_SPECIFIER and len(delivered) >= FRAME_BYTES:
        return Upload(kind="abort", abort_code=abort_code(delivered))
    if specifier & 0xE0 == 0x40 and len(delivered) >= 4:
        frame = delivered[:FRAME_BYTES]
        if specifier & 0x02 == 0:
            size = int.from_bytes(frame[4:8], "little") if specifier & 0x01 else 0
            return Upload(kind="initiated", indicated_size=size)
        # Size indicated: n (bits 2 and 3) bytes at the end carry nothing; else all four count.
        unused = (specifier >> 2) & 0x03 if specifier & 0x01 else 0
        return Upload(kind="expedited", value=frame[4 : 4 + min(4 - unused, len(frame) - 4)])
    if specifier & 0xE0 == 0x00:
        upload = Upload(kind="segmented")
        value = bytearray()
        toggle = 0
        for at in range(0, len(delivered), FRAME_BYTES):
            frame = delivered[at : at + FRAME_BYTES]
            unused = (frame[0] >> 1) & 0x07
            value += frame[1 : min(FRAME_BYTES - unused, len(frame))]
            if (frame[0] >> 4) & 1 != toggle:
                upload.toggle_ok = False
            toggle ^= 1
            upload.segments += 1
            upload.last_segment = bool(frame[0] & 0x01)
        upload.value = bytes(value)
        return upload
    return Upload(value=bytes(delivered))


def entry_text(index: int, subindex: int) -> str:
    return f"0x{index:04X}:{subindex:02X}"


class SdoClient:
    """The SDO transfers of a node.

    >>> node.sdo.upload(0x1018, 1)
    b'NRT\\x00'
    >>> node.sdo.download(0x1017, 0, (1000).to_bytes(2, "little"))
    >>> node.sdo[0x1018][1].raw
    5526094
    >>> node.sdo["Producer heartbeat time"].raw     # with a dictionary
    1000
    """

    def __init__(self, node: "Node") -> None:
        self._node = node

    def _call(self, verb: str, index: int, subindex: int) -> str:
        return f"node {self._node.id}: {verb} {entry_text(index, subindex)}"

    def read(self, index: int, subindex: int) -> Upload:
        """What Tarnix_ReadSDO delivered, decoded: an abort is a kind of upload here, not an
        error."""
        index = _checks.index(index)
        subindex = _checks.subindex(subindex)
        length = ctypes.c_uint8(0)
        data = (ctypes.c_uint8 * UPLOAD_ROOM)()
        result = self._node.network._call(
            "Tarnix_ReadSDO", self._node.id, index, subindex, ctypes.byref(length), data
        )
        call = self._call("upload", index, subindex)
        check(result, (RES_DATA_LENGTH, RES_TIMEOUT), call)
        # Nothing delivered leaves the length 0, as does an empty segment run.
        if length.value == 0:
            raise nothing_delivered(call)
        return decode_upload(bytes(data)[: length.value])

    def upload(self, index: int, subindex: int) -> bytes:
        """The entry's bytes, of an expedited or a segmented upload (Tarnix_ReadSDO);
        SdoAbortedError when the node aborts."""
        upload = self.read(index, subindex)
        call = self._call("upload", index, subindex)
        if upload.kind == "abort":
            raise SdoAbortedError(upload.abort_code, call)
        if upload.kind == "segmented":
            if not upload.last_segment:
                raise TimeoutError(
                    RES_TIMEOUT, f"{call}: the segmented upload stopped before its last segment"
                )
            if not upload.toggle_ok:
                raise UnusableReplyError(
                    0, f"{call}: the segments' toggle bit did not alternate"
                )
            return upload.value
        if upload.kind == "expedited":
            return upload.value
        if upload.kind == "initiated":
            raise UnusableReplyError(
                0, f"{call}: only the initiate frame of a segmented upload came"
            )
        raise UnusableReplyError(0, f"{call}: the node's answer is no upload")

    def download(self, index: int, subindex: int, data: Union[bytes, bytearray]) -> None:
        """Writes 0 to 43 bytes in one download (Tarnix_WriteSDO); SdoAbortedError when the node
        aborts. The node's confirmation must name the entry."""
        index = _checks.index(index)
        subindex = _checks.subindex(subindex)
        raw = _checks.data(data, "download data", 0, DOWNLOAD_MAX)
        buffer = (ctypes.c_uint8 * max(len(raw), 1)).from_buffer_copy(raw.ljust(1, b"\0"))
        reply_length = ctypes.c_uint8(_UNWRITTEN_LENGTH)
        reply = (ctypes.c_uint8 * SDO_REPLY_ROOM)()
        result = self._node.network._call(
            "Tarnix_WriteSDO", self._node.id, index, subindex, len(raw), buffer,
            ctypes.byref(reply_length), reply,
        )
        call = self._call("download", index, subindex)
        frame = bytes(reply)[: reply_length.value] if reply_length.value <= SDO_REPLY_ROOM else b""
        if result == RES_SDO_ABORT:
            raise SdoAbortedError(abort_code(frame), call)
        check(result, (RES_TIMEOUT,), call)
        # A frame of the node that names another entry may be there while no confirmation came.
        if len(frame) < 4 or frame[1:4] != bytes((index & 0xFF, index >> 8, subindex)):
            raise nothing_delivered(call, "no confirmation of this entry")

    def abort(self, index: int, subindex: int) -> None:
        """Has the module abort the SDO transfer of an entry (Tarnix_AbortSDO)."""
        index = _checks.index(index)
        subindex = _checks.subindex(subindex)
        result = self._node.network._call("Tarnix_AbortSDO", self._node.id, index, subindex)
        check(result, (RES_TIMEOUT,), self._call("abort", index, subindex))

    async def upload_async(self, index: int, subindex: int) -> bytes:
        """upload() in a worker thread."""
        import asyncio

        return await asyncio.to_thread(self.upload, index, subindex)

    async def download_async(
        self, index: int, subindex: int, data: Union[bytes, bytearray]
    ) -> None:
        """download() in a worker thread."""
        import asyncio

        await asyncio.to_thread(self.download, index, subindex, data)

    def __getitem__(self, key: Union[int, str]) -> Union["SdoObject", "SdoVariable"]:
        """An object by index (``sdo[0x1018]``, then ``[1]`` for a sub-entry), or an entry or
        object by the name the node's dictionary gives it (``sdo["Identity object.Vendor-ID"]``,
        ``sdo["Identity object"]["Vendor-ID"]``)."""
        od = self._node.od
        if isinstance(key, str):
            if od is None:
                raise KeyError(f"node {self._node.id} has no dictionary to look '{key}' up in")
            indexes = od.objects(key)
            if len(indexes) == 1:
                return SdoObject(self, indexes[0])
            entry = od.lookup(key)
            return SdoVariable(self, entry.index, entry.subindex)
        index = _checks.index(key)
        if od is not None:
            first = od.find(index, 0)
            if first is not None and first.object_type not in (0x6, 0x8, 0x9):
                return SdoVariable(self, index, 0)
        return SdoObject(self, index)


class SdoVariable:
    """One entry of a node. ``data`` is its bytes; ``raw`` its value: typed by the node's
    dictionary when it has the entry (int, float, bool, str or bytes), else an int of as many
    bytes as the reply carried, least significant first."""

    def __init__(self, sdo: SdoClient, index: int, subindex: int) -> None:
        self._sdo = sdo
        self.index = index
        self.subindex = subindex

    @property
    def od(self) -> Optional[Entry]:
        """The dictionary's entry, or None."""
        dictionary = self._sdo._node.od
        return dictionary.find(self.index, self.subindex) if dictionary is not None else None

    @property
    def name(self) -> str:
        entry = self.od
        return entry.full_name if entry is not None else entry_text(self.index, self.subindex)

    def __repr__(self) -> str:
        return f"<SdoVariable node {self._sdo._node.id} {self.name}>"

    @property
    def data(self) -> bytes:
        """The entry's bytes (an upload)."""
        return self._sdo.upload(self.index, self.subindex)

    @data.setter
    def data(self, value: bytes) -> None:
        self._sdo.download(self.index, self.subindex, value)

    @property
    def raw(self) -> Value:
        """The entry's value (an upload)."""
        data = self.data
        entry = self.od
        if entry is None:
            return int.from_bytes(data, "little")
        dictionary = self._sdo._node.od
        assert dictionary is not None
        try:
            return dictionary.decode(entry, data)
        except ValueError as error:
            where = entry_text(self.index, self.subindex)
            raise UnusableReplyError(0, f"node {self._sdo._node.id}: upload {where}: {error}") from None

    @raw.setter
    def raw(self, value: Value) -> None:
        """Writes a value: encoded by the dictionary (its type, range and limits checked before
        anything is sent); without a dictionary only bytes, written as they are."""
        entry = self.od
        if entry is None:
            if isinstance(value, (bytes, bytearray)):
                self.data = bytes(value)
                return
            raise TypeError(
                f"node {self._sdo._node.id} has no dictionary entry"
                f" {entry_text(self.index, self.subindex)}, so the size of the"
                f" {type(value).__name__} {value!r} is unknown: write bytes to .data"
                " (e.g. (1000).to_bytes(2, 'little')) or add the node with od="
            )
        dictionary = self._sdo._node.od
        assert dictionary is not None
        self.data = dictionary.encode(entry, value, self._sdo._node.id)

    async def get_raw_async(self) -> Value:
        """raw, read in a worker thread."""
        import asyncio

        return await asyncio.to_thread(lambda: self.raw)

    async def set_raw_async(self, value: Value) -> None:
        """raw, written in a worker thread."""

        def write() -> None:
            self.raw = value

        import asyncio

        await asyncio.to_thread(write)


class SdoObject(SdoVariable):
    """An object of a node by its index: ``[subindex]`` (or ``[name]`` with a dictionary) is one
    of its entries; ``raw`` and ``data`` are those of sub-index 0."""

    def __init__(self, sdo: SdoClient, index: int) -> None:
        super().__init__(sdo, index, 0)

    def __getitem__(self, key: Union[int, str]) -> SdoVariable:
        if isinstance(key, str):
            od = self._sdo._node.od
            if od is None:
                raise KeyError(f"node {self._sdo._node.id} has no dictionary to look '{key}' up in")
            for entry in od.entries:
                if entry.index == self.index:
                    entry = od.lookup(f"{entry.object_name}.{key}")
                    return SdoVariable(self._sdo, entry.index, entry.subindex)
            raise KeyError(f"no object 0x{self.index:04X} in {od.name}")
        return SdoVariable(self._sdo, self.index, _checks.subindex(key))

    def __repr__(self) -> str:
        return f"<SdoObject node {self._sdo._node.id} 0x{self.index:04X}>"
