"""Where the client looks for the bus, beside kzmsend: a service's name,
QVTKZM_BUS, and the defaults of a user without XDG_RUNTIME_DIR."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

import qvtrxr
from conftest import BIN
from otheruser import NOBODY_GID, client_as, free_uid, kzmsend_as, unreachable_as
from qvtrxr import place

UID = os.geteuid()


def no_bus_text(bus: str | None = None) -> str:
    """What the client says when it finds no bus there."""
    with pytest.raises(qvtrxr.NoBus) as none:
        qvtrxr.status(bus=bus, timeout=2)
    return str(none.value)


def kzmsend_says(env: dict[str, str | None], bus: str | None = None, cwd: Path | None = None) -> str:
    """kzmsend status's message, in this environment changed by env (None:
    unset), without the "kzmsend: " before it."""
    environment = dict(os.environ)
    for name, value in env.items():
        environment.pop(name, None)
        if value is not None:
            environment[name] = value
    done = subprocess.run([str(BIN / "kzmsend"), "--timeout", "2", *(["--bus", bus] if bus else []), "status"],
                          capture_output=True, env=environment, cwd=cwd, timeout=30)
    assert done.returncode == 3, done.stderr
    text = done.stderr.decode()
    assert text.startswith("kzmsend: ") and text.endswith("\n"), text
    return text[len("kzmsend: "):-1]


def set_environment(monkeypatch, env: dict[str, str | None]) -> None:
    for name, value in env.items():
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)


@pytest.mark.parametrize("env, path, origin", [
    ({"QVTKZM_BUS": "/qvt-none/given"}, "/qvt-none/given", "set by QVTKZM_BUS"),
    ({"QVTKZM_BUS": "", "XDG_RUNTIME_DIR": "/qvt-none/run"}, "/qvt-none/run/qvtkzm/bus", "from XDG_RUNTIME_DIR"),
    ({"QVTKZM_BUS": None, "XDG_RUNTIME_DIR": "/qvt-none/run"}, "/qvt-none/run/qvtkzm/bus", "from XDG_RUNTIME_DIR"),
])
def test_the_bus_is_named_as_kzmsend_names_it(env, path, origin, monkeypatch):
    set_environment(monkeypatch, env)
    assert place.bus_path() == (path, origin)
    assert qvtrxr.bus_path("/qvt-none/argument") == "/qvt-none/argument"
    said = no_bus_text()
    assert said == f"no bus at {path} ({origin}): nothing is listening there: its directory " \
                   f"{os.path.dirname(path)} does not exist"
    assert kzmsend_says(env) == said


NAMES = [
    # (a name as a user gives it, whether it is a service's)
    ("main", True),
    ("qvtrxr@main", True),
    ("a.b_c-D9", True),
    ("x" * 64, True),
    ("x" * 65, False),
    (".main", False),
    ("ma in", False),
    ("m\u00e4in", False),
    ("main/bus", False),
    ("/qvt-none/bus", False),
]


@pytest.mark.parametrize("name, service", NAMES)
def test_a_service_name_is_its_bus_and_anything_else_a_path(name, service, monkeypatch, short_tmp):
    monkeypatch.chdir(short_tmp)  # where a relative path is
    path = f"/run/qvtrxr/{name}/bus" if service else name
    # Given, as kzmsend --bus.
    assert qvtrxr.bus_path(name) == path
    origin = f"the bus of the service {name}" if service else ""
    assert place.bus_path(name) == (path, origin)
    said = no_bus_text(name)
    assert said.startswith(f"no bus at {path}{f' ({origin})' if origin else ''}: "), said
    assert kzmsend_says({}, bus=name, cwd=short_tmp) == said + " (the path given with --bus)"
    # In QVTKZM_BUS.
    monkeypatch.setenv("QVTKZM_BUS", name)
    origin = f"the bus of the service {name}, named by QVTKZM_BUS" if service else "set by QVTKZM_BUS"
    assert place.bus_path() == (path, origin)
    said = no_bus_text()
    assert said.startswith(f"no bus at {path} ({origin}): "), said
    assert kzmsend_says({"QVTKZM_BUS": name}, cwd=short_tmp) == said


def test_off_switches_the_bus_off_only_in_the_environment(monkeypatch, short_tmp):
    monkeypatch.chdir(short_tmp)
    monkeypatch.setenv("QVTKZM_BUS", "off")
    with pytest.raises(qvtrxr.NoBus, match=r"^the bus is switched off \(QVTKZM_BUS=off\)$"):
        qvtrxr.bus_path()
    # Given, it is a file's name like any other.
    assert place.bus_path("off") == ("off", "")


RUNTIME = [
    # (what ROOT/<uid> is, whether it holds the bus)
    ("a directory of the user, mode 0700", True),
    ("a directory of the user, mode 0755", True),
    ("a directory the group may write, mode 0770", False),
    ("a directory all may write, mode 1777", False),
    ("a link to a directory of the user", False),
    ("a file", False),
    ("nothing", False),
    ("a directory of another user", False),
]


def make_runtime(root: Path, what: str) -> None:
    runtime = root / str(UID)
    if what.startswith("a directory"):
        runtime.mkdir()
        runtime.chmod(int(what[-4:], 8) if "mode" in what else 0o700)
        if "another user" in what:
            if UID != 0:
                pytest.skip("a directory of another user needs root")
            os.chown(runtime, 65534, 65534)
    elif what.startswith("a link"):
        (root / "real").mkdir(mode=0o700)
        runtime.symlink_to(root / "real")
    elif what == "a file":
        runtime.write_text("")


@pytest.mark.parametrize("xdg", [None, "relative/run"])
@pytest.mark.parametrize("what, taken", RUNTIME)
def test_without_xdg_runtime_dir_the_bus_is_in_the_users_runtime_directory_else_the_home(
        what, taken, xdg, monkeypatch, short_tmp):
    root = short_tmp / "run-user"
    root.mkdir()
    make_runtime(root, what)
    monkeypatch.setattr(place, "USER_RUNTIME_ROOT", str(root))
    home = short_tmp / "home"
    set_environment(monkeypatch, {"QVTKZM_BUS": None, "XDG_RUNTIME_DIR": xdg, "HOME": str(home)})
    why = "XDG_RUNTIME_DIR is not an absolute path" if xdg else "XDG_RUNTIME_DIR is unset"
    runtime = f"{root}/{UID}"
    if taken:
        expected = (f"{runtime}/qvtkzm/bus", f"in {runtime}: {why}")
    else:
        expected = (f"{home}/.qvtkzm/bus-{place._host_part()}",
                    f"in the home directory: {why} and {runtime} is not there for this user")
    assert place.bus_path() == expected
    assert qvtrxr.bus_path() == expected[0]
    said = no_bus_text()
    assert said.startswith(f"no bus at {expected[0]} ({expected[1]}): "), said


def test_without_xdg_runtime_dir_the_client_finds_the_bus_kzmsend_finds(monkeypatch, short_tmp):
    # The machine's own /run/user, whatever it holds for this user: both
    # look in the same place, and say the same.
    home = short_tmp / "home"
    env = {"QVTKZM_BUS": None, "XDG_RUNTIME_DIR": None, "HOME": str(home)}
    set_environment(monkeypatch, env)
    assert no_bus_text() == kzmsend_says(env)
    if not os.path.isdir(f"/run/user/{UID}"):
        assert place.bus_path()[0] == f"{home}/.qvtkzm/bus-{place._host_part()}"


def test_a_procedure_without_xdg_runtime_dir_is_found_where_it_made_its_bus(make_procedure, short_tmp,
                                                                           monkeypatch):
    if os.path.lexists(f"/run/user/{UID}"):
        pytest.skip(f"/run/user/{UID} is there: the procedure would make its bus in it")
    home = short_tmp / "home"
    home.mkdir()
    env = {"QVTKZM_BUS": "", "XDG_RUNTIME_DIR": "", "HOME": str(home)}
    set_environment(monkeypatch, env)
    path, origin = place.bus_path()
    assert origin == f"in the home directory: XDG_RUNTIME_DIR is unset and /run/user/{UID} is not there for this user"
    p = make_procedure(env=env, bus=path)
    assert os.path.exists(path)
    assert qvtrxr.status()["rsd_id"] == "RSD001"


HOSTS = [
    # (the host name, its part in the bus's name)
    ("vm", "vm"),
    ("build-7.example.org", "build-7"),
    ("under_score", "under_score"),
    ("with space+plus", "with_space_plus"),
    ("h\u00e9", "h__"),  # the two bytes of its UTF-8
    ("x" * 80, "x" * 64),
    ("", "localhost"),
    (".example.org", "localhost"),
]


@pytest.mark.parametrize("host, part", HOSTS)
def test_the_homes_bus_is_named_for_the_host(host, part, monkeypatch):
    monkeypatch.setattr(place.socket, "gethostname", lambda: host)
    assert place._host_part() == part


def test_the_home_is_home_when_absolute_else_the_user_databases(monkeypatch, short_tmp):
    monkeypatch.setattr(place, "USER_RUNTIME_ROOT", str(short_tmp))  # nothing there for this user
    set_environment(monkeypatch, {"QVTKZM_BUS": None, "XDG_RUNTIME_DIR": None})
    host = place._host_part()
    for home, expected in [("/srv/h", "/srv/h"), ("/", ""), ("relative", "/db/home"), (None, "/db/home")]:
        set_environment(monkeypatch, {"HOME": home})
        monkeypatch.setattr(place.pwd, "getpwuid", lambda uid: type("pw", (), {"pw_dir": "/db/home"}))
        assert place.bus_path()[0] == f"{expected}/.qvtkzm/bus-{host}", home


def test_a_user_without_a_home_has_no_default_and_is_told_why(monkeypatch, short_tmp):
    monkeypatch.setattr(place, "USER_RUNTIME_ROOT", str(short_tmp))
    set_environment(monkeypatch, {"QVTKZM_BUS": None, "XDG_RUNTIME_DIR": None, "HOME": "relative"})
    nowhere = (f"no bus: it has no place (nowhere: XDG_RUNTIME_DIR is unset, {short_tmp}/{UID} is not there "
               "for this user, and the user has no home directory)")
    for database in ("", "relative/home", None):
        def getpwuid(uid, home=database):
            if home is None:
                raise KeyError(uid)
            return type("pw", (), {"pw_dir": home})
        monkeypatch.setattr(place.pwd, "getpwuid", getpwuid)
        with pytest.raises(qvtrxr.NoBus) as none:
            qvtrxr.status(timeout=2)
        assert str(none.value) == nowhere
        with pytest.raises(qvtrxr.NoBus):
            qvtrxr.bus_path()


def test_a_uid_the_user_database_does_not_know_is_told_what_kzmsend_says():
    uid = free_uid()
    why = unreachable_as(uid, NOBODY_GID)
    if why:
        pytest.skip(why)
    if os.path.exists(f"/run/user/{uid}"):
        pytest.skip(f"/run/user/{uid} is there")
    (path,), (status,) = (client_as(uid, NOBODY_GID, [], [(call, [])]) for call in ("bus_path", "status"))
    nowhere = (f"no bus: it has no place (nowhere: XDG_RUNTIME_DIR is unset, /run/user/{uid} is not there "
               "for this user, and the user has no home directory)")
    assert path == {"error": "NoBus", "message": nowhere, "status": None, "reason": ""}
    assert status["message"] == nowhere
    kzmsend = kzmsend_as(uid, NOBODY_GID, [], "status")
    assert kzmsend.returncode == 3
    assert kzmsend.stderr.decode() == f"kzmsend: {nowhere}\n"
