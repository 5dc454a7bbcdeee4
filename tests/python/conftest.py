"""The qvtrxr module against the real thing: a procedure under regina
(tests/rexx/procs/driver.rexx) whose process serves the bus, and rsdsim
playing the device.  CTest gives the build's places in the environment
(tests/python/CMakeLists.txt)."""

from __future__ import annotations

import hmac
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
from collections.abc import Mapping, Sequence
from hashlib import sha256
from pathlib import Path

import pytest

BIN = Path(os.environ.get("QVT_BIN_DIR", "build/bin"))
LIB = os.environ.get("QVT_LIB_DIR", "build/lib")
REGINA = os.environ.get("QVT_REGINA", "regina")
SOURCE = Path(os.environ.get("QVT_SOURCE_DIR", Path(__file__).resolve().parents[2]))
PRELOAD = os.environ.get("QVT_TEST_PRELOAD", "")
SIM_KEY = b"rsdsim-key"


def sim_code(frame: bytes) -> str:
    """The code rsdsim answers an A command with."""
    return hmac.new(SIM_KEY, frame, sha256).digest()[:8].hex().upper()


def _line(stream, deadline: float) -> str:
    """One line of a child's output, or "" at the deadline or its end."""
    text = b""
    while not text.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            return ""
        byte = os.read(stream.fileno(), 1)
        if not byte:
            return ""
        text += byte
    return text.decode("latin-1").rstrip("\n")


class Procedure:
    """rsdsim on a pseudo-terminal, and a procedure on it as COM1 with its
    bus at dir/bus (or at bus): driver.rexx, set up, or the procedure proc;
    env adds to its environment."""

    def __init__(self, directory: Path, sim_options: Sequence[str] = (), rules: Sequence[str] = (),
                 proc: Path | None = None, env: Mapping[str, str] | None = None,
                 bus: str | None = None) -> None:
        self.dir = directory
        self.bus = bus or str(directory / "bus")
        self.control = str(directory / "ctl")
        sim = [str(BIN / "rsdsim"), "--link", str(directory / "com1"), "--control", self.control, "--quiet",
               *sim_options, *[a for r in rules for a in ("--rule", r)]]
        self.sim = subprocess.Popen(sim, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.rexx = None
        if not _line(self.sim.stdout, time.monotonic() + 10).startswith("rsdsim: device "):
            self.close()
            raise RuntimeError("rsdsim did not come up")
        extra = dict(env or {})
        env = dict(os.environ, LD_LIBRARY_PATH=LIB, QVTRXR_COM1=str(directory / "com1"), QVTKZM_BUS=self.bus)
        env.update(extra)
        if PRELOAD:
            # The interpreter is not instrumented: the sanitizers' runtimes
            # go first, and its own allocations are not ours to judge.
            env.update(LD_PRELOAD=PRELOAD, ASAN_OPTIONS="detect_leaks=0",
                       UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1")
        self.rexx = subprocess.Popen([REGINA, str(proc or SOURCE / "tests/rexx/procs/driver.rexx")],
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if proc is None:
            assert self.call("InitializeRsdRxApi") == "0"
            assert self.call("RSDSetup|COM1") == "0"

    def line(self, timeout: float = 30) -> str:
        """The procedure's next line of output; "" when none came."""
        return _line(self.rexx.stdout, time.monotonic() + timeout)

    def call(self, line: str, timeout: float = 30) -> str:
        """One line of driver.rexx: the value of a call ("NAME => VALUE")."""
        self.rexx.stdin.write(line.encode("latin-1") + b"\n")
        self.rexx.stdin.flush()
        answer = _line(self.rexx.stdout, time.monotonic() + timeout)
        if not answer:
            raise RuntimeError(f"no answer from the procedure to {line!r}")
        return answer.partition(" => ")[2] if " => " in answer else answer

    def rule(self, rule: str) -> None:
        subprocess.run([str(BIN / "rsdsim"), "--control", self.control, "--send", rule],
                       check=True, capture_output=True, timeout=10)

    def kzmsend(self, *args: str, stdin: bytes = b"") -> subprocess.CompletedProcess:
        return subprocess.run([str(BIN / "kzmsend"), "--bus", self.bus, "--timeout", "10", *args],
                              input=stdin, capture_output=True, timeout=30)

    def kill(self) -> None:
        """The procedure ends at once, as with kill -9: its socket stays behind."""
        self.rexx.send_signal(signal.SIGKILL)
        self.rexx.wait(10)

    def close(self) -> None:
        if self.rexx is not None and self.rexx.poll() is None:
            try:
                self.rexx.stdin.write(b"quit\n")
                self.rexx.stdin.close()
                self.rexx.wait(20)
            except (OSError, subprocess.TimeoutExpired):
                self.rexx.kill()
                self.rexx.wait()
        if self.sim.poll() is None:
            self.sim.terminate()
            try:
                self.sim.wait(10)
            except subprocess.TimeoutExpired:
                self.sim.kill()
                self.sim.wait()


@pytest.fixture
def short_tmp() -> Path:
    """A directory of this user's own, mode 0700, with a path short enough
    for a socket's name (pytest's own are too long for some machines)."""
    path = Path(tempfile.mkdtemp(prefix="qvtpy."))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def procedure(short_tmp: Path):
    """A procedure set up on rsdsim with its defaults."""
    p = Procedure(short_tmp)
    yield p
    p.close()


@pytest.fixture
def make_procedure(short_tmp: Path):
    """A procedure set up on an rsdsim given options and rules."""
    made = []

    def make(sim_options: Sequence[str] = (), rules: Sequence[str] = (),
             proc: Path | None = None, env: Mapping[str, str] | None = None,
             bus: str | None = None) -> Procedure:
        p = Procedure(short_tmp, sim_options, rules, proc, env, bus)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()
