"""The RXR service: what its process takes from other programs and what
it gives back (qvtkzm-bus(7), THE RXR SERVICE)."""

from __future__ import annotations

import struct

from .connection import Connection

RECORD = b"RXRPIDID\0"  # holds the process's pid; stored with its NUL

TIMESTAMP = 2000  # RSD_TIMESTMP_RECD
RSD_ID = 2001  # RSD_ID_RECD
SESSION_KEY = 2002  # RSD_SESSKEY_RECD
AUTHENTICATE = 2003  # RSD_AUTHENTICATE
ANSWER = 2004  # RSD_RSP_AUTH

# The value types and their fields, the NUL included.
FIELDS = {TIMESTAMP: ("time stamp", 14), RSD_ID: ("RSD identifier", 7), SESSION_KEY: ("session key", 7)}
MAX_FRAME = 65534  # an A command's bytes: a u16 count, and the bus's payload
CODE_LENGTH = 16

ESC = b"\x1b"
OPENING = ESC + b"~~A}"
CLOSING = ESC + b"~~}"


def as_bytes(value: str | bytes | bytearray | memoryview) -> bytes:
    """A text as the device gets it: bytes as they are, a str in UTF-8."""
    return value.encode("utf-8") if isinstance(value, str) else bytes(value)


def value_payload(msg_type: int, value: str | bytes) -> bytes:
    """A value in its field, NULs behind it.

    Only what cannot be put in the field is refused here (ValueError); what
    the value holds is for the process's door to judge, which refuses "}",
    "~", ESC, CR and NUL with its reason (Refused).
    """
    what, size = FIELDS[msg_type]
    data = as_bytes(value)
    if len(data) > size - 1:
        raise ValueError(f"{what} too long: {len(data)} bytes, at most {size - 1}")
    return data.ljust(size, b"\0")


def auth_payload(frame: bytes | bytearray | memoryview) -> bytes:
    data = bytes(frame)
    if not 1 <= len(data) <= MAX_FRAME:
        raise ValueError(f"an authentication frame has 1 to {MAX_FRAME} bytes, not {len(data)}")
    return struct.pack("<H", len(data)) + data


def build_frame(stamp: str | bytes, key: str | bytes, data: str | bytes) -> bytes:
    """The device's A command of a time stamp, a session key and data:
    ESC "~~A}~G0" stamp "}~G3" key "}~{" data "}" ESC "~~}", the stamp
    right-justified in 12 characters (13 whole), the key in 6.  The command
    has no escapes: ValueError for what it cannot carry."""
    stamp, key, data = as_bytes(stamp), as_bytes(key), as_bytes(data)
    for what, value, most in (("time stamp", stamp, 13), ("session key", key, 6)):
        if len(value) > most:
            raise ValueError(f"{what} too long: {len(value)} bytes, at most {most}")
        if any(c in value for c in b"}~\x1b\r\0"):
            raise ValueError(f'{what} holds "}}", "~", ESC, CR or NUL, which the device\'s commands cannot carry')
    if ESC in data:
        raise ValueError("the data hold ESC, which would end the command")
    frame = OPENING + b"~G0" + stamp.rjust(12) + b"}~G3" + key.rjust(6) + b"}~{" + data + b"}" + CLOSING
    if len(frame) > MAX_FRAME:
        raise ValueError(f"the command would have {len(frame)} bytes, at most {MAX_FRAME}")
    return frame


def deliver(conn: Connection, msg_type: int, value: str | bytes) -> None:
    conn.post(RECORD, msg_type, value_payload(msg_type, value))


def authenticate(conn: Connection, frame: bytes) -> str:
    answer = conn.post_for_answer(RECORD, AUTHENTICATE, auth_payload(frame), ANSWER)
    code = answer.data[:CODE_LENGTH].split(b"\0", 1)[0]
    return code.decode("latin-1")
