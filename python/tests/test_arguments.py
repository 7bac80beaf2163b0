"""Bad arguments raise TypeError or ValueError naming the range, and nothing is sent: the
scripted module shows no command between the configure and the next good call."""

from __future__ import annotations

from typing import Any, Callable

import pytest

import tarnix
from tarnix.od import EntryLookupError
from tarnix.sim import NODE_EDS
from scripted import ScriptedModule, without_barriers


def plain(net: tarnix.Network) -> tarnix.Node:
    return net.node(5)


def typed(net: tarnix.Network) -> tarnix.Node:
    return net.node(5, od=NODE_EDS)


def assign(target: Callable[[tarnix.Network], Any], key: Any, value: Any) -> Callable[..., None]:
    def run(net: tarnix.Network) -> None:
        target(net)[key] = value

    return run


def set_raw(node: Callable[[tarnix.Network], tarnix.Node], key: Any, value: Any) -> Callable[..., None]:
    def run(net: tarnix.Network) -> None:
        node(net).sdo[key].raw = value

    return run


def set_state(value: Any) -> Callable[..., None]:
    def run(net: tarnix.Network) -> None:
        plain(net).nmt.state = value

    return run


ROWS: list[tuple[str, Callable[[tarnix.Network], Any], type, str]] = [
    ("node 0", lambda n: n.add_node(0), ValueError, "node ID 0 is out of range 1 to 127"),
    ("node 128", lambda n: n.add_node(128), ValueError, "node ID 128 is out of range 1 to 127"),
    ("node as text", lambda n: n.add_node("5"), TypeError, "node ID must be an int, not str"),
    ("node as bool", lambda n: n.node(True), TypeError, "node ID must be an int, not bool"),
    ("index", lambda n: plain(n).sdo.upload(0x10000, 0), ValueError,
     "index 0x10000 is out of range 0x0000 to 0xFFFF"),
    ("negative index", lambda n: plain(n).sdo[-1], ValueError,
     "index -1 is out of range 0x0000 to 0xFFFF"),
    ("subindex", lambda n: plain(n).sdo[0x1018][256], ValueError,
     "subindex 0x100 is out of range 0x00 to 0xFF"),
    ("download of 44 bytes", lambda n: plain(n).sdo.download(0x1017, 0, bytes(44)), ValueError,
     "download data has 44 bytes, out of range 0 to 43"),
    ("download of text", lambda n: plain(n).sdo.download(0x1017, 0, "text"), TypeError,
     "download data must be bytes, not str"),
    ("an int without a dictionary", set_raw(plain, 0x1017, 1000), TypeError,
     "node 5 has no dictionary entry 0x1017:00, so the size of the int 1000 is unknown: write"
     " bytes to .data (e.g. (1000).to_bytes(2, 'little')) or add the node with od="),
    ("a value out of its type's range", set_raw(typed, "Producer heartbeat time", 70000),
     ValueError, "Producer heartbeat time (0x1017:00, UNSIGNED16): '70000' is out of range 0 to"
     " 65535 (0xFFFF)"),
    ("a value of another kind", set_raw(typed, "Producer heartbeat time", 1.5), TypeError,
     "Producer heartbeat time (0x1017:00, UNSIGNED16): a float is no value of a UNSIGNED16"),
    ("a name of no entry", lambda n: typed(n).sdo["Producer hartbeat time"], EntryLookupError,
     f"'Producer hartbeat time' names no entry of {NODE_EDS}; closest: 'Producer heartbeat"
     " time'"),
    ("a name without a dictionary", lambda n: plain(n).sdo["Producer heartbeat time"], KeyError,
     "\"node 5 has no dictionary to look 'Producer heartbeat time' up in\""),
    ("an NMT state", set_state("RUNNING"), ValueError,
     "NMT state 'RUNNING' is none of OPERATIONAL, STOPPED, PRE-OPERATIONAL, RESET, RESET"
     " COMMUNICATION"),
    ("an NMT command", lambda n: plain(n).nmt.send_command(3), ValueError,
     "NMT command 3 is none of 1, 2, 128, 129, 130"),
    ("a guard time", lambda n: plain(n).nmt.start_node_guarding(70, 3), ValueError,
     "guard time 70 s is out of range 0 to 65.535 s"),
    ("a life time factor", lambda n: plain(n).nmt.start_node_guarding(0.1, 256), ValueError,
     "life time factor 256 is out of range 0 to 255"),
    ("a channel", lambda n: plain(n).io.di[255], ValueError, "channel 255 is out of range 0 to 254"),
    ("digital outputs", assign(lambda n: plain(n).io.do, 0, 256), ValueError,
     "digital outputs 0x100 is out of range 0x00 to 0xFF"),
    ("an analogue output", assign(lambda n: plain(n).io.ao, 0, 40000), ValueError,
     "analogue output 40000 is out of range -32768 to 32767"),
    ("an input written", assign(lambda n: plain(n).io.di, 0, 1), TypeError,
     "di 0 is an input: it cannot be written"),
    ("a COB-ID", lambda n: plain(n).pdo.install(0x800, "transmit"), ValueError,
     "COB-ID 0x800 is out of range 0x000 to 0x7FF"),
    ("a PDO direction", lambda n: plain(n).pdo.install(0x185, "both"), ValueError,
     "PDO direction 'both' is none of 'receive', 'transmit'"),
    ("a mapping entry", lambda n: plain(n).pdo.install(0x185, "transmit", 16), ValueError,
     "mapping entry 16 is out of range 0 to 15"),
    ("a response flag", lambda n: plain(n).pdo.set_response(0x185, 1), TypeError,
     "forward must be a bool, not int"),
    ("an empty PDO", lambda n: n.pdo.write(0x205, b""), ValueError,
     "PDO data has 0 bytes, out of range 1 to 8"),
    ("a PDO of 9 bytes", lambda n: n.pdo.write(0x205, bytes(9)), ValueError,
     "PDO data has 9 bytes, out of range 1 to 8"),
    ("a SYNC period", lambda n: n.sync.start(-1), ValueError,
     "SYNC period -1 s is out of range 0 to 65.535 s"),
    ("a polling mode", lambda n: plain(n).polling.add(0x6000, 1, period=0.1, mode=16), ValueError,
     "mode 16 is out of range 0 to 15"),
    ("a COB-ID list", lambda n: n.polling.cob_ids(128), ValueError,
     "node ID 128 is out of range 0 to 127"),
    ("an emergency code", lambda n: plain(n).emcy.wait(0x10000), ValueError,
     "emergency code 0x10000 is out of range 0x0000 to 0xFFFF"),
    ("a negative wait", lambda n: plain(n).emcy.wait(timeout=-1), ValueError,
     "timeout -1 s is out of range: 0 s or more"),
    ("a wait as text", lambda n: next(n.events(timeout="1")), TypeError,
     "timeout must be a number of seconds or None, not str"),
    ("a bit-rate index", lambda n: tarnix.Network().connect(n.device, bitrate_index=8), ValueError,
     "bit-rate index 8 is out of range 0 to 7"),
    ("a second device", lambda n: tarnix.Network().connect("/dev/null", bitrate_index=5),
     ValueError,
     "the library drives one serial port per process, and {device} is connected: disconnect"
     " it before connecting /dev/null"),
]


@pytest.mark.parametrize("name, call, raised, text", ROWS, ids=[row[0] for row in ROWS])
def test_refused_before_anything_is_sent(
    name: str,
    call: Callable[[tarnix.Network], Any],
    raised: type,
    text: str,
    scripted: ScriptedModule,
    scripted_net: tarnix.Network,
) -> None:
    with pytest.raises(raised) as error:
        call(scripted_net)
    assert str(error.value) == text.replace("{device}", scripted.path)
    # Any command sent for the refused call would come before this one.
    scripted.answer("A05", ">")
    scripted_net.add_node(5)
    assert scripted.wait_for_commands(2) == ["C05", "A05"]


# A port the user names takes the bit-rate index from the call or from TARNIX_BITRATE: a
# default would set the bus's CAN bit rate behind the user's back.
BITRATES: list[tuple[str, dict[str, Any], Any, str]] = [
    ("no index", {}, None, "the bit-rate index must be given for {device}: bitrate_index=0 to"
     " 7 or TARNIX_BITRATE"),
    ("no index nor device", {"device": None}, None, "the bit-rate index must be given for the"
     " default device: bitrate_index=0 to 7 or TARNIX_BITRATE"),
    ("an index from the environment", {}, "3", "C03"),
    ("the argument before the environment", {"bitrate_index": 5}, "3", "C05"),
    ("an index of the environment out of range", {}, "8",
     "TARNIX_BITRATE=8: a bit-rate index is 0 to 7"),
    ("an index of the environment as a word", {}, "fast",
     "TARNIX_BITRATE=fast: a bit-rate index is 0 to 7"),
]


@pytest.mark.parametrize("name, arguments, variable, outcome", BITRATES,
                         ids=[row[0] for row in BITRATES])
def test_the_bitrate_index_of_a_named_device(
    name: str, arguments: dict[str, Any], variable: Any, outcome: str,
    scripted: ScriptedModule, monkeypatch: pytest.MonkeyPatch,
) -> None:
    if variable is None:
        monkeypatch.delenv("TARNIX_BITRATE", raising=False)
    else:
        monkeypatch.setenv("TARNIX_BITRATE", variable)
    monkeypatch.setenv("TARNIX_COM0", scripted.path)
    arguments = {"device": scripted.path, **arguments}
    scripted.answer("C03", ">")
    with tarnix.Network() as net:
        if outcome.startswith("C0"):
            net.connect(**arguments)
            assert without_barriers(scripted.commands) == [outcome]
        else:
            with pytest.raises(ValueError) as error:
                net.connect(**arguments)
            assert str(error.value) == outcome.replace("{device}", scripted.path)
            assert not net.connected
            assert scripted.wait_for_commands(1, timeout=0.2) == []
