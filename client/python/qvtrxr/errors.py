"""What can go wrong on the bus, as exceptions.

Every exception of the module is a BusError.  Those a caller usually acts
on have classes of their own: the process is busy (try again later), it
refused the request (the reason says why), there is no process to ask, no
answer came in time, or the process said that none will come.
"""

from __future__ import annotations


class BusError(Exception):
    """A request failed.

    ``status`` is the kernel's status number when it answered one (see
    qvtkzm-bus(7)), else None; ``reason`` the receiver's own words, which
    may be empty.
    """

    def __init__(self, message: str, status: int | None = None, reason: str = "") -> None:
        super().__init__(message)
        self.status = status
        self.reason = reason


class NoProcess(BusError):
    """No RXR process to ask: no record "RXRPIDID", or no such process."""


class NoBus(NoProcess):
    """Nothing to talk to at the bus's path: no socket, a stale one, the bus
    switched off, no default place, or a place or a server that is neither
    this user's nor open to a group of this user's (the message says which,
    and what chose the path)."""


class Busy(BusError):
    """The process or the kernel takes no more now; try again later."""


class Refused(BusError):
    """The process refused the message at its door; ``reason`` says why."""


class TimeLimit(BusError, TimeoutError):
    """No verdict or answer within the time limit."""


class NoAnswer(BusError):
    """The process took the request, and says it will get no answer (the
    device refused it, the line is down ...); ``reason`` says why."""


class ConnectionLost(BusError):
    """The kernel closed the connection, or it broke."""


class ProtocolError(BusError):
    """The kernel sent something this client cannot read."""
