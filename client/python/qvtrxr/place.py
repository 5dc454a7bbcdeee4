"""Where the bus is, and whether what is there is this user's own
(qvtkzm-bus(7), THE SOCKET).

The path comes from the caller, else QVTKZM_BUS, else
$XDG_RUNTIME_DIR/qvtkzm/bus, else /tmp/qvtkzm-<uid>/bus: the rules of
kzmsend.  Nothing is sent to a server before its directory, its socket
and the process listening on it are known to be the user's.
"""

from __future__ import annotations

import errno
import os
import socket
import stat
import struct

from .errors import NoBus

# struct ucred: pid, uid, gid.
_UCRED = struct.Struct("iII")


def bus_path(bus: str | None = None) -> tuple[str, str]:
    """The bus's path and what chose it ("" when the caller gave it)."""
    if bus:
        return bus, ""
    env = os.environ.get("QVTKZM_BUS", "")
    if env == "off":
        raise NoBus("the bus is switched off (QVTKZM_BUS=off)")
    if env:
        return env, "set by QVTKZM_BUS"
    run = os.environ.get("XDG_RUNTIME_DIR", "")
    # A relative XDG_RUNTIME_DIR is to be ignored, as an unset one.
    if run.startswith("/"):
        return run + "/qvtkzm/bus", "from XDG_RUNTIME_DIR"
    path = f"/tmp/qvtkzm-{os.geteuid()}/bus"
    if run:
        return path, "the /tmp default: QVTKZM_BUS is unset and XDG_RUNTIME_DIR is not an absolute path"
    return path, "the /tmp default: QVTKZM_BUS and XDG_RUNTIME_DIR are unset"


def no_bus(path: str, origin: str, why: str) -> NoBus:
    """"no bus at PATH (how PATH was chosen): why"."""
    chosen = f" ({origin})" if origin else " (the path given)"
    return NoBus(f"no bus at {path}{chosen}: {why}")


def _directory_refusal(directory: str) -> str:
    """Why the directory is not the user's own closed one; "" when it is."""
    try:
        fd = os.open(directory, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        return "does not exist"
    except OSError as e:
        if e.errno in (errno.ENOTDIR, errno.ELOOP):
            return "is not a directory (or is a symbolic link)"
        return f"cannot be opened: {e.strerror}"
    try:
        st = os.fstat(fd)
    finally:
        os.close(fd)
    if st.st_uid != os.geteuid():
        return f"belongs to uid {st.st_uid}, not to this user (uid {os.geteuid()})"
    if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        return f"can be written by group or others (mode {stat.S_IMODE(st.st_mode):04o})"
    return ""


def check_place(path: str, origin: str) -> None:
    """The directory and the socket, before anything connects there."""
    directory = os.path.dirname(path) or "."
    why = _directory_refusal(directory)
    if why == "does not exist":
        raise no_bus(path, origin, f"nothing is listening there: its directory {directory} does not exist")
    if why:
        raise no_bus(path, origin, f"its directory {directory} is refused: it {why}")
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        raise no_bus(path, origin, "nothing is listening there: there is no socket") from None
    except OSError as e:
        raise no_bus(path, origin, f"cannot be examined: {e.strerror}") from None
    if not stat.S_ISSOCK(st.st_mode):
        raise no_bus(path, origin, "it is not a socket")
    if st.st_uid != os.geteuid():
        raise no_bus(path, origin, f"the socket is refused: it belongs to uid {st.st_uid}, "
                                   f"not to this user (uid {os.geteuid()})")


def check_server(sock: socket.socket, path: str, origin: str) -> None:
    """The process listening runs as this user (SO_PEERCRED)."""
    try:
        pid, uid, _ = _UCRED.unpack(sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _UCRED.size))
    except OSError as e:
        raise no_bus(path, origin, f"the server's credentials cannot be read: {e.strerror}") from None
    if uid != os.geteuid():
        raise no_bus(path, origin, f"the server is refused: it runs as uid {uid} (pid {pid}), "
                                   f"not as this user (uid {os.geteuid()})")
