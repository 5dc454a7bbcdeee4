"""The bus's frames: encoded and decoded, no I/O (qvtkzm-bus(7), FRAMES).

One datagram is one frame: an operation byte, then its fields, numbers
little-endian.  Decoding trusts nothing: a frame that is not what its
operation says raises ProtocolError.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

from .errors import ProtocolError

VERSION = 2

LOOKUP = 0x01
SEND = 0x02
POST = 0x03
NOTIFY = 0x04
QUERY = 0x05
HELLO = 0x81
FOUND = 0x82
STATUS = 0x83
MESSAGE = 0x84
REPORT = 0x85

HEADER_SIZE = 38
MAX_PAYLOAD = 64 * 1024
MAX_NAME = 255
# A POST at its largest.
MAX_FRAME = 1 + 4 + 2 + MAX_NAME + HEADER_SIZE + MAX_PAYLOAD

# The statuses of a STATUS frame, by number: (name, what it means).
STATUSES = {
    0: ("OK", "queued"),
    1: ("NOT_FOUND", "no such record"),
    2: ("NO_SUCH_PROCESS", "no such process"),
    3: ("MALFORMED", "malformed frame"),
    4: ("BAD_LENGTH", "payload length disagrees with the frame"),
    5: ("TOO_LARGE", "frame too large"),
    6: ("UNKNOWN_OP", "unknown operation"),
    7: ("QUEUE_FULL", "the receiver's queue is full"),
    8: ("NO_MEMORY", "the kernel has no memory for the message"),
    9: ("FORBIDDEN", "a peer of another user"),
    10: ("BUSY", "the kernel serves as many peers as it will"),
    11: ("WAITING", "busy: as many of these wait as the kernel holds"),
    12: ("NOT_TAKEN", "the receiver takes no message of this type from other programs"),
    13: ("REJECTED", "the receiver refuses the message"),
    14: ("IDLE", "the connection was idle too long"),
}
OK, NOT_FOUND, NO_SUCH_PROCESS = 0, 1, 2
QUEUE_FULL, NO_MEMORY, FORBIDDEN, BUSY, WAITING, NOT_TAKEN, REJECTED, IDLE = range(7, 15)

# The 38-byte message header: eye catcher, next, sender, receiver,
# priority, request-ack, type, handle, length.
_HEADER = struct.Struct("<12sIIIBBIII")
assert _HEADER.size == HEADER_SIZE


def status_text(status: int) -> str:
    """The status in words; "status N" for one this client does not know."""
    known = STATUSES.get(status)
    return known[1] if known else f"status {status}"


@dataclass
class Frame:
    """A frame from the kernel; the fields its operation carries are set."""

    op: int
    id: int = 0
    version: int = 0  # HELLO
    pid: int = 0  # HELLO: this client's
    largest: int = 0  # HELLO: the largest payload
    answered: int = 0  # STATUS: the operation answered, 0 for the connection
    status: int = 0  # STATUS
    reason: bytes = b""  # STATUS
    data: bytes = b""  # FOUND, REPORT; MESSAGE: the payload
    type: int = 0  # MESSAGE
    sender: int = 0  # MESSAGE
    extra: bytes = field(default=b"", repr=False)  # STATUS: fields behind the reason


def _header(msg_type: int, length: int, priority: int = 0) -> bytes:
    return _HEADER.pack(b"", 0, 0, 0, priority, 0, msg_type, 0, length)


def lookup(request: int, name: bytes) -> bytes:
    if not 1 <= len(name) <= MAX_NAME:
        raise ValueError(f"a record name has 1 to {MAX_NAME} bytes, not {len(name)}")
    return struct.pack("<BIH", LOOKUP, request, len(name)) + name


def post(request: int, name: bytes, msg_type: int, payload: bytes, quiet: bool = False) -> bytes:
    if not 1 <= len(name) <= MAX_NAME:
        raise ValueError(f"a record name has 1 to {MAX_NAME} bytes, not {len(name)}")
    if len(payload) > MAX_PAYLOAD:
        raise ValueError(f"a payload has at most {MAX_PAYLOAD} bytes, not {len(payload)}")
    op = NOTIFY if quiet else POST
    return (struct.pack("<BIH", op, request, len(name)) + name +
            _header(msg_type, len(payload)) + payload)


def query(request: int) -> bytes:
    return struct.pack("<BI", QUERY, request)


def _counted(data: bytes, op: int) -> Frame:
    if len(data) < 7:
        raise ProtocolError(f"frame 0x{op:02x} too short: {len(data)} bytes")
    request, n = struct.unpack_from("<IH", data, 1)
    if len(data) != 7 + n:
        raise ProtocolError(f"frame 0x{op:02x} of {len(data)} bytes counts {n}")
    return Frame(op, request, data=data[7:])


def decode(data: bytes) -> Frame:
    """One frame from the kernel."""
    if not data:
        raise ProtocolError("an empty frame")
    op = data[0]
    if op == HELLO:
        if len(data) != 10:
            raise ProtocolError(f"HELLO of {len(data)} bytes")
        version, pid, largest = struct.unpack_from("<BII", data, 1)
        return Frame(op, version=version, pid=pid, largest=largest)
    if op in (FOUND, REPORT):
        return _counted(data, op)
    if op == STATUS:
        if len(data) < 8 or len(data) < 8 + data[7]:
            raise ProtocolError(f"STATUS of {len(data)} bytes")
        request, answered, status, n = struct.unpack_from("<IBBB", data, 1)
        return Frame(op, request, answered=answered, status=status,
                     reason=data[8:8 + n], extra=data[8 + n:])
    if op == MESSAGE:
        if len(data) < 5 + HEADER_SIZE:
            raise ProtocolError(f"MESSAGE of {len(data)} bytes")
        (request,) = struct.unpack_from("<I", data, 1)
        _, _, sender, _, _, _, msg_type, _, length = _HEADER.unpack_from(data, 5)
        payload = data[5 + HEADER_SIZE:]
        if length != len(payload):
            raise ProtocolError(f"MESSAGE says {length} payload bytes and carries {len(payload)}")
        return Frame(op, request, data=payload, type=msg_type, sender=sender)
    raise ProtocolError(f"the kernel sent operation 0x{op:02x}")
