"""Figure 14: "RSDAuth" at the real wire's pace.

The other figures run on a pseudo-terminal that carries bytes as fast as
its two ends move them.  Here bench_wire stands between the library and
rsdsim: two pseudo-terminals, both directions paced at one byte per
1.04 ms through a 16-byte FIFO, what the FIFO has not taken waiting in the
writer's pseudo-terminal (some 20 KB before the writer must wait).  One
"RSDAuth" per file size and block wait, each on a line of its own; its time
is set against the wire limit, the frame's bytes at 960 bytes a second.

Called by bench.py (figure 14) with its Bench; the bench's helpers (run,
parse_result, pinned_to, BenchError ...) come from the module the Bench
belongs to, so that its errors are the ones bench.py catches.
"""
import hashlib
import hmac
import os
import shutil
import subprocess
import sys
import time

WIRE_BYTES_PER_S = 960     # 9600 baud 8N1
HEADER_BYTES = 33          # ESC "~~A}~G0" time stamp(12) "}~G3" key(6) "}~{"
TRAILER_BYTES = 5          # "}" ESC "~~}"
RSDSIM_KEY = b'rsdsim-key'  # rsdsim's default key of the authentication code
SIZES = (1_000, 10_000, 100_000, 1_000_000)
QUICK_SIZES = (1_000, 10_000)
BLOCK_WAITS = (-1, 500)
GOAL_FROM = 100_000        # the sizes that have a goal: the ones a slow line fills
GOAL = 1.05


def converted(data):
    """The bytes the device gets for a file's bytes: up to the first Ctrl-Z,
    CR LF and every other LF one blank, a lone CR as it is."""
    text = data.split(b'\x1a', 1)[0]
    return text.replace(b'\r\n', b' ').replace(b'\n', b' ')


class WireLine:
    """bench_wire with rsdsim on its far side, both on the simulator's
    processor; the library opens .library."""

    def __init__(self, b, bench, tag):
        self.b = b
        self.dir = os.path.join(bench.out, 'work', tag)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.library = os.path.join(self.dir, 'com1')
        self.device = os.path.join(self.dir, 'device')
        self.control = os.path.join(self.dir, 'ctl')
        self.procs = []
        self.bench = bench

    def start(self, program, args, name):
        with open(os.path.join(self.dir, name + '.out'), 'w') as out:
            proc = subprocess.Popen([program] + args, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, preexec_fn=self.b.pinned_to(self.bench.sim_cpu))
        self.procs.append(proc)
        return proc

    def wait_for(self, path, proc, name):
        for _ in range(500):
            if os.path.exists(path):
                return
            if proc.poll() is not None:
                break
            time.sleep(0.01)
        with open(os.path.join(self.dir, name + '.out')) as f:
            raise self.b.BenchError(f'{name} did not start: {f.read().strip()}')

    def __enter__(self):
        wire = self.start(os.path.join(self.bench.build, 'bench', 'bench_wire'),
                          [self.library, self.device], 'bench_wire')
        self.wait_for(self.device, wire, 'bench_wire')
        sim = self.start(os.path.join(self.bench.build, 'bin', 'rsdsim'),
                         ['--tty', self.device, '--control', self.control, '--quiet'], 'rsdsim')
        self.wait_for(self.control, sim, 'rsdsim')
        self.bench.placed_process('bench_wire', wire.pid, self.bench.sim_cpu)
        self.bench.placed_process('rsdsim on the wire', sim.pid, self.bench.sim_cpu)
        return self

    def __exit__(self, *exc):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        return False


def one_auth(b, bench, notify, text_path, wait, timeout):
    """One RSDAuth of a fresh copy of text_path over a line of its own:
    (value, seconds, the stamp written)."""
    tag = f'fig14-{os.path.basename(text_path)}-{wait}'
    with WireLine(b, bench, tag) as line:
        copy = os.path.join(line.dir, 'text')
        shutil.copyfile(text_path, copy)
        out_path = os.path.join(line.dir, 'result.txt')
        system = os.path.join(b.BENCH, 'rexx', 'system.rexx')
        rc, _, err = b.run(bench.rexx(notify) + [system, out_path, 'pacedauth', notify, b.TIME_STAMP,
                                                b.SESS_KEY, str(wait), copy],
                           bench.system_env({'QVTRXR_COM1': line.library}), timeout)
        if rc != 0 or not os.path.exists(out_path):
            raise b.BenchError(f'figure 14, RSDAuth over the wire: exit status {rc}: {err.strip()}')
        times, value, _, _, _, tasks = b.parse_result(out_path)
        bench.placed('RSDAuth over the wire', tasks, bench.mine)
        with open(copy, 'rb') as f:
            stamp = f.read(8)
    return value, times[0] / 1e9, stamp


def figure(bench):
    """Adds the rows of figure 14 to the bench's table."""
    b = sys.modules[type(bench).__module__]
    if not os.path.exists(os.path.join(bench.build, 'bench', 'bench_wire')):
        raise b.BenchError('missing: bench_wire (bench/wire.cpp)')
    # The notifier is chosen once per bench; the note says so once.
    notes = len(bench.notes)
    notify = bench.choose_notifier()
    if bench.notes[-1] in bench.notes[:notes]:
        bench.notes.pop()
    work = os.path.join(bench.out, 'work')
    os.makedirs(work, exist_ok=True)
    stats = {}
    for size in QUICK_SIZES if bench.quick else SIZES:
        label = f'{size // 1000:,} KB' if size < 1_000_000 else f'{size // 1_000_000} MB'
        original = os.path.join(work, f'wire-{size}')
        bench.make_text(original, size)
        with open(original, 'rb') as f:
            text = converted(f.read())
        header = b'\x1b~~A}~G0' + b.TIME_STAMP.encode().rjust(12) + b'}~G3' + b.SESS_KEY.encode().rjust(6) + b'}~{'
        frame = header + text + b'}\x1b~~}'
        assert len(header) == HEADER_BYTES
        limit_s = len(frame) / WIRE_BYTES_PER_S
        code = hmac.new(RSDSIM_KEY, frame, hashlib.sha256).hexdigest().upper()[:8].encode()
        for wait in BLOCK_WAITS:
            pauses_s = max(wait, 0) / 1000 * (len(text) // 512 + 3)
            value, secs, stamp = one_auth(b, bench, notify, original, wait,
                                          timeout=int(max(limit_s, pauses_s) * 1.5) + 120)
            ok = value == b.TIME_STAMP
            if ok and stamp != code:
                raise b.BenchError(f'figure 14, RSDAuth {label}: file stamped {stamp!r}, the code of the '
                                   f'frame sent begins {code!r}')
            stats[f'{label}/{wait}'] = {'frame_bytes': len(frame), 'value': value, 'seconds': secs,
                                        'wire_limit_s': limit_s, 'ratio': secs / limit_s}
            has_goal = size >= GOAL_FROM
            bench.row('14', f'RSDAuth {label} at the wire\'s pace, block wait {wait}: '
                      + ('ok' if ok else f'gave {value}')
                      + f'; its time / the wire limit ({len(frame):,} B at 960 B/s)',
                      secs, limit_s, 's', '<=' if has_goal or not ok else None,
                      (GOAL if ok else -1) if has_goal or not ok else None)
        os.unlink(original)
    bench.summary['wire'] = stats
    bench.notes.append('Figure 14: bench_wire between the library and rsdsim (--tty): two '
                       'pseudo-terminals, both ways one byte per 1.04 ms through a 16-byte FIFO, what the '
                       'FIFO has not taken waiting in the writer\'s pseudo-terminal (some 20 KB); one RSDAuth '
                       'per size and block wait, each on a fresh line, stamped with the code of the exact '
                       'frame; the wire limit is the frame\'s bytes at 960 B/s.  A row without a goal is '
                       'for comparison, but any result other than the time stamp misses.')
