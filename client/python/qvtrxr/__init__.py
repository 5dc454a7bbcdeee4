"""A client of the RXR process of a QVTRXR REXX procedure, over the local
bus of its message kernel, in Python alone.

    import qvtrxr
    qvtrxr.timestamp("202612221200")
    qvtrxr.session_key("K3Y123")
    frame = qvtrxr.build_frame("202612221200", "K3Y123", b"my text")
    code = qvtrxr.authenticate(frame)       # 16 characters
    qvtrxr.status()["last_failure"]         # as kzmsend status --json

Each call connects, does its one request and closes; a Bus does many on
one connection.  ``bus`` names the socket as kzmsend's --bus does: a path,
or a service's name ("main" is /run/qvtrxr/main/bus, the bus of
qvtrxr@main); None: QVTKZM_BUS (a path or a name), else
$XDG_RUNTIME_DIR/qvtkzm/bus, else /run/user/<uid>/qvtkzm/bus when that
directory is the user's, else ~/.qvtkzm/bus-<host>.  Nothing is sent
before the socket's directory, the socket and the process listening on it
are known to be this user's, or those of another user who opened the bus
to a group of this user's (QVTKZM_BUS_GROUP).  ``timeout`` is the time
limit of the whole call, in seconds.

The protocol is qvtkzm-bus(7); this module is written from it alone.
"""

from __future__ import annotations

import time

from . import report, service
from .connection import Connection
from .errors import (BusError, Busy, ConnectionLost, NoAnswer, NoBus, NoProcess, ProtocolError,
                     Refused, TimeLimit)
from .place import bus_path as _bus_path
from .service import build_frame

__all__ = [
    "Bus", "BusError", "Busy", "ConnectionLost", "NoAnswer", "NoBus", "NoProcess", "ProtocolError",
    "Refused", "TimeLimit", "authenticate", "build_frame", "bus_path", "rsd_id", "session_key",
    "status", "timestamp",
]

DEFAULT_TIMEOUT = 15.0


def bus_path(bus: str | None = None) -> str:
    """The socket a call would connect to; NoBus when there is none (the
    bus switched off, or no default for a user without a home)."""
    return _bus_path(bus)[0]


class Bus:
    """One connection to the bus, for several requests.

    Every request gets its own time limit, ``timeout`` seconds; an answer
    that comes after its request's limit passed is dropped, never taken
    for a later request's.
    """

    def __init__(self, bus: str | None = None, timeout: float = DEFAULT_TIMEOUT) -> None:
        self._conn = Connection(bus, timeout)

    @property
    def path(self) -> str:
        return self._conn.path

    @property
    def timeout(self) -> float:
        return self._conn.timeout

    @timeout.setter
    def timeout(self, seconds: float) -> None:
        self._conn.timeout = seconds

    def close(self) -> None:
        self._conn.close()

    def __enter__(self) -> Bus:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def timestamp(self, value: str | bytes) -> None:
        """Delivers the time stamp (at most 13 characters); returns once the
        process has queued it."""
        service.deliver(self._conn, service.TIMESTAMP, value)

    def session_key(self, value: str | bytes) -> None:
        """Delivers the session key (at most 6 characters)."""
        service.deliver(self._conn, service.SESSION_KEY, value)

    def rsd_id(self, value: str | bytes) -> None:
        """Delivers an RSD identifier (at most 6 characters)."""
        service.deliver(self._conn, service.RSD_ID, value)

    def post(self, msg_type: int, payload: bytes) -> None:
        """Delivers any message to the process (as kzmsend send does), and
        returns once its door has queued it."""
        self._conn.post(service.RECORD, msg_type, bytes(payload))

    def authenticate(self, frame: bytes) -> str:
        """Has the device compute the code of one A command (build_frame
        makes one), and returns its 16 characters."""
        return service.authenticate(self._conn, frame)

    def report(self) -> dict[str, str]:
        """The kernel's report as it stands: each key's value, its bytes as
        the characters of the same values."""
        return report.parse(self._conn.query())

    def status(self) -> dict[str, object]:
        """What the process is doing: the object of kzmsend status --json."""
        return report.as_json(self.report())


def _one(bus: str | None, timeout: float, call):  # type: ignore[no-untyped-def]
    deadline = time.monotonic() + timeout
    with Bus(bus, timeout) as b:
        # The rest of the call's time limit, at least a last look.
        b.timeout = max(deadline - time.monotonic(), 0.001)
        return call(b)


def timestamp(value: str | bytes, bus: str | None = None, timeout: float = DEFAULT_TIMEOUT) -> None:
    """Delivers the time stamp to the process; see Bus.timestamp."""
    _one(bus, timeout, lambda b: b.timestamp(value))


def session_key(value: str | bytes, bus: str | None = None, timeout: float = DEFAULT_TIMEOUT) -> None:
    """Delivers the session key to the process; see Bus.session_key."""
    _one(bus, timeout, lambda b: b.session_key(value))


def rsd_id(value: str | bytes, bus: str | None = None, timeout: float = DEFAULT_TIMEOUT) -> None:
    """Delivers an RSD identifier to the process; see Bus.rsd_id."""
    _one(bus, timeout, lambda b: b.rsd_id(value))


def authenticate(frame: bytes, bus: str | None = None, timeout: float = DEFAULT_TIMEOUT) -> str:
    """The device's code of one A command; see Bus.authenticate."""
    return _one(bus, timeout, lambda b: b.authenticate(frame))


def status(bus: str | None = None, timeout: float = DEFAULT_TIMEOUT) -> dict[str, object]:
    """What the process is doing; see Bus.status."""
    return _one(bus, timeout, lambda b: b.status())
