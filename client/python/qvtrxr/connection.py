"""One connection to a kernel's bus (qvtkzm-bus(7)).

Requests carry ids of this connection's own; an answer is matched to its
request by the id, and the answer to a request given up (its time limit
passed) is dropped when it comes, never taken for a later one's.
"""

from __future__ import annotations

import os
import random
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

# A request is asked again only when this much of its time limit is left
# after the wait: the kernel's verdict comes at once, but a loaded machine
# may take a while to deliver it, and a busy verdict is the better answer
# than a time limit passed waiting for the next one.
_VERDICT_ALLOWANCE = 0.05


def _words(reason: bytes) -> str:
    return reason.decode("utf-8", "backslashreplace")


def _hinted(reason: str) -> float | None:
    """The seconds a busy verdict's reason says to wait ("retry_us=N ..."),
    None when it gives none."""
    for field in reason.split(" "):
        if field.startswith("retry_us="):
            digits = field[len("retry_us="):]
            return int(digits) / 1e6 if digits.isdigit() else None
    return None


def _back_off(reason: str, refusals: int) -> float:
    """How long to wait before asking again after a busy verdict: the
    kernel's hint and up to a 32nd more, so that programs told alike do not
    all come back at once (never less: the kernel holds the room a little
    past the hint, and coming early only earns another refusal); without a
    hint, a back-off drawn at random up to a limit that doubles from 1 ms to
    100 ms with each refusal."""
    hint = _hinted(reason)
    if hint:
        return random.uniform(hint, hint * 33 / 32)
    most = min(0.001 * 2 ** min(refusals, 7), 0.1)
    return random.uniform(most / 2, most)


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
    when it is neither this user's nor a bus open to a group of this
    user's, or when nothing listens there.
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
        place = check_place(path, origin)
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
            check_server(sock, path, origin, place)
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

    def _greeted(self, deadline: float) -> None:
        """Waits for the kernel's greeting: nothing is sent before it, so that
        a connection that waits to be accepted (the kernel serves as many
        programs as it will) and is given up at the time limit leaves no
        request behind for the kernel to take later."""
        while self.pid is None:
            if not self._read(deadline):
                raise self._error(Busy, f"busy: the kernel has not taken the connection within "
                                        f"{self.timeout:g} s (it serves as many programs as it will, "
                                        "and this one waited its turn; or its process does not run)",
                                  frames.BUSY)

    def _write(self, frame: bytes, deadline: float) -> None:
        if self.pid is None:
            self._greeted(deadline)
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

    def _try_again(self, answer: Frame, refusals: int, deadline: float) -> bool:
        """After a busy verdict, waits as it says and answers True, when
        there is time to ask again before the deadline."""
        if answer.op != frames.STATUS or answer.status not in (frames.WAITING, frames.QUEUE_FULL):
            return False
        wait = _back_off(_words(answer.reason), refusals)
        if time.monotonic() + wait + _VERDICT_ALLOWANCE >= deadline:
            return False
        time.sleep(wait)
        return True

    def post(self, name: bytes, msg_type: int, payload: bytes) -> None:
        """Delivers a message to the process the record names, and waits for
        its door's verdict: raises unless it was queued.  A busy verdict is
        asked again as it says, until the time limit."""
        deadline = time.monotonic() + self.timeout
        refusals = 0
        while True:
            request = self._new_id()
            self._write(frames.post(request, name, msg_type, payload), deadline)
            answer = self._answer(request, deadline)
            if not self._try_again(answer, refusals, deadline):
                break
            refusals += 1
        self._verdict(name, msg_type, answer, True)

    def post_for_answer(self, name: bytes, msg_type: int, payload: bytes, answer_type: int) -> Frame:
        """Posts a request that a message answers, and waits for it: from the
        process the record names, of answer_type, under the request's id.
        TimeLimit when none came in time; NoAnswer when the process says
        that none will come.  A busy verdict is asked again as it says,
        until the time limit."""
        deadline = time.monotonic() + self.timeout
        refusals = 0
        while True:
            lookup, request = self._new_id(), self._new_id()
            # Both in one go, and both answers read before either counts, so
            # that none is left behind for a later request.
            try:
                self._write(frames.lookup(lookup, name), deadline)
                self._write(frames.post(request, name, msg_type, payload), deadline)
                found = self._answer(lookup, deadline)
                verdict = self._answer(request, deadline)
            except BaseException:
                self.forget(request)
                raise
            if found.op != frames.FOUND or not self._try_again(verdict, refusals, deadline):
                break
            self.forget(request)  # refused: no answer comes for it
            refusals += 1
        try:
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
