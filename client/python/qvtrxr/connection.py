"""One connection to a kernel's bus (qvtkzm-bus(7)).

Requests carry ids of this connection's own; an answer is matched to its
request by the id, and the answer to a request given up (its time limit
passed) is dropped when it comes, never taken for a later one's.
"""

from __future__ import annotations

import os
import select
import socket
import struct
import time

from . import frames
from .errors import (BusError, Busy, ConnectionLost, NoAnswer, NoProcess, ProtocolError,
                     Refused, TimeLimit)
from .frames import Frame
from .place import bus_path, check_place, check_server, no_bus

# Requests given up on whose answers are still dropped: answers come late
# by one device exchange or a few, not by thousands of requests.
_FORGOTTEN_MAX = 1024


def _words(reason: bytes) -> str:
    return reason.decode("utf-8", "backslashreplace")


def refusal(what: str, status: int, reason: str) -> BusError:
    """The exception for a request that the kernel answered with status."""
    text = f"{what}: {frames.status_text(status)}" + (f" ({reason})" if reason else "")
    if status in (frames.WAITING, frames.BUSY, frames.QUEUE_FULL):
        return Busy(text, status, reason)
    if status in (frames.NOT_TAKEN, frames.REJECTED, frames.FORBIDDEN):
        return Refused(text, status, reason)
    if status in (frames.NOT_FOUND, frames.NO_SUCH_PROCESS):
        return NoProcess(text, status, reason)
    if status == frames.IDLE:
        return ConnectionLost(text, status, reason)
    return BusError(text, status, reason)


class Connection:
    """A connection to the bus at ``bus`` (None: the default path).

    ``timeout`` is the time limit, in seconds, of connecting and of each
    request after.  Connecting checks the server first (place.py): NoBus
    when it is not this user's, or when nothing listens there.
    """

    def __init__(self, bus: str | None = None, timeout: float = 15.0) -> None:
        self.path, self._origin = bus_path(bus)
        self.timeout = timeout
        self.pid: int | None = None  # the kernel's for this client, from HELLO
        self._next_id = 1
        self._forgotten: set[int] = set()
        self._messages: list[Frame] = []  # MESSAGE frames not yet taken
        self._answers: dict[int, list[Frame]] = {}  # FOUND, REPORT, STATUS by request id
        self._sock: socket.socket | None = self._connect(time.monotonic() + timeout)

    def __enter__(self) -> Connection:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        if self._sock is None:
            return
        # A connection closed with frames unread is reset, and the kernel
        # could lose what was sent last: what has come is read first.
        try:
            while self._sock.recv(frames.MAX_FRAME + 1):
                pass
        except OSError:
            pass
        self._sock.close()
        self._sock = None

    # -- the socket --------------------------------------------------------------------

    def _connect(self, deadline: float) -> socket.socket:
        path, origin = self.path, self._origin
        if len(os.fsencode(path)) >= 108:
            raise no_bus(path, origin, "the path is too long for a socket")
        check_place(path, origin)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET | socket.SOCK_CLOEXEC)
        try:
            # A Unix socket's connect sleeps while the kernel's queue of
            # connections is full, as long as the send time limit allows,
            # and then answers EAGAIN: busy.
            left = max(deadline - time.monotonic(), 0.001)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO,
                            struct.pack("ll", int(left), int(left % 1 * 1e6)))
            while True:
                try:
                    sock.connect(path)
                    break
                except InterruptedError:
                    continue
                except FileNotFoundError:
                    raise no_bus(path, origin, "nothing is listening there: there is no socket") from None
                except ConnectionRefusedError:
                    raise no_bus(path, origin, "nothing is listening there: a stale socket, "
                                               "whose kernel has ended") from None
                except BlockingIOError:
                    raise Busy(f"bus {path}: busy: the kernel's queue of connections stayed full "
                               f"for {self.timeout:g} s", frames.BUSY) from None
                except OSError as e:
                    raise no_bus(path, origin, f"cannot connect: {e.strerror}") from None
            check_server(sock, path, origin)
            sock.setblocking(False)
        except BaseException:
            sock.close()
            raise
        return sock

    def _error(self, cls: type[BusError], text: str, status: int | None = None,
               reason: str = "") -> BusError:
        return cls(f"bus {self.path}: {text}", status, reason)

    def _refused(self, what: str, status: int, reason: str) -> BusError:
        e = refusal(what, status, reason)
        return self._error(type(e), str(e), status, reason)

    def _lost(self, why: str) -> BusError:
        if self._sock is not None:
            self._sock.close()
            self._sock = None
        return self._error(ConnectionLost, why)

    def _wait(self, events: int, deadline: float) -> bool:
        """Until the socket is ready for events, or the deadline; False then."""
        poller = select.poll()
        poller.register(self._sock, events)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            # Rounded up, so that a wait of less than a millisecond still waits.
            if poller.poll(int(left * 1000) + 1):
                return True

    def _write(self, frame: bytes, deadline: float) -> None:
        while True:
            if self._sock is None:
                raise self._error(ConnectionLost, "the connection is closed")
            try:
                self._sock.send(frame)
                return
            except InterruptedError:
                continue
            except BlockingIOError:
                # The kernel has not read what was sent before: wait for room.
                if not self._wait(select.POLLOUT, deadline):
                    raise self._error(TimeLimit, "the kernel takes nothing (its process is busy, "
                                                 "or does not run)") from None
            except (BrokenPipeError, ConnectionResetError):
                # The kernel closed the connection, and may have said why
                # before it did (busy): that is the answer.
                self._drain()
                raise self._lost("the kernel closed the connection") from None

    def _drain(self) -> None:
        """Takes what the kernel sent before it closed; its STATUS for the connection raises."""
        while self._sock is not None:
            try:
                data = self._sock.recv(frames.MAX_FRAME + 1)
            except OSError:
                return
            if not data:
                return
            self._take(frames.decode(data))

    def _take(self, f: Frame) -> None:
        if f.op == frames.HELLO:
            if f.version != frames.VERSION:
                raise self._error(ProtocolError, f"the kernel speaks bus version {f.version}")
            self.pid = f.pid
        elif f.op == frames.STATUS and f.answered == 0:
            self._sock.close()
            self._sock = None
            raise self._refused("the kernel closed the connection", f.status, _words(f.reason))
        elif f.id != 0 and f.id in self._forgotten:
            pass  # the answer to a request given up on
        elif f.op == frames.MESSAGE:
            self._messages.append(f)
        else:
            self._answers.setdefault(f.id, []).append(f)

    def _read(self, deadline: float) -> bool:
        """Reads one frame, waiting until deadline; False when none came."""
        reset = False
        while True:
            if self._sock is None:
                raise self._error(ConnectionLost, "the connection is closed")
            if not self._wait(select.POLLIN, deadline):
                return False
            try:
                data, _, flags, _ = self._sock.recvmsg(frames.MAX_FRAME + 1)
            except (BlockingIOError, InterruptedError):
                continue
            except ConnectionResetError:
                # A reset is reported ahead of what was queued before it
                # (the kernel's last answer); the next read returns that.
                if not reset:
                    reset = True
                    continue
                raise self._lost("connection lost: reset") from None
            except OSError as e:
                raise self._lost(f"connection lost: {e.strerror}") from None
            if not data:
                raise self._lost("the kernel closed the connection")
            if flags & socket.MSG_TRUNC:
                raise self._error(ProtocolError, "the kernel sent a frame larger than the bus carries")
            try:
                self._take(frames.decode(data))
            except ProtocolError as e:
                raise self._error(ProtocolError, f"unreadable frame from the kernel: {e}") from None
            return True

    # -- requests ----------------------------------------------------------------------

    def _new_id(self) -> int:
        request = self._next_id
        self._next_id = self._next_id % 0xFFFFFFFF + 1  # 0 stays "no request"
        return request

    def _answer(self, request: int, deadline: float) -> Frame:
        """The next answer to request: FOUND, REPORT or a STATUS."""
        while not self._answers.get(request):
            if not self._read(deadline):
                raise self._error(TimeLimit, f"no answer from the kernel within {self.timeout:g} s "
                                             "(its process is busy, or does not run)")
        return self._answers[request].pop(0)

    def forget(self, request: int) -> None:
        """The request is no longer waited for: its answer, when it comes, is dropped."""
        if len(self._forgotten) >= _FORGOTTEN_MAX:
            self._forgotten.remove(min(self._forgotten))
        self._forgotten.add(request)
        self._messages = [m for m in self._messages if m.id != request]
        self._answers.pop(request, None)

    def lookup(self, name: bytes) -> bytes | None:
        """The named record's data; None when there is none."""
        deadline = time.monotonic() + self.timeout
        request = self._new_id()
        self._write(frames.lookup(request, name), deadline)
        answer = self._answer(request, deadline)
        if answer.op == frames.FOUND:
            return answer.data
        if answer.op == frames.STATUS and answer.status == frames.NOT_FOUND:
            return None
        raise self._unexpected("the lookup", answer)

    def query(self) -> str:
        """The kernel's REPORT: lines "key=value", ASCII (the values are escaped)."""
        deadline = time.monotonic() + self.timeout
        request = self._new_id()
        self._write(frames.query(request), deadline)
        answer = self._answer(request, deadline)
        if answer.op != frames.REPORT:
            raise self._unexpected("the query", answer)
        return answer.data.decode("ascii", "backslashreplace")

    def post(self, name: bytes, msg_type: int, payload: bytes) -> None:
        """Delivers a message to the process the record names, and waits for
        its door's verdict: raises unless it was queued."""
        deadline = time.monotonic() + self.timeout
        request = self._new_id()
        self._write(frames.post(request, name, msg_type, payload), deadline)
        self._verdict(name, msg_type, self._answer(request, deadline), True)

    def post_for_answer(self, name: bytes, msg_type: int, payload: bytes, answer_type: int) -> Frame:
        """Posts a request that a message answers, and waits for it: from the
        process the record names, of answer_type, under the request's id.
        TimeLimit when none came in time; NoAnswer when the process says
        that none will come."""
        deadline = time.monotonic() + self.timeout
        lookup, request = self._new_id(), self._new_id()
        try:
            # Both in one go, and both answers read before either counts, so
            # that none is left behind for a later request.
            self._write(frames.lookup(lookup, name), deadline)
            self._write(frames.post(request, name, msg_type, payload), deadline)
            found = self._answer(lookup, deadline)
            verdict = self._answer(request, deadline)
            self._verdict(name, msg_type, verdict, found.op == frames.FOUND and len(found.data) == 4)
            (receiver,) = struct.unpack("<I", found.data)
            while True:
                for m in self._messages:
                    if m.id == request and m.sender == receiver and m.type == answer_type:
                        self._messages.remove(m)
                        return m
                if self._answers.get(request):
                    # After the verdict, a STATUS says the request's end.
                    later = self._answers[request].pop(0)
                    reason = _words(later.reason)
                    raise self._error(NoAnswer, "the request will get no answer: " +
                                      (reason or frames.status_text(later.status)), later.status, reason)
                if not self._read(deadline):
                    raise self._error(TimeLimit, f"time limit: no answer within {self.timeout:g} s "
                                                 "(the device did not accept the request, or the "
                                                 "process did not run)")
        finally:
            self.forget(request)

    def _verdict(self, name: bytes, msg_type: int, answer: Frame, found: bool) -> None:
        if answer.op != frames.STATUS:
            raise self._unexpected("a post", answer)
        if answer.status == frames.OK and found:
            return
        if answer.status in (frames.OK, frames.NOT_FOUND):
            record = name.rstrip(b"\0").decode("ascii", "backslashreplace")
            raise self._error(NoProcess, f"no process: no record \"{record}\" names one "
                                         "(no RXR process runs there)", frames.NOT_FOUND)
        raise self._refused(f"message of type {msg_type} refused", answer.status, _words(answer.reason))

    def _unexpected(self, what: str, answer: Frame) -> BusError:
        if answer.op == frames.STATUS:
            return self._refused(f"{what} refused", answer.status, _words(answer.reason))
        return self._error(ProtocolError, f"the kernel answered {what} with operation 0x{answer.op:02x}")
