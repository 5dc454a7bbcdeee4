"""What the qvtrxr module makes of frames that the kernel may send and a
running procedure does not send on demand: a kernel without the record,
a STATUS after the verdict that ends the wait for an answer, fields
behind a STATUS's reason, and answers that are not this request's.  A
small scripted kernel on a real socket plays them."""

from __future__ import annotations

import socket
import struct
import threading

import pytest

import qvtrxr

RXR_PID = 7
HEADER = struct.Struct("<12sIIIBBIII")


def status(request: int, op: int, code: int, reason: bytes = b"", extra: bytes = b"") -> bytes:
    return struct.pack("<BIBBB", 0x83, request, op, code, len(reason)) + reason + extra


def message(request: int, sender: int, msg_type: int, payload: bytes) -> bytes:
    return (struct.pack("<BI", 0x84, request) +
            HEADER.pack(b"KZMMSG", 0, sender, 9, 0, 0, msg_type, 0, len(payload)) + payload)


class ScriptedKernel:
    """Listens at directory/bus, greets one client, answers LOOKUP from its
    record (or NOT_FOUND), and a POST with what answer(id) gives."""

    def __init__(self, directory, answer, record: bool = True) -> None:
        self.path = str(directory / "bus")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.listener.bind(self.path)
        self.listener.listen(1)
        self.answer, self.record = answer, record
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self) -> None:
        conn, _ = self.listener.accept()
        with conn:
            conn.send(struct.pack("<BBII", 0x81, 2, 9, 65536))
            while frame := conn.recv(70000):
                op, request = frame[0], struct.unpack_from("<I", frame, 1)[0]
                if op == 0x01 and self.record:
                    conn.send(struct.pack("<BIH", 0x82, request, 4) + struct.pack("<I", RXR_PID))
                elif op == 0x01:
                    conn.send(status(request, op, 1))
                elif op == 0x03:
                    for out in self.answer(request):
                        conn.send(out)

    def close(self) -> None:
        self.listener.close()


FRAME = qvtrxr.build_frame("202612221200", "K3Y123", "x")
CODE = b"0123456789ABCDEF\0"


def ask(directory, answer, record=True, timeout=2):
    kernel = ScriptedKernel(directory, answer, record)
    try:
        return qvtrxr.authenticate(FRAME, bus=kernel.path, timeout=timeout)
    finally:
        kernel.close()


def test_a_kernel_without_the_record_has_no_process(short_tmp):
    with pytest.raises(qvtrxr.NoProcess, match='no record "RXRPIDID"') as none:
        ask(short_tmp, lambda r: [status(r, 3, 1)], record=False)
    assert not isinstance(none.value, qvtrxr.NoBus)


@pytest.mark.parametrize("code, reason", [(13, b"the device answered status 013"), (200, b"")])
def test_a_status_after_the_verdict_ends_the_wait_with_its_reason(short_tmp, code, reason):
    with pytest.raises(qvtrxr.NoAnswer) as ended:
        ask(short_tmp, lambda r: [status(r, 3, 0), status(r, 3, code, reason)], timeout=10)
    assert ended.value.status == code
    assert ended.value.reason == reason.decode()
    assert (reason.decode() or "status 200") in str(ended.value)


def test_fields_behind_a_statuss_reason_are_left_alone(short_tmp):
    with pytest.raises(qvtrxr.Busy, match="try again|busy") as busy:
        ask(short_tmp, lambda r: [status(r, 3, 11, b"as many wait as it takes", extra=b"\x03\x00\x10\x27")])
    assert busy.value.reason == "as many wait as it takes"


def test_only_this_requests_answer_from_the_process_is_taken(short_tmp):
    def answers(r):
        return [status(r, 3, 0),
                message(r + 1, RXR_PID, 2004, b"FFFFFFFFFFFFFFFF\0"),  # another request's
                message(r, RXR_PID + 1, 2004, b"EEEEEEEEEEEEEEEE\0"),  # another process's
                message(r, RXR_PID, 2005, b"DDDDDDDDDDDDDDDD\0"),  # another type
                message(r, RXR_PID, 2004, CODE)]

    assert ask(short_tmp, answers) == CODE[:16].decode()


def test_a_kernel_of_another_version_is_refused(short_tmp):
    path = str(short_tmp / "bus")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    listener.bind(path)
    listener.listen(1)

    def greet():
        conn, _ = listener.accept()
        conn.send(struct.pack("<BBII", 0x81, 3, 9, 65536))
        conn.recv(70000)
        conn.close()

    threading.Thread(target=greet, daemon=True).start()
    with pytest.raises(qvtrxr.ProtocolError, match="version 3"):
        qvtrxr.status(bus=path, timeout=2)
    listener.close()
