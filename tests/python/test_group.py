"""A bus opened to a group (QVTKZM_BUS_GROUP): the Python client of
another user in that group is served; anyone else is refused, by the
kernel or by the client itself before it sends anything, in kzmsend's
words.  The procedure is root's; the clients run as nobody, in groups the
test makes."""

from __future__ import annotations

import os
import re
from pathlib import Path

import pytest

import qvtrxr
from conftest import sim_code
from test_client import wait_for
from otheruser import NOBODY_GID, NOBODY_UID, Group, client_as, kzmsend_as, unreachable_as

STAMP, KEY = "202612221200", "K3Y123"
OTHER_UID = 1  # the owner a test gives the bus's files: not the server's


class GroupBus:
    """A procedure whose bus, root/bus/bus, is open to the group member."""

    def __init__(self, make_procedure, root: Path, member: Group, other: Group) -> None:
        self.member, self.other = member, other
        self.dir = str(root / "bus")
        self.trace = root / "trace"
        self.procedure = make_procedure(env={"QVTKZM_BUS_GROUP": member.name, "QVTKZM_TRACE": str(self.trace)},
                                        bus=self.dir + "/bus")
        self.bus = self.procedure.bus

    def restore(self) -> None:
        """The directory and the socket as the kernel made them."""
        for path, mode in ((self.dir, 0o750), (self.bus, 0o660)):
            os.chown(path, 0, self.member.gid)
            os.chmod(path, mode)

    def rsd_id(self) -> str:
        return qvtrxr.status(bus=self.bus)["rsd_id"]


@pytest.fixture
def group_bus(make_procedure, short_tmp):
    why = unreachable_as(NOBODY_UID, NOBODY_GID)
    if why:
        pytest.skip(why)
    member, other = Group("m"), Group("o")
    try:
        for g in (member, other):
            if g.gid is None:
                pytest.skip(f"no group could be made: {g.why}")
        short_tmp.chmod(0o711)  # everyone reaches the bus's directory, as /run/qvtrxr
        yield GroupBus(make_procedure, short_tmp, member, other)
    finally:
        member.close()
        other.close()


def test_the_bus_is_open_to_its_group_alone(group_bus):
    for path, mode in ((group_bus.dir, 0o750), (group_bus.bus, 0o660)):
        st = os.stat(path)
        assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (0, group_bus.member.gid, mode), path


@pytest.mark.parametrize("gid_of, groups_of", [
    ("nogroup", "member"),  # in the group by a supplementary group
    ("member", "none"),  # by its effective group
])
def test_a_member_of_the_group_gets_the_status_and_an_authentication(group_bus, gid_of, groups_of):
    member = group_bus.member.gid
    gid = member if gid_of == "member" else NOBODY_GID
    groups = [member] if groups_of == "member" else []
    frame = qvtrxr.build_frame(STAMP, KEY, b"a program of another user")
    # The status after the authentication: the keys, queued before it, have
    # been taken by then.
    ids, stamp, key, code, status = client_as(NOBODY_UID, gid, groups, [
        ("ids", []), ("timestamp", [STAMP]), ("session_key", [KEY]), ("authenticate", [frame.hex()]),
        ("status", [])], bus=group_bus.bus)
    assert ids["value"] == [NOBODY_UID, gid, groups]
    assert stamp == key == {"value": None}
    assert status["value"]["rsd_id"] == "RSD001" and status["value"]["time_stamp"] is True, status
    assert code == {"value": sim_code(frame)}
    # kzmsend, the first reading, gets the same code as the same user.
    by_kzmsend = kzmsend_as(NOBODY_UID, gid, groups, "--bus", group_bus.bus, "authenticate", "-",
                            stdin=frame.hex().encode())
    assert by_kzmsend.returncode == 0, by_kzmsend.stderr
    assert by_kzmsend.stdout.decode().strip() == code["value"]
    assert "a member of the bus's group" in group_bus.trace.read_text(errors="replace")


def test_one_outside_the_group_is_refused_by_the_kernel(group_bus):
    # The directory and the socket given to another group of the client's:
    # the client takes the bus for that group's, and the kernel, which
    # lets in its own group alone, refuses the connection.
    for path in (group_bus.dir, group_bus.bus):
        os.chown(path, 0, group_bus.other.gid)
    try:
        (answer,) = client_as(NOBODY_UID, NOBODY_GID, [group_bus.other.gid], [("rsd_id", ["RSD666"])],
                              bus=group_bus.bus)
        by_kzmsend = kzmsend_as(NOBODY_UID, NOBODY_GID, [group_bus.other.gid], "--bus", group_bus.bus,
                                "rsdid", "RSD667")
    finally:
        group_bus.restore()
    assert answer["error"] == "Refused" and answer["status"] == 9, answer  # FORBIDDEN
    assert answer["message"] == f"bus {group_bus.bus}: the kernel closed the connection: a peer of another user" + \
        (f" ({answer['reason']})" if answer["reason"] else "")
    # kzmsend says the same, and the trace why, with each one's uid.
    assert by_kzmsend.stderr.decode() == f"kzmsend: {answer['message']}\n"
    assert by_kzmsend.returncode != 0
    refusal = re.compile(rf"process \d+ of uid {NOBODY_UID} is not of this user \(uid 0\) nor in the group "
                         f"{re.escape(group_bus.member.text())}")
    trace = group_bus.trace.read_text(errors="replace")
    assert len(refusal.findall(trace)) == 2, trace
    assert group_bus.rsd_id() == "RSD001"


def directory(mode=None, uid=None, gid=None):
    return ("dir", mode, uid, gid)


def socket_file(mode=None, uid=None, gid=None):
    return ("bus", mode, uid, gid)


# (what is changed, the client's groups, what the client says)
FOREIGN = [
    ([], "nogroup", "its directory {dir} is refused: it belongs to uid 0, not to this user (uid {me})"),
    ([], "other", "its directory {dir} is refused: it belongs to uid 0, not to this user (uid {me})"),
    ([directory(mode=0o770)], "member",
     "its directory {dir} is refused: it can be written by group or others (mode 0770)"),
    ([directory(mode=0o1757)], "member",
     "its directory {dir} is refused: it can be written by group or others (mode 1757)"),
    ([directory(mode=0o740)], "member", "its directory {dir} is refused: it belongs to uid 0, not to this user "
                                        "(uid {me})"),
    ([socket_file(gid="other")], "both",
     "the socket is refused: it is not of the directory's group {member} alone (its group is {other}, "
     "its mode 0660)"),
    ([socket_file(mode=0o666)], "member",
     "the socket is refused: it is not of the directory's group {member} alone (its group is {member}, "
     "its mode 0666)"),
    ([socket_file(uid=OTHER_UID)], "member",
     "the socket is refused: it belongs to uid {other_uid}, not to the owner of its directory (uid 0)"),
    ([directory(uid=OTHER_UID), socket_file(uid=OTHER_UID)], "member",
     "the server is refused: it runs as uid 0 (pid {pid}), not as the owner of the bus (uid {other_uid})"),
]


def test_a_foreign_bus_not_open_to_the_client_is_refused_before_anything_is_sent(group_bus):
    g = group_bus
    groups_of = {"nogroup": [], "other": [g.other.gid], "member": [g.member.gid],
                 "both": [g.member.gid, g.other.gid]}
    gids = {"member": g.member.gid, "other": g.other.gid, None: -1}
    words = {"dir": g.dir, "me": NOBODY_UID, "member": g.member.text(), "other": g.other.text(),
             "other_uid": OTHER_UID, "pid": g.procedure.rexx.pid}
    before = qvtrxr.status(bus=g.bus)
    for n, (changes, groups, says) in enumerate(FOREIGN):
        for which, mode, uid, gid in changes:
            path = g.dir if which == "dir" else g.bus
            os.chown(path, -1 if uid is None else uid, gids[gid])
            if mode is not None:
                os.chmod(path, mode)
        try:
            (answer,) = client_as(NOBODY_UID, NOBODY_GID, groups_of[groups], [("rsd_id", [f"RSD1{n:02}"])],
                                  bus=g.bus)
            by_kzmsend = kzmsend_as(NOBODY_UID, NOBODY_GID, groups_of[groups], "--bus", g.bus,
                                    "rsdid", f"RSD2{n:02}")
        finally:
            g.restore()
        message = f"no bus at {g.bus}: " + says.format(**words)
        assert answer == {"error": "NoBus", "message": message, "status": None, "reason": ""}, (n, answer)
        assert by_kzmsend.returncode == 3, by_kzmsend.stderr
        assert by_kzmsend.stderr.decode() == f"kzmsend: {message} (the path given with --bus)\n"
    # The bus serves its group as before, and nothing else reached the
    # process: once a member's identifier is taken (after anything queued
    # before it), it is the one message handled.
    assert g.rsd_id() == "RSD001"
    assert client_as(NOBODY_UID, NOBODY_GID, [g.member.gid], [("rsd_id", ["RSD777"])], bus=g.bus) == \
        [{"value": None}]
    wait_for(lambda: g.rsd_id() == "RSD777")
    after = qvtrxr.status(bus=g.bus)
    assert after["requests_served"] == before["requests_served"] + 1
    assert after["requests_refused"] == before["requests_refused"]
