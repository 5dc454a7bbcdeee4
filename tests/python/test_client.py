"""The qvtrxr module, a second reading of qvtkzm-bus(7), against a real
procedure and the simulator, beside kzmsend, the first."""

from __future__ import annotations

import json
import os
import socket
import subprocess
import threading
import time

import pytest

import qvtrxr
from conftest import BIN, SOURCE, sim_code

STAMP, KEY = "202612221200", "K3Y123"


def keys_delivered(p) -> None:
    qvtrxr.timestamp(STAMP, bus=p.bus)
    qvtrxr.session_key(KEY, bus=p.bus)


def wait_for(what, timeout: float = 10.0):
    """Until what() is true (a status the process reports), at most timeout."""
    deadline = time.monotonic() + timeout
    while not what():
        assert time.monotonic() < deadline, "the process never reported it"
        time.sleep(0.02)


def test_an_authentication_gives_the_code_that_kzmsend_gets(procedure):
    keys_delivered(procedure)
    frame = qvtrxr.build_frame(STAMP, KEY, b"a message of another program")
    code = qvtrxr.authenticate(frame, bus=procedure.bus)
    by_kzmsend = procedure.kzmsend("authenticate", "-", stdin=frame.hex().encode())
    assert by_kzmsend.returncode == 0, by_kzmsend.stderr
    assert code == by_kzmsend.stdout.decode().strip() == sim_code(frame)
    # One connection, many requests: each gets its own answer.
    with qvtrxr.Bus(procedure.bus) as bus:
        frames = [qvtrxr.build_frame(STAMP, KEY, f"text {i}") for i in range(3)]
        assert [bus.authenticate(f) for f in frames] == [sim_code(f) for f in frames]


REFUSED = [
    # (what is sent, the reason the door gives)
    (lambda b: b.timestamp("2026}12"), "it holds }, ~, ESC or CR"),
    (lambda b: b.session_key("K3\rY"), "it holds }, ~, ESC or CR"),
    (lambda b: b.rsd_id("R\x1bD"), "it holds }, ~, ESC or CR"),
    (lambda b: b.timestamp(b"20\x0026"), "text behind the NUL"),
    (lambda b: b.authenticate(b"\x1b~~Q}~{x}"), 'not an A command: it does not open with ESC "~~A}"'),
    (lambda b: b.authenticate(qvtrxr.build_frame(STAMP, KEY, "a") * 2),
     "more than one command: an ESC within the A command"),
]


def test_a_refused_value_says_why_and_changes_nothing(procedure):
    with qvtrxr.Bus(procedure.bus) as bus:
        for send, reason in REFUSED:
            with pytest.raises(qvtrxr.Refused) as refused:
                send(bus)
            assert refused.value.reason.startswith(reason)
            assert reason in str(refused.value)
        # What cannot be put in its field is not sent at all.
        for value in ("1" * 14, "é" * 7):
            with pytest.raises(ValueError):
                bus.timestamp(value)
        status = bus.status()
    assert status["time_stamp"] is False and status["session_key"] is False
    assert status["rsd_id"] == "RSD001"
    # A type the process does not take.
    with qvtrxr.Bus(procedure.bus) as bus:
        with pytest.raises(qvtrxr.Refused, match="takes no message of this type"):
            bus.post(2004, b"\0" * 17)


def test_a_second_request_is_busy_and_the_first_meets_its_time_limit(make_procedure):
    # The device takes the command and never answers: the process holds
    # the first request for the whole reply limit.
    p = make_procedure(rules=["A:silent"])
    keys_delivered(p)
    frame = qvtrxr.build_frame(STAMP, KEY, b"no answer comes")
    first = {}

    def ask():
        start = time.monotonic()
        try:
            qvtrxr.authenticate(frame, bus=p.bus, timeout=2)
        except qvtrxr.BusError as e:
            first["error"] = e
        first["took"] = time.monotonic() - start

    asking = threading.Thread(target=ask)
    asking.start()
    wait_for(lambda: qvtrxr.status(bus=p.bus)["requests_waiting"] == 1)
    # One request of each program at a time: the same program is told at once.
    with pytest.raises(qvtrxr.Busy) as busy:
        qvtrxr.authenticate(frame, bus=p.bus, timeout=5)
    assert busy.value.status == 11  # WAITING
    assert "busy" in str(busy.value)
    asking.join()
    assert isinstance(first.get("error"), qvtrxr.TimeLimit), first
    assert isinstance(first["error"], TimeoutError)
    assert first["took"] >= 2


def test_a_busy_request_asks_again_as_it_is_told_and_gets_its_code(make_procedure):
    # The device takes a while: the first request holds this program's one
    # room, and the second is told to wait, with a hint, until it is done.
    p = make_procedure(rules=["A:delay=600"])
    keys_delivered(p)
    first_frame = qvtrxr.build_frame(STAMP, KEY, b"the first")
    second_frame = qvtrxr.build_frame(STAMP, KEY, b"the second")
    first = {}
    asking = threading.Thread(target=lambda: first.update(code=qvtrxr.authenticate(first_frame, bus=p.bus, timeout=10)))
    asking.start()
    wait_for(lambda: qvtrxr.status(bus=p.bus)["requests_waiting"] == 1)
    with qvtrxr.Bus(p.bus, timeout=0.2) as bus:
        with pytest.raises(qvtrxr.Busy) as busy:
            bus.authenticate(second_frame)
    assert "retry_us=" in busy.value.reason, busy.value.reason
    assert qvtrxr.authenticate(second_frame, bus=p.bus, timeout=10) == sim_code(second_frame)
    asking.join()
    assert first["code"] == sim_code(first_frame)


def test_on_a_full_bus_a_connection_waits_its_turn(make_procedure):
    p = make_procedure()
    peers = []
    for _ in range(64):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.connect(p.bus)
        s.recv(64)  # HELLO: a peer of the 64
        peers.append(s)
    try:
        with pytest.raises(qvtrxr.Busy, match="has not taken the connection"):
            qvtrxr.rsd_id("RSD007", bus=p.bus, timeout=0.3)
        peers.pop().close()
        qvtrxr.rsd_id("RSD008", bus=p.bus, timeout=10)
        peers.pop().close()
        wait_for(lambda: qvtrxr.status(bus=p.bus)["rsd_id"] == "RSD008")
    finally:
        for s in peers:
            s.close()


def test_a_late_answer_is_dropped_and_the_next_request_gets_its_own(make_procedure):
    p = make_procedure(rules=["A:delay=2500"])
    keys_delivered(p)
    late, own = (qvtrxr.build_frame(STAMP, KEY, text) for text in ("the late one", "the next one"))
    with qvtrxr.Bus(p.bus, timeout=1) as bus:
        # Queued (the verdict came), and not answered in time.
        with pytest.raises(qvtrxr.TimeLimit, match="time limit: no answer within"):
            bus.authenticate(late)
        # Once the process has answered (the late answer is on this
        # connection by then), the next request goes out.
        wait_for(lambda: qvtrxr.status(bus=p.bus)["requests_waiting"] == 0)
        p.rule("clear")
        bus.timeout = 10
        assert bus.authenticate(own) == sim_code(own) != sim_code(late)


def flattened(obj, prefix=""):
    """The keys of a JSON object, a dot between the levels; a key whose
    value is null is not in the report."""
    if obj is None:
        return set()
    if not isinstance(obj, dict):
        return {prefix[:-1]}
    keys = set()
    for k, v in obj.items():
        keys |= flattened(v, f"{prefix}{k}.")
    return keys


def test_the_status_is_kzmsends_json_under_the_reports_own_names(make_procedure):
    odd = b'\xff"\\\x1b\x07\x9b'
    p = make_procedure(sim_options=["--rsdid", os.fsdecode(odd)])
    assert p.call("RSDSignon|pw") == "20"  # a failure to report
    status = qvtrxr.status(bus=p.bus)
    shown = p.kzmsend("status", "--json")
    assert shown.returncode == 0, shown.stderr
    by_kzmsend = json.loads(shown.stdout)
    # The clock moves, and the connection before may still be counted.
    for s in (status, by_kzmsend):
        s.pop("now_ms")
        assert s.pop("peers") >= 1
    assert status == by_kzmsend
    assert status["rsd_id"].encode("latin-1") == odd
    assert status["last_failure"]["function"] == "RSDSignon"
    assert status["last_failure"]["code"] == 20 and status["last_failure"]["reason"]
    # One set of names: the report's keys are the JSON's, a dot between
    # the levels ("activity" is "idle" there, without keys of its own).
    with qvtrxr.Bus(p.bus) as bus:
        report = bus.report()
    assert set(report) == flattened(by_kzmsend) - {"activity"} | {"now_ms", "peers"}


def test_no_process_where_kzmsend_finds_none(make_procedure, short_tmp, monkeypatch):
    gone = make_procedure()
    gone.kill()  # its socket stays, and nobody listens there
    open_dir = short_tmp / "open"
    open_dir.mkdir()
    open_dir.chmod(0o777)
    places = [
        (str(short_tmp / "none" / "bus"), "its directory"),
        (gone.bus, "a stale socket, whose kernel has ended"),
        (str(open_dir / "bus"), "can be written by group or others (mode 0777)"),
        (str(short_tmp / "plain"), "it is not a socket"),
    ]
    (short_tmp / "plain").write_text("")
    for path, why in places:
        with pytest.raises(qvtrxr.NoProcess) as none:
            qvtrxr.authenticate(qvtrxr.build_frame(STAMP, KEY, "x"), bus=path, timeout=2)
        assert isinstance(none.value, qvtrxr.NoBus)
        assert path in str(none.value) and why in str(none.value)
        kzmsend = subprocess.run([str(BIN / "kzmsend"), "--bus", path, "--timeout", "2", "status"],
                                 capture_output=True)
        assert kzmsend.returncode == 3 and why in kzmsend.stderr.decode(), kzmsend.stderr
    monkeypatch.setenv("QVTKZM_BUS", "off")
    with pytest.raises(qvtrxr.NoBus, match="switched off"):
        qvtrxr.status()


def test_the_readmes_waiting_procedure_signs_on_once_the_keys_arrive(make_procedure):
    p = make_procedure(proc=SOURCE / "examples" / "wait.rexx")
    assert p.line() == "waiting for the time stamp and the session key"
    keys_delivered(p)
    answer = p.line()
    assert len(answer) == 38 and answer.startswith("RSD001"), answer
    assert p.rexx.wait(10) == 0
