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
DIGIT_EDS = str(CHECKOUT / "tests" / "od" / "digit_names.eds")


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
        if entry.default_text is not None:
            assert data == dictionary.encode(entry, entry.default_text, node_id=5), entry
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


def test_a_file_with_a_value_set_aside_loads_the_rest(
    tmp_path: pathlib.Path, sim: Module, net: tarnix.Network
) -> None:
    broken = tmp_path / "broken.eds"
    broken.write_text(BROKEN)
    node = net.add_node(5, od=broken)
    dictionary = node.od
    assert dictionary is not None
    assert dictionary.status == od.SET_ASIDE
    assert [d.text for d in dictionary.diagnostics if d.is_error] == [
        f"{broken}:16: error: [2002] DefaultValue=seven: Level (0x2002:00, INTEGER16): 'seven' is"
        " no number (decimal, 0x hex or 0 octal): set aside, the entry has no default"
    ]
    # Every entry is there; Level without its default, with its limits.
    assert [e.name for e in dictionary] == [
        "Flag", "Small signed", "Level", "Counter", "Gain", "Label", "Key", "Blob", "Text"]
    level = dictionary["Level"]
    assert (level.default, level.default_text, level.low_limit, level.high_limit) == (
        None, None, -1000, 1000)
    assert dictionary.encode(level, -1000) == b"\x18\xfc"
    # The node was added with the file that loaded.
    assert sim.wait_for_commands(2, timeout=5) == ["C05", "A05"]
    parsed = od.parse(BROKEN, "broken.eds")
    assert (parsed.status, len(parsed)) == (od.SET_ASIDE, 9)


def test_only_what_is_no_device_file_is_refused(tmp_path: pathlib.Path) -> None:
    with pytest.raises(od.FileError) as unreadable:
        od.load(tmp_path / "absent.eds")
    assert unreadable.value.unreadable
    none = tmp_path / "none.eds"
    none.write_text("[FileInfo]\nFileName=none.eds\n")
    with pytest.raises(od.FileError) as refused:
        od.load(none)
    assert not refused.value.unreadable
    assert str(refused.value) == (
        f"{none}: error: no object sections ([1000], [6000], ...): no device file; not read")
    assert [d.is_error for d in refused.value.diagnostics] == [True]
    assert od.parse(b"[1000]\nDataType=0x0007\0\n", "nul.eds").status == od.FILE_ERROR


# Names that begin with a digit are names like any other, as makers write them.
DIGIT_LOOKUPS = [
    ("1. Receive PDO parameter.COB-ID used by PDO", (0x1400, 1)),
    ("2. receive pdo parameter . transmission type", (0x1401, 2)),
    ("1. Transmit PDO Parameter.COB-ID used by PDO", (0x1800, 1)),
    ("3 second timer", (0x2000, 0)),
    ("10", (0x2001, 0)),
    ("0x10 offset", (0x2002, 0)),
]


@pytest.mark.parametrize("name, where", DIGIT_LOOKUPS, ids=[row[0] for row in DIGIT_LOOKUPS])
def test_names_that_begin_with_a_digit(name: str, where: tuple[int, int], net: tarnix.Network) -> None:
    dictionary = od.load(DIGIT_EDS)
    entry = dictionary[name]
    assert (entry.index, entry.subindex) == where
    node = net.add_node(5, od=dictionary)
    variable = node.sdo[name]
    assert (variable.index, variable.subindex) == where


def test_an_object_named_with_a_digit_first_and_its_entries(net: tarnix.Network) -> None:
    node = net.add_node(5, od=DIGIT_EDS)
    pdo = node.sdo["1. Receive PDO parameter"]
    assert (pdo.index, pdo["COB-ID used by PDO"].subindex) == (0x1400, 1)
    assert node.sdo["2. Receive PDO parameter"]["Transmission type"].name == (
        "2. Receive PDO parameter.Transmission type")
    with pytest.raises(od.EntryLookupError) as ambiguous:
        node.sdo["COB-ID used by PDO"]
    assert str(ambiguous.value) == (
        "'COB-ID used by PDO' names 3 entries: 1. Receive PDO parameter.COB-ID used by PDO"
        " (0x1400:01) 2. Receive PDO parameter.COB-ID used by PDO (0x1401:01) 1. Transmit PDO"
        " Parameter.COB-ID used by PDO (0x1800:01); name one as Object.Entry or by index")


# Defaults and limits as the values they read as, beside their text as written.
TYPED = [
    ("0x10 offset", (-10, "0xF6"), (-100, "-100"), (100, "0x64")),
    ("64-bit counter", (0x1234567890ABCDEF, "0x1234567890ABCDEF"), (None, None), (None, None)),
    ("1st gain", (1.5, "1.5"), (-10.0, "-10"), (10.0, "10")),
    ("2nd label", ("A; B", "A; B"), (None, None), (None, None)),
    ("8 raw bytes", (b"\x01\x02\xab", "01 02 AB"), (None, None), (None, None)),
    ("3 second timer", (3000, "3000"), (100, "100"), (60000, "60000")),
    # A $NODEID form stays unresolved until a node is known.
    ("1. Receive PDO parameter.COB-ID used by PDO", (None, "$NODEID+0x200"), (None, None),
     (None, None)),
]


@pytest.mark.parametrize("name, default, low, high", TYPED, ids=[row[0] for row in TYPED])
def test_defaults_and_limits_typed(name: str, default: Any, low: Any, high: Any) -> None:
    entry = od.load(DIGIT_EDS)[name]
    assert (entry.default, entry.default_text) == default
    assert (entry.low_limit, entry.low_limit_text) == low
    assert (entry.high_limit, entry.high_limit_text) == high
    # -10.0 == -10 in Python: the types are compared too.
    got = (entry.default, entry.low_limit, entry.high_limit)
    assert [type(v) for v in got] == [type(default[0]), type(low[0]), type(high[0])]


def test_a_dcf_resolves_its_node_id_and_types_its_values() -> None:
    text = pathlib.Path(DIGIT_EDS).read_text().replace(
        "DefaultValue=$NODEID+0x180\n", "DefaultValue=$NODEID+0x180\nParameterValue=$NODEID+0x280\n"
    ) + "\n[DeviceComissioning]\nNodeID=7\n"
    dictionary = od.parse(text, "node7.dcf")
    assert (dictionary.status, dictionary.node_id) == (od.OK, 7)
    cob_id = dictionary["1. Transmit PDO Parameter.COB-ID used by PDO"]
    assert (cob_id.default, cob_id.default_text) == (0x187, "$NODEID+0x180")
    assert (cob_id.value, cob_id.parameter_value) == (0x287, "$NODEID+0x280")
