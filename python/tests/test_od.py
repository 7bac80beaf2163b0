"""Object dictionaries through the C++ reader's C interface: the EDS of the simulated node
against the node itself, lookups by name with the reader's words, values both ways, DCF fields,
and files with errors."""

from __future__ import annotations

import pathlib
from typing import Any

import pytest

import tarnix
from tarnix import od
from tarnix.sim import NODE_EDS, Module

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
IO_EDS = str(CHECKOUT / "tests" / "od" / "io_device.eds")
IO_DCF = str(CHECKOUT / "tests" / "od" / "io_device.dcf")


def test_the_node_eds_describes_the_simulated_node(net: tarnix.Network, node: tarnix.Node) -> None:
    dictionary = od.load(NODE_EDS)
    assert (dictionary.status, dictionary.diagnostics, len(dictionary)) == (od.OK, [], 135)
    checked = 0
    for entry in dictionary:
        if not entry.readable:
            with pytest.raises(tarnix.SdoAbortedError) as raised:
                node.sdo.upload(entry.index, entry.subindex)
            assert raised.value.code == 0x06010001, entry
            continue
        data = node.sdo.upload(entry.index, entry.subindex)
        value = dictionary.decode(entry, data)  # the size of its type, or an error
        if entry.default is not None:
            assert data == dictionary.encode(entry, entry.default, node_id=5), entry
            checked += 1
        assert value == node.sdo[entry.full_name].raw, entry
    # Every readable entry but the three inputs has a default, and the node holds it.
    assert checked == 131


LOOKUPS = [
    ("Producer heartbeat time", "Producer heartbeat time (0x1017:00, UNSIGNED16)"),
    ("identity object . vendor-id", "Identity object.Vendor-ID (0x1018:01, UNSIGNED32)"),
    ("Serial number", "Identity object.Serial number (0x1018:04, UNSIGNED32)"),
    ("Mapping entry 1",
     "'Mapping entry 1' names 2 entries: RPDO mapping parameter.Mapping entry 1 (0x1600:01) TPDO"
     " mapping parameter.Mapping entry 1 (0x1A00:01); name one as Object.Entry or by index"),
    ("Identity object",
     "'Identity object' is an object of 5 entries: name one as 'Identity object.Vendor-ID'"),
    ("Producer hartbeat time",
     f"'Producer hartbeat time' names no entry of {IO_EDS}; closest: 'Producer heartbeat time'"),
]


@pytest.mark.parametrize("name, found", LOOKUPS, ids=[row[0] for row in LOOKUPS])
def test_lookup(name: str, found: str) -> None:
    dictionary = od.load(IO_EDS)
    try:
        text = str(dictionary[name])
    except od.EntryLookupError as error:
        text = str(error)
    assert text == found


TYPES = """[FileInfo]
FileName=types.eds
[DeviceInfo]
VendorName=tests
[2000]
ParameterName=Flag
DataType=0x0001
AccessType=rw
[2001]
ParameterName=Small signed
DataType=0x0002
AccessType=rw
[2002]
ParameterName=Level
DataType=0x0003
AccessType=rw
LowLimit=-1000
HighLimit=1000
[2003]
ParameterName=Counter
DataType=0x0007
AccessType=rw
[2004]
ParameterName=Gain
DataType=0x0008
AccessType=rw
[2005]
ParameterName=Label
DataType=0x0009
AccessType=rw
[2006]
ParameterName=Key
DataType=0x000A
AccessType=rw
[2007]
ParameterName=Blob
DataType=0x000F
AccessType=rw
[2008]
ParameterName=Text
DataType=0x000B
AccessType=rw
"""

VALUES: list[tuple[str, Any, bytes, Any]] = [
    ("Flag", True, b"\x01", True),
    ("Small signed", -2, b"\xfe", -2),
    ("Level", -1000, b"\x18\xfc", -1000),
    ("Counter", "0x3E8", b"\xe8\x03\x00\x00", 1000),
    ("Counter", "$NODEID+0x180", b"\x85\x01\x00\x00", 0x185),
    ("Gain", 1.5, b"\x00\x00\xc0\x3f", 1.5),
    ("Gain", 2, b"\x00\x00\x00\x40", 2.0),
    ("Label", "TX-401", b"TX-401", "TX-401"),
    ("Key", b"\x01\x02\xab", b"\x01\x02\xab", b"\x01\x02\xab"),
    ("Blob", b"", b"", b""),
    ("Text", "Ω", b"\xa9\x03", "Ω"),
]


@pytest.mark.parametrize("name, value, data, back", VALUES, ids=[f"{r[0]} {r[1]!r}" for r in VALUES])
def test_values_both_ways(name: str, value: Any, data: bytes, back: Any) -> None:
    dictionary = od.parse(TYPES, "types.eds")
    entry = dictionary[name]
    assert dictionary.encode(entry, value, node_id=5) == data
    assert dictionary.decode(entry, data) == back


def test_a_string_padded_with_nuls_decodes_without_them() -> None:
    dictionary = od.parse(TYPES, "types.eds")
    assert dictionary.decode(dictionary["Label"], b"TX\0\0") == "TX"


@pytest.mark.parametrize(
    "name, value, raised, text",
    [
        ("Level", 1001, ValueError,
         "Level (0x2002:00, INTEGER16): 1001 is outside its limits -1000 to 1000"),
        ("Flag", 1.0, TypeError, "Flag (0x2000:00, BOOLEAN): a float is no value of a BOOLEAN"),
        ("Key", "zz", ValueError,
         "Key (0x2006:00, OCTET_STRING): 'zz' is no hex bytes (pairs of hex digits: 0102AB or"
         " 01 02 AB)"),
        ("Label", "a\0b", ValueError, "Label (0x2005:00, VISIBLE_STRING): a value holds a NUL"
         " character"),
    ],
)
def test_values_refused(name: str, value: Any, raised: type, text: str) -> None:
    dictionary = od.parse(TYPES, "types.eds")
    with pytest.raises(raised) as error:
        dictionary.encode(dictionary[name], value)
    assert str(error.value) == text


def test_a_dcf_gives_its_node_and_values() -> None:
    with od.load(IO_DCF) as dictionary:
        heartbeat = dictionary["Producer heartbeat time"]
        assert (dictionary.node_id, heartbeat.parameter_value) == (5, "1000")
        assert dictionary.info("deviceinfo", "VENDORNAME") == "Tarnix test devices"
        assert dictionary.info("DeviceInfo", "Colour") is None
    with pytest.raises(ValueError) as closed:
        dictionary.lookup("Producer heartbeat time")
    assert str(closed.value) == f"the dictionary {IO_DCF} is closed"


BROKEN = TYPES.replace("DataType=0x0003\n", "DataType=0x0003\nDefaultValue=seven\n")


def test_files_with_errors(tmp_path: pathlib.Path, sim: Module, net: tarnix.Network) -> None:
    with pytest.raises(od.FileError) as unreadable:
        od.load(tmp_path / "absent.eds")
    assert unreadable.value.unreadable
    broken = tmp_path / "broken.eds"
    broken.write_text(BROKEN)
    with pytest.raises(od.FileError) as raised:
        net.add_node(5, od=broken)
    assert not raised.value.unreadable
    assert [d.text for d in raised.value.diagnostics if d.is_error] == [
        f"{broken}:16: error: [2002] DefaultValue=seven: Level (0x2002:00, INTEGER16): 'seven' is"
        " no number (decimal, 0x hex or 0 octal)"
    ]
    # The dictionary was read before anything was sent.
    assert sim.wait_for_commands(1, timeout=0.2) == ["C05"]
    # Parsed from memory, the entries without errors are there.
    parsed = od.parse(BROKEN, "broken.eds")
    assert parsed.status == od.FILE_ERRORS
    assert [e.name for e in parsed] == [
        "Flag", "Small signed", "Counter", "Gain", "Label", "Key", "Blob", "Text"]
