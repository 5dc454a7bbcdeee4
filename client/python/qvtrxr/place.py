"""Where the bus is, and whether the server there may be trusted
(qvtkzm-bus(7), THE SOCKET).

The path is the caller's, else QVTKZM_BUS, else $XDG_RUNTIME_DIR/qvtkzm/bus,
else /run/user/<uid>/qvtkzm/bus when that directory is the user's, else
~/.qvtkzm/bus-<host>: the rules of kzmsend, whose texts the messages
repeat.  A name without a slash, given or in QVTKZM_BUS, stands for a
service's bus, /run/qvtrxr/<name>/bus.

Nothing is sent to a server before its directory, its socket and the
process listening on it are known to be the user's own, or those of
another user who opened the bus to a group of this user's
(QVTKZM_BUS_GROUP): no one else can have put a socket there.
"""

from __future__ import annotations

import errno
import grp
import os
import pwd
import re
import socket
import stat
import struct
from dataclasses import dataclass

from .errors import NoBus

# Where the login manager makes each user's runtime directory, <root>/<uid>.
# A test may point it at a root of its own.
USER_RUNTIME_ROOT = "/run/user"

# Where the services' buses are: <dir>/<name>/bus.
SERVICE_RUN_DIR = "/run/qvtrxr"
MAX_SERVICE_NAME = 64

# What a unit's instance may be called: letters, digits, ".", "_", "-",
# "@", in ASCII.
_SERVICE_NAME = re.compile(r"[A-Za-z0-9._@-]+")

# The host name's bytes kept in a file name; any other is made "_".
_HOST_BYTES = frozenset(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_")
_MAX_HOST = 64

# struct ucred: pid, uid, gid.
_UCRED = struct.Struct("iII")


@dataclass(frozen=True)
class Place:
    """Whose bus a directory holds, as this client found it."""

    owner: int  # the directory's uid
    group: int  # the directory's gid
    via_group: bool  # another user's bus, taken for a member of its group


# -- the path ------------------------------------------------------------------------------


def is_service_name(name: str) -> bool:
    """A name of a service's bus: not "off", not starting with ".", at most
    64 of the characters a unit's instance may have."""
    return (0 < len(name) <= MAX_SERVICE_NAME and not name.startswith(".") and name != "off"
            and _SERVICE_NAME.fullmatch(name) is not None)


def resolve_bus_name(given: str) -> str:
    """A bus as a user names it: a service's name stands for its bus,
    anything else is a path."""
    return f"{SERVICE_RUN_DIR}/{given}/bus" if is_service_name(given) else given


def _directory_rule(st: os.stat_result, user: int) -> str:
    """Why a directory of this owner and mode cannot hold the user's bus;
    "" when it can.  Read and search bits of group and others do not
    matter; a sticky bit does not help."""
    if st.st_uid != user:
        return f"belongs to uid {st.st_uid}, not to this user (uid {user})"
    if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        return f"can be written by group or others (mode {stat.S_IMODE(st.st_mode):04o})"
    return ""


def _user_runtime_directory() -> str | None:
    """The user's runtime directory, when it is there and the user's own: a
    directory (not a link) of this uid that nobody else can write."""
    directory = f"{USER_RUNTIME_ROOT}/{os.geteuid()}"
    try:
        st = os.lstat(directory)
    except OSError:
        return None
    if not stat.S_ISDIR(st.st_mode) or _directory_rule(st, os.geteuid()):
        return None
    return directory


def _home_directory() -> str:
    """$HOME when it is an absolute path, else the user database's; "" when
    there is none."""
    home = os.environ.get("HOME", "")
    if home.startswith("/"):
        return home
    try:
        home = pwd.getpwuid(os.geteuid()).pw_dir
    except KeyError:
        return ""
    return home if home.startswith("/") else ""


def _host_part() -> str:
    """This machine's name as a file name: a home shared between machines
    (NFS) holds one bus for each, and no kernel takes another machine's
    socket, which it cannot reach, for a stale one of its own."""
    try:
        host = os.fsencode(socket.gethostname())
    except OSError:
        return "localhost"
    out = bytearray()
    for byte in host:
        if byte in b".\0" or len(out) >= _MAX_HOST:
            break
        out.append(byte if byte in _HOST_BYTES else ord("_"))
    return out.decode("ascii") or "localhost"


def _default_place() -> tuple[str, str]:
    """The default bus without QVTKZM_BUS: its path ("" when there is none)
    and how it was chosen."""
    run = os.environ.get("XDG_RUNTIME_DIR", "")
    # A relative XDG_RUNTIME_DIR is to be ignored, as an unset one.
    if run.startswith("/"):
        return run + "/qvtkzm/bus", "from XDG_RUNTIME_DIR"
    why = "XDG_RUNTIME_DIR is not an absolute path" if run else "XDG_RUNTIME_DIR is unset"
    runtime = f"{USER_RUNTIME_ROOT}/{os.geteuid()}"
    # Without it (cron, a service), a place that no other user can take
    # first: never a name in a directory that everyone may write.
    if _user_runtime_directory():
        return runtime + "/qvtkzm/bus", f"in {runtime}: {why}"
    home = _home_directory()
    if not home:
        return "", (f"nowhere: {why}, {runtime} is not there for this user, "
                    "and the user has no home directory")
    return ((home if home != "/" else "") + "/.qvtkzm/bus-" + _host_part(),
            f"in the home directory: {why} and {runtime} is not there for this user")


def bus_path(bus: str | None = None) -> tuple[str, str]:
    """The bus's path and what chose it ("" for a path the caller gave).
    NoBus when the bus is switched off, or there is no default."""
    if bus:
        path = resolve_bus_name(bus)
        return path, (f"the bus of the service {bus}" if path != bus else "")
    env = os.environ.get("QVTKZM_BUS", "")
    if env == "off":
        raise NoBus("the bus is switched off (QVTKZM_BUS=off)")
    if env:
        if is_service_name(env):
            return resolve_bus_name(env), f"the bus of the service {env}, named by QVTKZM_BUS"
        return env, "set by QVTKZM_BUS"
    path, origin = _default_place()
    if not path:
        raise NoBus(f"no bus: it has no place ({origin})")
    return path, origin


def no_bus(path: str, origin: str, why: str) -> NoBus:
    """"no bus at PATH (how PATH was chosen): why"."""
    chosen = f" ({origin})" if origin else ""
    return NoBus(f"no bus at {path}{chosen}: {why}")


# -- the server ----------------------------------------------------------------------------


def _directory_of(path: str) -> str:
    slash = path.rfind("/")
    if slash < 0:
        return "."
    return path[:slash] if slash > 0 else "/"


def _in_group(gid: int) -> bool:
    """This process is in the group: its effective group or a supplementary one."""
    return os.getegid() == gid or gid in os.getgroups()


def _group_text(gid: int) -> str:
    """"qvtrxr (gid 997)", or "gid 997" for a group the database does not know."""
    try:
        return f"{grp.getgrgid(gid).gr_name} (gid {gid})"
    except KeyError:
        return f"gid {gid}"


def _mode_text(st: os.stat_result) -> str:
    return f"{stat.S_IMODE(st.st_mode):04o}"


def _check_directory(directory: str) -> tuple[str, Place | None]:
    """Why the directory cannot hold a bus this user may trust ("" when it
    can), and whose bus it holds."""
    try:
        # O_PATH: a directory that only its owner may search is examined
        # all the same.
        fd = os.open(directory, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        return "does not exist", None
    except OSError as e:
        if e.errno in (errno.ENOTDIR, errno.ELOOP):
            return "is not a directory (or is a symbolic link)", None
        return f"cannot be opened: {e.strerror}", None
    try:
        st = os.fstat(fd)
    except OSError as e:
        return f"cannot be examined: {e.strerror}", None
    finally:
        os.close(fd)
    place = Place(st.st_uid, st.st_gid, False)
    why = _directory_rule(st, os.geteuid())
    if not why or st.st_uid == os.geteuid() or not _in_group(st.st_gid):
        return why, place
    # Another user's bus, open to a group of this user's: taken when that
    # user alone can write the directory and the group can search it.
    if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        return f"can be written by group or others (mode {_mode_text(st)})", place
    if not st.st_mode & stat.S_IXGRP:
        return why, place
    return "", Place(st.st_uid, st.st_gid, True)


def check_place(path: str, origin: str) -> Place:
    """The directory and the socket, before anything connects there; NoBus
    with the reason when they are not a bus this user may trust."""
    directory = _directory_of(path)
    why, place = _check_directory(directory)
    if why == "does not exist":
        raise no_bus(path, origin, f"nothing is listening there: its directory {directory} does not exist")
    if why:
        raise no_bus(path, origin, f"its directory {directory} is refused: it {why}")
    assert place is not None
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        raise no_bus(path, origin, "nothing is listening there: there is no socket") from None
    except OSError as e:
        raise no_bus(path, origin, f"cannot be examined: {e.strerror}") from None
    if not stat.S_ISSOCK(st.st_mode):
        raise no_bus(path, origin, "it is not a socket")
    if not place.via_group and st.st_uid != os.geteuid():
        raise no_bus(path, origin, f"the socket is refused: it belongs to uid {st.st_uid}, "
                                   f"not to this user (uid {os.geteuid()})")
    if place.via_group and st.st_uid != place.owner:
        raise no_bus(path, origin, f"the socket is refused: it belongs to uid {st.st_uid}, "
                                   f"not to the owner of its directory (uid {place.owner})")
    if place.via_group and (st.st_gid != place.group or st.st_mode & stat.S_IWOTH):
        raise no_bus(path, origin, f"the socket is refused: it is not of the directory's group "
                                   f"{_group_text(place.group)} alone (its group is "
                                   f"{_group_text(st.st_gid)}, its mode {_mode_text(st)})")
    return place


def check_server(sock: socket.socket, path: str, origin: str, place: Place | None = None) -> None:
    """The process listening runs as the bus's owner (SO_PEERCRED): this
    user, or for a bus open to a group, the owner of its directory.  Only
    then is it that user's kernel, and not someone who made the socket in
    its place."""
    try:
        pid, uid, _ = _UCRED.unpack(sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _UCRED.size))
    except OSError as e:
        raise no_bus(path, origin, f"the server's credentials cannot be read: {e.strerror}") from None
    via_group = place is not None and place.via_group
    owner = place.owner if via_group else os.geteuid()
    if uid != owner:
        whom = "the owner of the bus" if via_group else "this user"
        raise no_bus(path, origin, f"the server is refused: it runs as uid {uid} (pid {pid}), "
                                   f"not as {whom} (uid {owner})")
