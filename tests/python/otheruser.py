"""Programs run as another user, for the rules on whose bus a client may
take: the Python client (a child interpreter) and kzmsend, with the ids
and groups a test gives them.  Root alone can do it."""

from __future__ import annotations

import grp
import json
import os
import pwd
import subprocess
import sys
from collections.abc import Sequence

from conftest import BIN, SOURCE

try:
    NOBODY_UID, NOBODY_GID = pwd.getpwnam("nobody")[2:4]
except KeyError:
    NOBODY_UID = NOBODY_GID = 65534

# The child: the calls of the request on stdin, each one's value or
# exception, as JSON on stdout.
_CLIENT = r"""
import json, os, sys
import qvtrxr
request = json.load(sys.stdin)
answers = []
for name, args in request["calls"]:
    try:
        if name == "ids":
            value = [os.geteuid(), os.getegid(), sorted(os.getgroups())]
        elif name == "bus_path":
            value = qvtrxr.bus_path(request["bus"])
        else:
            if name == "authenticate":
                args = [bytes.fromhex(args[0])]
            value = getattr(qvtrxr, name)(*args, bus=request["bus"], timeout=request["timeout"])
        answers.append({"value": value})
    except qvtrxr.BusError as e:
        answers.append({"error": type(e).__name__, "message": str(e), "status": e.status,
                        "reason": e.reason})
json.dump(answers, sys.stdout)
"""


def environment() -> dict[str, str]:
    """What a program of another user gets: no bus, no home, nothing of the
    test's but the sanitizers' options."""
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(SOURCE / "client" / "python"),
           "PYTHONDONTWRITEBYTECODE": "1"}
    env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
    return env


def run_as(uid: int, gid: int, groups: Sequence[int], argv: Sequence[str], stdin: bytes = b"",
           env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    # extra_groups always: without it the child keeps root's groups.
    return subprocess.run(list(argv), input=stdin, capture_output=True, timeout=60, cwd="/",
                          user=uid, group=gid, extra_groups=list(groups),
                          env=environment() if env is None else env)


def client_as(uid: int, gid: int, groups: Sequence[int], calls: Sequence[tuple[str, list]],
              bus: str | None = None, timeout: float = 10) -> list[dict]:
    """Each call's {"value": ...} or {"error": class, "message", "status",
    "reason"}, made by the Python client running as uid."""
    request = json.dumps({"calls": calls, "bus": bus, "timeout": timeout}).encode()
    done = run_as(uid, gid, groups, [sys.executable, "-c", _CLIENT], request)
    assert done.returncode == 0, done.stderr.decode()
    return json.loads(done.stdout)


def kzmsend_as(uid: int, gid: int, groups: Sequence[int], *args: str,
               stdin: bytes = b"") -> subprocess.CompletedProcess:
    return run_as(uid, gid, groups, [str(BIN / "kzmsend"), "--timeout", "10", *args], stdin)


def unreachable_as(uid: int, gid: int) -> str:
    """Why the client or kzmsend cannot run as uid ("" when both can): the
    tree may lie where that user cannot reach it."""
    if os.geteuid() != 0:
        return f"running as another user needs root, and this test runs as uid {os.geteuid()}"
    python = run_as(uid, gid, [], [sys.executable, "-c", _CLIENT], b'{"calls": [], "bus": null, "timeout": 1}')
    if python.returncode != 0:
        return f"the client cannot run as uid {uid}: {python.stderr.decode().strip()}"
    kzmsend = run_as(uid, gid, [], [str(BIN / "kzmsend"), "--version"])
    if kzmsend.returncode != 0:
        return f"kzmsend cannot run as uid {uid}: {kzmsend.stderr.decode().strip()}"
    return ""


def free_uid() -> int:
    """A uid that the user database does not know."""
    for uid in range(43000, 60000):
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid
    raise RuntimeError("every uid from 43000 to 60000 is taken")


class Group:
    """A system group of the test's own (groupadd), gone again at close;
    gid is None when none could be made, and why says why."""

    def __init__(self, suffix: str) -> None:
        self.name = f"qvtpy{os.getpid()}{suffix}"
        self.gid: int | None = None
        self.why = ""
        # groupadd refuses while another holds the lock of /etc/group (other
        # tests make groups too): asked again a few times.
        for _ in range(5):
            made = subprocess.run(["groupadd", "--system", self.name], capture_output=True, timeout=60)
            if made.returncode == 0:
                self.gid = grp.getgrnam(self.name).gr_gid
                return
            self.why = f"groupadd {self.name}: {made.stderr.decode().strip()} (exit {made.returncode})"
            if made.returncode != 10:  # 10: the group file could not be updated (locked)
                return

    def text(self) -> str:
        """As the bus's messages name a group."""
        return f"{self.name} (gid {self.gid})"

    def close(self) -> None:
        if self.gid is not None:
            subprocess.run(["groupdel", self.name], capture_output=True, timeout=60)
            self.gid = None
