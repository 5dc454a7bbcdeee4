"""The benchmarks: the system against the wire's limit and against what a
user would otherwise write.  Run by bench/run.sh BUILD_DIR (./run bench).

Every contender talks to the same rsdsim on one pseudo-terminal.  The
contenders of a comparison run side by side in one run, in interleaved
blocks of calls (the order turns every round), and every figure is a ratio
to its baseline, so that a noisy machine does not decide.  Each contender
times its own calls with its language's clock and reads its processor time
(user and system together, nanoseconds) from /proc/self/schedstat right
before and after its timed calls; process start and the untimed warm-up
calls of each block are not counted.

Writes bench/out/: the raw times of every contender (fig1-*.txt), the
table (table.md, also printed), a summary (summary.json), the traces of
the silent call, and fig1.png, the distributions of the round trips of
figure 1.  Exit status 0 when every goal is met, 1 when one is missed, 2
when the benchmarks could not run.
"""
import argparse
import datetime
import json
import math
import os
import platform
import random
import shutil
import signal
import socket
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
PYTHON = '/usr/bin/python3'  # Debian's, with python3-serial
TIME_STAMP = '202612221200'
SESS_KEY = 'K3Y123'
BYTE_NS = 10 * 1e9 / 9600  # 8N1: a start bit, 8 data bits, a stop bit
LOCAL_CMD_BYTES = 16       # ESC "~~Q}~{" 8 characters "}"
LOCAL_REPLY_BYTES = 9      # ESC "~~" status " " data CR
SIGNON_CMD_BYTES = 54
SIGNON_REPLY_BYTES = 50    # ESC "~~" status " " "S" id(6) 3 blanks answer(32) CR
TRACE_CAP_DEFAULT = 16 << 20


class BenchError(Exception):
    pass


# ---- running programs ------------------------------------------------------

def run(cmd, env=None, timeout=120):
    """Runs cmd with env added to this environment; answers its exit
    status, standard output and standard error."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    try:
        p = subprocess.run(cmd, env=full_env, stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, errors='replace', timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise BenchError(f'{os.path.basename(cmd[0])} {" ".join(cmd[1:3])}: no end after '
                         f'{timeout} s') from e
    return p.returncode, p.stdout, p.stderr


def parse_result(path):
    """The lines every contender writes: times, value, bad, cpu, peak, and
    the processors each of its threads could run on ({tid: cpus text})."""
    times, value, bad, cpu, peak, tasks = [], None, None, None, None, {}
    with open(path) as f:
        for line in f:
            word, _, rest = line.rstrip('\n').partition(' ')
            if word == 'task':
                tid, _, cpus = rest.partition(' ')
                tasks[int(tid)] = cpus
            elif word == 't':
                times.append(int(float(rest)))
            elif word == 'value':
                value = rest
            elif word == 'bad':
                bad = int(rest)
            elif word == 'peak':
                peak = int(rest)
            elif word == 'cpu':
                a, b = rest.split()
                cpu = int(b) - int(a)
    if cpu is None or bad is None:
        raise BenchError(f'{path}: incomplete result')
    return times, value, bad, cpu, peak, tasks


# ---- where things run ------------------------------------------------------

def cpu_set(text):
    """The processors of a list such as Cpus_allowed_list's "0-3,7"."""
    cpus = set()
    for part in text.split(','):
        if part:
            lo, _, hi = part.partition('-')
            cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def process_tasks(pid, children=True):
    """{tid: Cpus_allowed_list} of every thread of pid and, with children,
    of its descendants' threads; threads that end while they are read are
    left out."""
    found = {}
    try:
        tids = os.listdir(f'/proc/{pid}/task')
    except OSError:
        return found
    kids = []
    for tid in tids:
        try:
            with open(f'/proc/{pid}/task/{tid}/status') as f:
                for line in f:
                    if line.startswith('Cpus_allowed_list:'):
                        found[int(tid)] = line.split(':', 1)[1].strip()
            if children:
                with open(f'/proc/{pid}/task/{tid}/children') as f:
                    kids += [int(k) for k in f.read().split()]
        except OSError:
            pass
    for kid in kids:
        found.update(process_tasks(kid))
    return found


def pinned_to(cpu):
    """What Popen runs in its child before the program: the program and
    every thread it makes later on cpu (threads inherit their maker's
    processors); None runs it where the bench runs."""
    if cpu is None:
        return None
    return lambda: os.sched_setaffinity(0, {cpu})


class Sim:
    """One rsdsim on a fresh pseudo-terminal, with its control socket."""

    def __init__(self, build, out, cpu=None):
        self.link = os.path.join(out, 'com1')
        self.control = os.path.join(out, 'ctl')
        # Its output goes to files: nobody reads it while the bench runs.
        with open(os.path.join(out, 'rsdsim.out'), 'w') as o, \
                open(os.path.join(out, 'rsdsim.err'), 'w') as e:
            self.proc = subprocess.Popen(
                [os.path.join(build, 'bin', 'rsdsim'), '--link', self.link, '--control',
                 self.control, '--quiet'],
                stdin=subprocess.DEVNULL, stdout=o, stderr=e, preexec_fn=pinned_to(cpu))
        for _ in range(500):
            if os.path.exists(self.link) and os.path.exists(self.control):
                break
            if self.proc.poll() is not None:
                break
            time.sleep(0.01)
        else:
            self.stop()
            raise BenchError('rsdsim made no link or control socket')
        if self.proc.poll() is not None:
            with open(os.path.join(out, 'rsdsim.err')) as e:
                raise BenchError('rsdsim did not start: ' + e.read().strip())

    def command(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(self.control)
            s.sendall((line + '\n').encode())
            answer = b''
            while not answer.endswith(b'\n'):
                data = s.recv(256)
                if not data:
                    break
                answer += data
        if answer.strip() != b'ok':
            raise BenchError(f'rsdsim {line!r}: {answer.decode().strip()}')

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---- statistics ------------------------------------------------------------

def median(v):
    s = sorted(v)
    n = len(s)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


def percentile(v, p):
    """Nearest rank."""
    s = sorted(v)
    return s[max(0, math.ceil(p / 100 * len(s)) - 1)]


# ---- the bench ---------------------------------------------------------------

class Bench:
    def __init__(self, build, out, quick, only=None):
        self.build = os.path.abspath(build)
        self.out = out
        self.quick = quick
        self.only = only  # the figures to run (a set of their numbers), None for all
        self.regina = shutil.which('regina')
        self.lib = os.path.join(self.build, 'lib')
        self.floor = os.path.join(self.build, 'bench', 'bench_floor')
        self.host = os.path.join(self.build, 'bench', 'bench_rexxhost')
        self.kzmsend = os.path.join(self.build, 'bin', 'kzmsend')
        self.peer = os.path.join(self.build, 'bench', 'bench_peer')
        self.relay = os.path.join(self.build, 'bench', 'bench_relay')
        self.serial = os.path.join(self.build, 'bench', 'bench_serial')
        self.rows = []
        self.notes = []
        self.sim_cpu = self.mine = self.serve_cpu = None
        self.placements = {}  # what the placement checks found, by contender
        self.summary = {}

    def check(self):
        missing = [p for p in (self.floor, self.host, self.peer, self.relay, self.serial,
                               os.path.join(self.build, 'bin', 'rsdsim'),
                               os.path.join(self.lib, 'libqvtrxr.so')) if not os.path.exists(p)]
        if self.regina is None:
            missing.append('regina (Debian regina-rexx)')
        if shutil.which('gnuplot') is None:
            missing.append('gnuplot (Debian gnuplot-nox)')
        if run([PYTHON, '-c', 'import serial'])[0] != 0:
            missing.append('python3-serial for ' + PYTHON)
        if missing:
            raise BenchError('missing: ' + ', '.join(missing))

    def system_env(self, extra=None):
        # A bus of its own: the tests of others may run a process of ours
        # on the user's bus at the same time.
        env = {'LD_LIBRARY_PATH': self.lib, 'QVTRXR_COM1': self.sim.link,
               'QVTKZM_BUS': os.path.join(self.out, 'bus', 'bus'),
               'PATH': os.path.join(self.build, 'bin') + ':' + os.environ.get('PATH', '')}
        for var in ('QVTKZM_TRACE', 'QVTKZM_TRACE_MAX'):
            env[var] = ''
        env.update(extra or {})
        return env

    def rexx(self, notify):
        """The interpreter that runs system.rexx for a notifier."""
        return [self.host if notify == 'host' else self.regina]

    def block(self, name, cmd, env, out_path, timeout=120):
        if os.path.exists(out_path):
            os.unlink(out_path)
        rc, _, err = run(cmd, env, timeout)
        if rc != 0 or not os.path.exists(out_path):
            raise BenchError(f'{name}: exit status {rc}: {err.strip()}')
        times, value, bad, cpu, peak, tasks = parse_result(out_path)
        if bad:
            raise BenchError(f'{name}: {bad} calls gave an unexpected value (last: {value})')
        self.placed(name, tasks, self.mine)
        return times, cpu, value, peak

    def placed(self, name, tasks, cpu):
        """Checks that every thread of a contender ({tid: Cpus_allowed_list},
        read from /proc) could run on cpu alone, and keeps what was found
        for the table's notes; fails the bench when one could run elsewhere.
        cpu None: nothing was pinned, nothing to check."""
        if not tasks:
            raise BenchError(f'placement: {name} reported none of its threads')
        wrong = {tid: cpus for tid, cpus in tasks.items() if cpu is not None and cpu_set(cpus) != {cpu}}
        if wrong:
            raise BenchError(f'placement: {name}: threads ' + ', '.join(
                f'{tid} on {cpus}' for tid, cpus in sorted(wrong.items())) + f', not on processor {cpu} alone')
        seen = self.placements.setdefault(name, {'cpus': set(), 'threads': 0, 'checks': 0})
        seen['cpus'].update(tasks.values())
        seen['threads'] = max(seen['threads'], len(tasks))
        seen['checks'] += 1
        if seen['checks'] == 1:
            print(f'placement: {name}: {len(tasks)} thread(s) ('
                  + ', '.join(f'{tid} on {cpus}' for tid, cpus in sorted(tasks.items())) + ')',
                  flush=True)

    def placed_process(self, name, pid, cpu):
        """Checks every thread of pid and of its descendants, as they are
        now.  The bench starts each program pinned (pinned_to), so that
        every thread it makes later, the kernel's bus and service threads
        among them, inherits the processor; it does not pin them again
        here, so that a thread that runs elsewhere fails the check instead
        of being put right after part of the run."""
        self.placed(name, process_tasks(pid), cpu)

    def interleaved(self, contenders, rounds, calls, warm, tag, per_round=None):
        """Runs each contender in `rounds` blocks of `calls` timed calls,
        turning the order every round; answers {name: (times, cpu)}, and
        fills per_round, when given, with {name: [median of each round]}."""
        results = {name: ([], 0) for name, _, _ in contenders}
        work = os.path.join(self.out, 'work')
        os.makedirs(work, exist_ok=True)
        for r in range(rounds):
            k = r % len(contenders)
            for name, make_cmd, env in contenders[k:] + contenders[:k]:
                out_path = os.path.join(work, f'{tag}-{name}.txt')
                env = env() if callable(env) else env
                times, cpu, _, _ = self.block(name, make_cmd(out_path, warm, calls), env, out_path)
                t, c = results[name]
                results[name] = (t + times, c + cpu)
                if per_round is not None:
                    per_round.setdefault(name, []).append(median(times))
        return results

    # -- figures 1, 2, 7 --------------------------------------------------------

    def round_trips(self):
        dev = self.sim.link
        trace7 = os.path.join(self.out, 'trace-fig7.txt')

        def traced_env():
            if os.path.exists(trace7):
                os.unlink(trace7)
            return self.system_env({'QVTKZM_TRACE': trace7})

        system = os.path.join(BENCH, 'rexx', 'system.rexx')
        contenders = [
            ('floor', lambda o, w, n: [self.floor, 'signon', o, dev, str(w), str(n)], {}),
            ('pyserial', lambda o, w, n: [PYTHON, os.path.join(BENCH, 'pyserial_client.py'), o, dev,
                                          str(w), str(n)], {}),
            ('rexx-stream', lambda o, w, n: [self.regina, os.path.join(BENCH, 'rexx', 'stream.rexx'),
                                             o, dev, str(w), str(n)], {}),
            ('RSDLocalSignon', lambda o, w, n: [self.regina, system, o, 'local', str(w), str(n)],
             self.system_env()),
            ('RSDLocalSignon+trace', lambda o, w, n: [self.regina, system, o, 'local', str(w), str(n)],
             traced_env),
        ]
        rounds, calls, warm = (4, 50, 10) if self.quick else (40, 50, 20)
        by_round = {}
        res = self.interleaved(contenders, rounds, calls, warm, 'fig1', by_round)
        stats = {}
        for name, (times, cpu) in res.items():
            us = [t / 1000 for t in times]
            stats[name] = {'calls': len(us), 'median_us': median(us), 'p99_us': percentile(us, 99),
                           'cpu_us_per_call': cpu / 1000 / len(us)}
            with open(os.path.join(self.out, f'fig1-{name}.txt'), 'w') as f:
                f.writelines(f'{u:.3f}\n' for u in us)
        self.summary['round_trips'] = stats
        self.summary['round_trip_blocks'] = {'rounds': rounds, 'calls': calls, 'warm': warm}
        self.trace7_lines = sum(1 for _ in open(trace7)) if os.path.exists(trace7) else 0

        f, s, t = stats['floor'], stats['RSDLocalSignon'], stats['RSDLocalSignon+trace']
        x = stats['rexx-stream']
        n = s['calls']
        # The library's call against what a REXX procedure gets without it:
        # the same interpreter's call and clock, the exchange in pure REXX.
        self.row('1', f'median round trip of RSDLocalSignon, {n} calls, / pure-REXX stream I/O\'s',
                 s['median_us'], x['median_us'], 'us', '<=', 1.0)
        # The same, round by round: each round's two medians were taken a
        # moment apart, so a machine whose speed drifts moves both.
        ratios = [a / b for a, b in zip(by_round['RSDLocalSignon'], by_round['rexx-stream'])]
        self.summary['round_trip_ratios_by_round'] = ratios
        self.row('1', f'the same, the median of the {len(ratios)} rounds\' ratios (each round\'s '
                 'medians, side by side)', median(ratios), None, '', '<=', 1.0, absolute=True,
                 extra=f'{min(ratios):.3f} to {max(ratios):.3f}')
        self.row('1', 'p99 round trip of RSDLocalSignon / floor', s['p99_us'], f['p99_us'], 'us',
                 '<=', 1.2)
        self.row('-', 'median round trip of RSDLocalSignon / floor (for comparison)', s['median_us'],
                 f['median_us'], 'us')
        p = stats['pyserial']
        self.row('2', 'CPU (user+sys) per RSDLocalSignon / pyserial', s['cpu_us_per_call'],
                 p['cpu_us_per_call'], 'us', '<=', 0.6)
        self.row('7', 'figure 1 median with QVTKZM_TRACE to a file / without', t['median_us'],
                 s['median_us'], 'us', '<=', 1.5)
        self.row('7', 'figure 1 p99 with QVTKZM_TRACE to a file / without', t['p99_us'], s['p99_us'],
                 'us', '<=', 1.5)
        for name in ('pyserial', 'rexx-stream'):
            self.row('-', f'median round trip of {name} / floor (for comparison)',
                     stats[name]['median_us'], f['median_us'], 'us')
        self.row('-', 'CPU per call of floor / pyserial (for comparison)', f['cpu_us_per_call'],
                 p['cpu_us_per_call'], 'us')

    # -- figures 3, 4 -----------------------------------------------------------

    def silent_call(self):
        self.sim.command('rule Q:silent')
        system = os.path.join(BENCH, 'rexx', 'system.rexx')
        try:
            trace = os.path.join(self.out, 'trace-silent.txt')
            capped = os.path.join(self.out, 'trace-silent-capped.txt')
            # The silent call writes some two dozen lines now that its poll is
            # counted: a cap below them shows that the cap holds.
            small_cap = 1024
            results = {}
            for path, cap in ((trace, None), (capped, small_cap)):
                if os.path.exists(path):
                    os.unlink(path)
                env = {'QVTKZM_TRACE': path}
                if cap:
                    env['QVTKZM_TRACE_MAX'] = str(cap)
                out_path = os.path.join(self.out, 'work', os.path.basename(path))
                os.makedirs(os.path.dirname(out_path), exist_ok=True)
                times, cpu, value, _ = self.block('silent RSDLocalSignon',
                                                  [self.regina, system, out_path, 'silent'],
                                                  self.system_env(env), out_path, timeout=60)
                results[path] = (times[0], cpu, value, os.path.getsize(path))
        finally:
            self.sim.command('clear')

        wall, cpu, value, size = results[trace]
        self.row('3', f'CPU of a call the device never answers (value {value}) / its wall time',
                 cpu / 1e6, wall / 1e6, 'ms', '<=', 0.002)
        records = self.records_of_call(trace)
        self.summary['silent'] = {'wall_ms': wall / 1e6, 'cpu_ms': cpu / 1e6, 'value': value,
                                  'trace_records_of_call': records, 'trace_file_bytes': size,
                                  'capped_file_bytes': results[capped][3], 'small_cap': small_cap}
        self.row('4', 'trace records written during the silent call', records, None, '', '<=', 50,
                 absolute=True)
        self.row('4', f'its trace file, bytes / cap {TRACE_CAP_DEFAULT}', size, TRACE_CAP_DEFAULT, 'B',
                 '<=', 1.0)
        csize = results[capped][3]
        capped_said = self.tail_says_capped(capped)
        self.row('4', f'the same with QVTKZM_TRACE_MAX={small_cap}: bytes / cap'
                 + ('' if capped_said else ' (no cap line!)'), csize, small_cap, 'B', '<=',
                 1.0 if capped_said else -1)

    @staticmethod
    def records_of_call(path):
        """Lines of the trace file from the request's GETMSG to its RETMSG."""
        count, inside = 0, False
        with open(path, errors='replace') as f:
            for line in f:
                if not inside and 'GETMSG type=2202' in line:
                    inside = True
                if inside:
                    count += 1
                    if 'RETMSG type=2202' in line:
                        return count
        raise BenchError(f'{path}: the silent call is not in the trace')

    @staticmethod
    def tail_says_capped(path):
        with open(path, errors='replace') as f:
            lines = f.read().splitlines()
        return bool(lines) and 'cap of' in lines[-1] and 'reached' in lines[-1]

    # -- figure 5 ---------------------------------------------------------------

    def choose_notifier(self):
        """kzmsend when the build has it and it reaches the process, else
        BenchNotify of bench_rexxhost; BENCH_NOTIFY=host chooses the latter."""
        if os.environ.get('BENCH_NOTIFY') == 'host':
            self.notes.append('The time stamp and the session key come from BenchNotify of '
                              'bench_rexxhost (BENCH_NOTIFY=host), a second process node of the '
                              'same kernel; the procedures run in bench_rexxhost, which hosts the '
                              'same Regina library as regina.')
            return 'host'
        if not os.path.exists(self.kzmsend):
            self.notes.append('kzmsend is not in the build yet: the time stamp and the session key '
                              'come from BenchNotify of bench_rexxhost (a second process node of the '
                              'same kernel), and the procedures run in bench_rexxhost, which hosts '
                              'the same Regina library as regina.')
            return 'host'
        out_path = os.path.join(self.out, 'work', 'probe.txt')
        os.makedirs(os.path.dirname(out_path), exist_ok=True)
        try:
            self.block('kzmsend probe', [self.regina, os.path.join(BENCH, 'rexx', 'system.rexx'),
                                         out_path, 'signon', 'kzmsend', TIME_STAMP, SESS_KEY, '0', '1'],
                       self.system_env(), out_path, timeout=60)
            self.notes.append('The time stamp and the session key come from kzmsend over the bus.')
            return 'kzmsend'
        except BenchError as e:
            self.notes.append(f'kzmsend is in the build but did not deliver ({e}); BenchNotify of '
                              'bench_rexxhost is used instead.')
            return 'host'

    def paced(self, notify):
        self.sim.command('pace on')
        try:
            system = os.path.join(BENCH, 'rexx', 'system.rexx')
            dev = self.sim.link
            rounds, calls, warm = (2, 5, 1) if self.quick else (5, 20, 2)
            full = [
                ('floor', lambda o, w, n: [self.floor, 'signon', o, dev, str(w), str(n), TIME_STAMP,
                                           SESS_KEY], {}),
                ('RSDSignon', lambda o, w, n: self.rexx(notify) + [system, o, 'signon', notify,
                                                                   TIME_STAMP, SESS_KEY, str(w), str(n)],
                 self.system_env()),
            ]
            res_full = self.interleaved(full, rounds, calls, warm, 'fig5')
            local = [
                ('floor', lambda o, w, n: [self.floor, 'signon', o, dev, str(w), str(n)], {}),
                ('RSDLocalSignon', lambda o, w, n: [self.regina, system, o, 'local', str(w), str(n)],
                 self.system_env()),
            ]
            res_local = self.interleaved(local, rounds, calls, warm, 'fig5local')
        finally:
            self.sim.command('pace off')

        stats = {}
        for label, res, cmd, reply in (('signon', res_full, SIGNON_CMD_BYTES, SIGNON_REPLY_BYTES),
                                       ('local', res_local, LOCAL_CMD_BYTES, LOCAL_REPLY_BYTES)):
            for name, (times, _) in res.items():
                stats[f'{label}/{name}'] = {'calls': len(times), 'median_ms': median(times) / 1e6,
                                            'p99_ms': percentile(times, 99) / 1e6}
            stats[f'{label}/wire_reply_ms'] = reply * BYTE_NS / 1e6
            stats[f'{label}/wire_exchange_ms'] = (cmd + reply) * BYTE_NS / 1e6
        self.summary['paced'] = stats
        sys_ms = stats['signon/RSDSignon']['median_ms']
        self.row('5', f'median sign-on round trip (RSDSignon), paced / wire time of the reply '
                 f'({SIGNON_REPLY_BYTES} B)', sys_ms, stats['signon/wire_reply_ms'], 'ms', '<=', 1.03)
        self.row('5', f'the same / wire time of command and reply ({SIGNON_CMD_BYTES + SIGNON_REPLY_BYTES} B)',
                 sys_ms, stats['signon/wire_exchange_ms'], 'ms', '<=', 1.03)
        self.row('-', 'floor\'s paced sign-on / wire time of the reply (for comparison)',
                 stats['signon/floor']['median_ms'], stats['signon/wire_reply_ms'], 'ms')
        self.row('-', f'median local sign-on round trip, paced / wire time of the reply '
                 f'({LOCAL_REPLY_BYTES} B)', stats['local/RSDLocalSignon']['median_ms'],
                 stats['local/wire_reply_ms'], 'ms')

    # -- figure 6 ---------------------------------------------------------------

    def make_text(self, path, size):
        """A text file of `size` bytes: lines of printable ASCII, most ending
        in CR LF, some in a bare LF, a few holding a lone CR."""
        rnd = random.Random(size)
        alphabet = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:-+*/()=<>'
        parts, n = [], 0
        while n < size:
            line = ''.join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 120)))
            if rnd.random() < 0.02:
                line += '\r' + line[:10]
            line += '\n' if rnd.random() < 0.1 else '\r\n'
            parts.append(line)
            n += len(line)
        data = ''.join(parts)[:size].encode('ascii')
        with open(path, 'wb') as f:
            f.write(data)

    def auth(self, notify):
        system = os.path.join(BENCH, 'rexx', 'system.rexx')
        dev = self.sim.link
        work = os.path.join(self.out, 'work')
        os.makedirs(work, exist_ok=True)
        reps = 1 if self.quick else 3
        stats = {}
        for size in (1_000_000, 10_000_000):
            label = f'{size // 1_000_000} MB'
            original = os.path.join(work, f'auth-{size}.txt')
            self.make_text(original, size)
            floor_tp, sys_runs, rss = [], [], []
            for rep in range(reps):
                order = ('floor', 'system') if rep % 2 == 0 else ('system', 'floor')
                for who in order:
                    if who == 'floor':
                        rc, text, err = run([self.floor, 'auth', dev, original, TIME_STAMP, SESS_KEY])
                        if rc != 0:
                            raise BenchError(f'floor auth: {err.strip()}')
                        fields = dict(kv.split('=', 1) for kv in text.split())
                        nbytes, mac = int(fields['bytes']), fields['mac']
                        floor_tp.append(nbytes / (int(fields['ns']) / 1e9))
                    else:
                        # RSDAuth stamps the file: every run gets a fresh copy.
                        copy = os.path.join(work, f'auth-{size}-stamped.txt')
                        shutil.copyfile(original, copy)
                        out_path = os.path.join(work, f'auth-{size}-result.txt')
                        times, _, _, peak = self.block(
                            'RSDAuth', self.rexx(notify) + [system, out_path, 'auth', notify, TIME_STAMP,
                                                            SESS_KEY, copy],
                            self.system_env(), out_path, timeout=300)
                        with open(copy, 'rb') as f:
                            sys_runs.append((times[0], f.read(8).decode(errors='replace')))
                        rss.append(peak)
            # Throughput in converted bytes a second.  The stamp must be the
            # floor's code, or the two did not send the same bytes.
            sys_tp = []
            for ns, stamp in sys_runs:
                if stamp != mac[:8]:
                    raise BenchError(f'RSDAuth {label}: file stamped {stamp!r}, the floor\'s code '
                                     f'begins {mac[:8]!r}')
                sys_tp.append(nbytes / (ns / 1e9))
            stats[label] = {'converted_bytes': nbytes, 'floor_MBps': median(floor_tp) / 1e6,
                            'system_MBps': median(sys_tp) / 1e6, 'system_maxrss_kB': max(rss),
                            'mac': mac}
            self.row('6', f'RSDAuth {label} throughput / floor (block wait -1)',
                     median(sys_tp) / 1e6, median(floor_tp) / 1e6, 'MB/s', '>=', 0.8)
        self.summary['auth'] = stats
        for name in os.listdir(work):
            if name.startswith('auth-') and name.endswith('.txt') and not name.endswith('result.txt'):
                os.unlink(os.path.join(work, name))  # 22 MB of text, made again by every run
        a, b = stats['1 MB']['system_maxrss_kB'], stats['10 MB']['system_maxrss_kB']
        self.row('6', 'peak RSS of RSDAuth 10 MB - 1 MB (kB), within 1024 kB', b - a, None, 'kB',
                 '<=', 1024, absolute=True, extra=f'{a} kB / {b} kB')

    # -- figures 8, 9, 10: the service between calls -------------------------------

    def serving(self, tag):
        """A procedure (serve.rexx) that has set the device up and sits in a
        shell command, started with every thread on the serving processor;
        answers its process and the pipe that lets it go."""
        work = os.path.join(self.out, 'work')
        os.makedirs(work, exist_ok=True)
        ready, fifo = os.path.join(work, f'{tag}.ready'), os.path.join(work, f'{tag}.fifo')
        for path in (ready, fifo):
            if os.path.exists(path):
                os.unlink(path)
        os.mkfifo(fifo)
        env = dict(os.environ)
        env.update(self.system_env())
        proc = subprocess.Popen([self.regina, os.path.join(BENCH, 'rexx', 'serve.rexx'), ready, fifo],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, preexec_fn=pinned_to(self.serve_cpu))
        for _ in range(2000):
            if os.path.exists(ready) or proc.poll() is not None:
                break
            time.sleep(0.01)
        if not os.path.exists(ready):
            proc.kill()
            raise BenchError('serve.rexx did not get ready: ' + proc.communicate()[1].decode().strip())
        # Its bus and service threads exist once the device is set up.
        self.placed_process('serve.rexx (the library)', proc.pid, self.serve_cpu)
        return proc, fifo

    @staticmethod
    def release(proc, fifo):
        with open(fifo, 'w') as f:
            f.write('go\n')
        try:
            rc = proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise BenchError('serve.rexx did not end')
        if rc != 0:
            raise BenchError(f'serve.rexx: exit status {rc}: {proc.stderr.read().decode().strip()}')

    def c_server(self, program):
        """bench_relay or bench_serial on the line and the bus, on the
        serving processor; answers its process once it listens."""
        bus = os.path.join(self.out, 'bus', 'bus')
        proc = subprocess.Popen([program, self.sim.link, bus], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=pinned_to(self.serve_cpu))
        line = proc.stdout.readline()
        if line.strip() != b'ready':
            proc.kill()
            raise BenchError(f'{os.path.basename(program)} did not get ready: '
                             + proc.communicate()[1].decode().strip())
        self.placed_process(os.path.basename(program), proc.pid, self.serve_cpu)
        return proc

    @staticmethod
    def c_stop(proc):
        proc.terminate()
        try:
            rc = proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise BenchError(f'{proc.args[0]} did not end')
        if rc != 0:
            raise BenchError(f'{proc.args[0]}: exit status {rc}: {proc.stderr.read().decode().strip()}')

    def server_run(self, who, tag, measure):
        """Runs measure() against a fresh server: 'library' (serve.rexx),
        'relay' or 'serial' (the C servers); answers what measure answered
        and the processor time the server's process took meanwhile (all of
        its threads).  Every thread of the server is checked before and
        after, so that a thread made during the run is seen too."""
        if who == 'library':
            proc, fifo = self.serving(tag)
            name = 'serve.rexx (the library)'
        else:
            proc = self.c_server(self.relay if who == 'relay' else self.serial)
            name = os.path.basename(proc.args[0])
        try:
            c0 = self.process_cpu_ns(proc.pid)
            result = measure()
            cpu = self.process_cpu_ns(proc.pid) - c0
            self.placed_process(name, proc.pid, self.serve_cpu)
        finally:
            if who == 'library':
                self.release(proc, fifo)
            else:
                self.c_stop(proc)
        return result, cpu

    @staticmethod
    def process_cpu_ns(pid):
        """Nanoseconds all threads of pid have spent on a processor."""
        total = 0
        for tid in os.listdir(f'/proc/{pid}/task'):
            try:
                with open(f'/proc/{pid}/task/{tid}/schedstat') as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass  # it ended meanwhile
        return total

    def many(self, out_path, programs, each):
        """bench_peer many: answers (answered, requests, wall ns)."""
        bus = os.path.join(self.out, 'bus', 'bus')
        rc, _, err = run([self.peer, 'many', out_path, bus, str(programs), str(each)], {}, 300)
        if rc != 0:
            raise BenchError(f'bench_peer many: exit status {rc}: {err.strip()}')
        wall = None
        with open(out_path) as f:
            for line in f:
                if line.startswith('wall '):
                    wall = int(line.split()[1])
        times, value, bad, _, _, tasks = parse_result(out_path)
        self.placed('bench_peer many', tasks, self.mine)
        return len(times) - bad, len(times), wall, value

    def service(self):
        dev = self.sim.link
        bus = os.path.join(self.out, 'bus', 'bus')
        work = os.path.join(self.out, 'work')
        os.makedirs(work, exist_ok=True)

        # Figure 8: one request at a time while the procedure is idle, and
        # the same requests through the minimal relay, in the same
        # placement, in interleaved rounds (the order turning every round),
        # with the floor's direct exchange among them.
        rounds, calls, warm = (3, 100, 20) if self.quick else (20, 200, 50)
        times8 = {'floor': [], 'library': [], 'relay': []}
        cpu8 = {'library': 0, 'relay': 0}
        floor_reply, codes = None, {}
        order = ['floor', 'library', 'relay']
        for r in range(rounds):
            k = r % len(order)
            for who in order[k:] + order[:k]:
                out_path = os.path.join(work, f'fig8-{who}.txt')
                if who == 'floor':
                    times, _, floor_reply, _ = self.block(
                        'bench_floor frame', [self.floor, 'frame', out_path, dev, str(warm), str(calls)],
                        {}, out_path)
                else:
                    (times, _, code, _), cpu = self.server_run(who, 'fig8', lambda: self.block(
                        'bench_peer latency', [self.peer, 'latency', out_path, bus, str(warm), str(calls)],
                        {}, out_path))
                    cpu8[who] += cpu
                    codes.setdefault(who, set()).add(code)
                times8[who] += times
        # The servers passed the floor's bytes: the device gave the same code.
        floor_code = bytes.fromhex(floor_reply)[18:34].decode()
        for who, got in codes.items():
            if got != {floor_code}:
                raise BenchError(f'{who}: the codes {got} are not the floor\'s {floor_code!r}')
        st = {who: {'calls': len(t), 'median_us': median(t) / 1000, 'p99_us': percentile(t, 99) / 1000}
              for who, t in times8.items()}
        for who in cpu8:
            st[who]['server_cpu_us_per_request'] = cpu8[who] / 1000 / len(times8[who])
        lib, relay, fl = st['library'], st['relay'], st['floor']
        self.row('8', f'median authentication request from another program, procedure idle, '
                 f'{lib["calls"]} requests, / the minimal C relay\'s (bench_relay), same placement',
                 lib['median_us'], relay['median_us'], 'us', '<=', 1.0)
        self.row('-', 'p99 of the same / the relay\'s (for comparison)', lib['p99_us'], relay['p99_us'], 'us')
        self.row('8', 'server CPU per request, the procedure\'s process / the relay\'s',
                 lib['server_cpu_us_per_request'], relay['server_cpu_us_per_request'], 'us', '<=', 1.5)
        self.row('-', 'median of the same / the floor\'s direct exchange (for comparison)',
                 lib['median_us'], fl['median_us'], 'us')
        self.row('-', 'median of the relay / the floor\'s direct exchange (for comparison)',
                 relay['median_us'], fl['median_us'], 'us')
        # A connection and nothing else (a connect, the greeting, a close):
        # what the server pays for it, the procedure's process beside the
        # relay, in interleaved rounds.
        conn_rounds, conn_count = (2, 200) if self.quick else (6, 1000)
        conn_cpu = {'library': 0, 'relay': 0}
        order = ['library', 'relay']
        for r in range(conn_rounds):
            for who in order[r % 2:] + order[:r % 2]:
                out_path = os.path.join(work, f'fig8c-{who}.txt')
                _, cpu = self.server_run(who, 'fig8c', lambda: self.block(
                    'bench_peer connects', [self.peer, 'connects', out_path, bus, str(conn_count)], {},
                    out_path))
                conn_cpu[who] += cpu
        per_conn = {who: cpu / 1000 / (conn_rounds * conn_count) for who, cpu in conn_cpu.items()}
        st['connect_close_server_cpu_us'] = per_conn
        self.row('8', 'server CPU per connect and close, the procedure\'s process / the relay\'s',
                 per_conn['library'], per_conn['relay'], 'us', '<=', 2.0)

        # What a request of another program costs at the least: one datagram
        # to another process and one back, on the processors the peer and
        # the servers use.
        out_path = os.path.join(work, 'fig8-pingpong.txt')
        cpu = [] if self.serve_cpu is None else [str(self.serve_cpu)]
        pp_t, _, _, _ = self.block('bench_peer pingpong', [self.peer, 'pingpong', out_path,
                                                           str(rounds * calls)] + cpu, {}, out_path)
        self.row('-', 'a bare round trip between two processes (a socket pair) / the floor\'s '
                 'exchange (for comparison)', median(pp_t) / 1000, fl['median_us'], 'us')

        # Figure 9: eight programs at once, against the ideal serial
        # server, in interleaved rounds; the floor's serial rate beside.
        programs, each = (8, 100) if self.quick else (8, 500)
        rounds9 = 2 if self.quick else 6
        got9 = {who: {'answered': 0, 'requests': 0, 'wall_ns': 0, 'cpu_ns': 0, 'values': set()}
                for who in ('library', 'serial')}
        floor_t = []
        order = ['floor', 'library', 'serial']
        for r in range(rounds9):
            k = r % len(order)
            for who in order[k:] + order[:k]:
                out_path = os.path.join(work, f'fig9-{who}.txt')
                if who == 'floor':
                    times, _, _, _ = self.block('bench_floor frame', [self.floor, 'frame', out_path, dev,
                                                                      '20', str(programs * each)],
                                                {}, out_path)
                    floor_t += times
                    continue
                (answered, requests, wall, value), cpu = self.server_run(
                    who, 'fig9', lambda: self.many(out_path, programs, each))
                g = got9[who]
                g['answered'] += answered
                g['requests'] += requests
                g['wall_ns'] += wall
                g['cpu_ns'] += cpu
                g['values'].add(value)
        for who, g in got9.items():
            if g['values'] != {floor_code}:
                raise BenchError(f'figure 9, {who}: the codes {g["values"]} are not the floor\'s')
        rate = {who: g['answered'] / (g['wall_ns'] / 1e9) for who, g in got9.items()}
        floor_rate = len(floor_t) / (sum(floor_t) / 1e9)
        lib9 = got9['library']
        self.row('9', f'{programs} programs x {each} requests at once, {rounds9} rounds: requests '
                 f'answered with their code', lib9['answered'], lib9['requests'], '', '>=', 1.0)
        self.row('9', 'their throughput / the ideal serial server\'s (bench_serial), same placement',
                 rate['library'], rate['serial'], 'req/s', '>=', 0.95)
        self.row('-', 'server CPU per request, the procedure\'s process / the ideal server\'s (for '
                 'comparison)', got9['library']['cpu_ns'] / 1000 / lib9['answered'],
                 got9['serial']['cpu_ns'] / 1000 / got9['serial']['answered'], 'us')
        self.row('-', 'throughput of the procedure / the floor\'s serial rate (for comparison)',
                 rate['library'], floor_rate, 'req/s')
        self.row('-', 'throughput of the ideal serial server / the floor\'s serial rate (for comparison)',
                 rate['serial'], floor_rate, 'req/s')

        # Figure 10: the processor an idle procedure with its bus open takes.
        seconds = 3 if self.quick else 10
        wall10 = []
        _, cpu10 = self.server_run('library', 'fig10', lambda: wall10.append(self.idle(seconds)))
        self.row('10', f'CPU of an idle procedure with its bus open, {seconds} s / wall time',
                 cpu10 / 1e6, wall10[0] * 1e3, 'ms', '<=', 0.0005)
        self.summary['service'] = {'fig8': st, 'fig9': {who: {k: v for k, v in g.items() if k != 'values'}
                                                        for who, g in got9.items()},
                                   'fig9_rate': rate, 'fig9_floor_rate': floor_rate,
                                   'fig10_cpu_ms': cpu10 / 1e6, 'fig10_wall_ms': wall10[0] * 1e3}

    @staticmethod
    def idle(seconds):
        t0 = time.monotonic()
        time.sleep(seconds)
        return time.monotonic() - t0

    # -- figure 13: overload, programs that retry after busy ----------------------

    def overload_run(self, out_path, programs, ms):
        """bench_peer overload: answers per program, the answered requests'
        times (ns), the requests late, and the code."""
        bus = os.path.join(self.out, 'bus', 'bus')
        rc, _, err = run([self.peer, 'overload', out_path, bus, str(programs), str(ms)], {}, 300)
        if rc != 0:
            raise BenchError(f'bench_peer overload {programs}: exit status {rc}: {err.strip()}')
        answers, late = [], 0
        with open(out_path) as f:
            for line in f:
                word, _, rest = line.strip().partition(' ')
                if word == 'program':
                    answers.append(int(rest))
                elif word == 'late':
                    late += int(rest)
        times, value, bad, _, _, tasks = parse_result(out_path)
        if bad:
            raise BenchError(f'figure 13, {programs} programs: {bad} answers with another code')
        self.placed('bench_peer overload', tasks, self.mine)
        return answers, times, late, value

    def overload(self):
        """Figure 13: 1, 8, 64 and 256 programs, each a process that connects,
        posts a request, waits for its answer and closes, over and over for a
        while, asking again after a busy verdict as the client library does;
        the library beside the ideal serial server and the relay, in
        interleaved rounds, in the same placement."""
        work = os.path.join(self.out, 'work')
        os.makedirs(work, exist_ok=True)
        counts = (1, 8, 64, 256)
        rounds, ms = (1, 500) if self.quick else (3, 2000)
        order = ['library', 'serial', 'relay']
        got = {(who, n): {'answered': 0, 'times': [], 'late': 0, 'cpu_ns': 0, 'ms': 0, 'spread': [],
                          'least': None, 'values': set()} for who in order for n in counts}
        for r in range(rounds):
            for i, n in enumerate(counts):
                k = (r + i) % len(order)
                for who in order[k:] + order[:k]:
                    out_path = os.path.join(work, f'fig13-{who}-{n}.txt')
                    (answers, times, late, value), cpu = self.server_run(
                        who, 'fig13', lambda: self.overload_run(out_path, n, ms))
                    g = got[(who, n)]
                    g['answered'] += sum(answers)
                    g['times'] += times
                    g['late'] += late
                    g['cpu_ns'] += cpu
                    g['ms'] += ms
                    g['least'] = min(answers) if g['least'] is None else min(g['least'], min(answers))
                    g['spread'].append(max(answers) / min(answers) if min(answers) > 0 else float('inf'))
                    g['values'].add(value)
        codes = set().union(*(g['values'] for g in got.values())) - {''}
        if len(codes) > 1:
            raise BenchError(f'figure 13: the servers gave different codes {codes}')
        summary = {}
        for n in counts:
            lib, ser, rel = got[('library', n)], got[('serial', n)], got[('relay', n)]
            rate = {who: g['answered'] / (g['ms'] / 1000) for who, g in
                    (('library', lib), ('serial', ser), ('relay', rel))}
            cpu = {who: g['cpu_ns'] / 1000 / max(g['answered'], 1) for who, g in
                   (('library', lib), ('serial', ser), ('relay', rel))}
            p99 = {who: percentile(g['times'], 99) / 1e6 if g['times'] else float('inf') for who, g in
                   (('library', lib), ('serial', ser), ('relay', rel))}
            spread = {who: max(g['spread']) for who, g in (('library', lib), ('serial', ser), ('relay', rel))}
            goal = n >= 64
            self.row('13', f'{n} program(s) retrying after busy: throughput / the ideal serial server\'s',
                     rate['library'], rate['serial'], 'req/s', '>=' if goal else None, 0.9 if goal else None)
            self.row('-', f'{n}: p99 of a request (connect to answer) / the ideal serial server\'s '
                     '(for comparison)', p99['library'], p99['serial'], 'ms')
            self.row('13' if goal else '-', f'{n}: answers per program, max / min, the library (the ideal '
                     f'server: {spread["serial"]:.2f}, the relay: {spread["relay"]:.2f})', spread['library'],
                     None, '', '<=' if goal else None, 2.0 if goal else None, absolute=True)
            self.row('13' if goal else '-', f'{n}: requests not answered within their time limit (30 s), '
                     'the library', lib['late'], None, '', '<=' if goal else None, 0 if goal else None,
                     absolute=True)
            self.row('13' if goal else '-', f'{n}: server CPU per request, the procedure\'s process / the '
                     'ideal server\'s', cpu['library'], cpu['serial'], 'us', '<=' if goal else None,
                     1.5 if goal else None)
            self.row('-', f'{n}: throughput of the relay / the ideal serial server\'s (for comparison)',
                     rate['relay'], rate['serial'], 'req/s')
            summary[n] = {'rate': rate, 'server_cpu_us_per_request': cpu, 'p99_ms': p99,
                          'answers_max_over_min': spread,
                          'late': {who: got[(who, n)]['late'] for who in order}}
        self.summary['overload'] = {'rounds': rounds, 'ms': ms, 'by_programs': summary}

    # -- figures 11, 12: turns and the door during a call ------------------------

    @staticmethod
    def bus_post(sock, rid, record, type_, payload):
        """One POST frame of the bus (version 2) with request id rid."""
        header = bytes(12) + (0).to_bytes(4, 'little') * 3 + bytes(2) + type_.to_bytes(4, 'little') \
            + (0).to_bytes(4, 'little') + len(payload).to_bytes(4, 'little')
        name = record.encode()
        sock.send(b'\x03' + rid.to_bytes(4, 'little') + len(name).to_bytes(2, 'little') + name
                  + header + payload)

    def turns(self):
        rsdsim = os.path.join(self.build, 'bin', 'rsdsim')
        work = os.path.join(self.out, 'work', 'turns')
        os.makedirs(work, exist_ok=True)
        link, bus = os.path.join(work, 'com1'), os.path.join(work, 'bus')
        fifo, result = os.path.join(work, 'go.fifo'), os.path.join(work, 'result.txt')
        for path in (fifo, result):
            if os.path.exists(path):
                os.unlink(path)
        os.mkfifo(fifo)
        delay = 200  # ms: each authentication request is one exchange of this length
        sim = subprocess.Popen([rsdsim, '--link', link, '--quiet', '--rule', f'A:delay={delay}',
                                '--rule', 'P:delay=3000'], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               preexec_fn=pinned_to(self.sim_cpu))
        proc = None
        try:
            for _ in range(500):
                if os.path.exists(link):
                    break
                time.sleep(0.01)
            env = dict(os.environ)
            env.update(self.system_env())
            env.update({'QVTRXR_COM1': link, 'QVTKZM_BUS': bus})
            env.pop('QVTKZM_TRACE', None)
            os.chmod(work, 0o700)  # the bus's directory is the user's alone
            proc = subprocess.Popen([self.regina, os.path.join(BENCH, 'rexx', 'turns.rexx'), fifo, result],
                                    env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, preexec_fn=pinned_to(self.serve_cpu))
            for _ in range(2000):
                if os.path.exists(result) or proc.poll() is not None:
                    break
                time.sleep(0.01)
            if not os.path.exists(result):
                raise BenchError('turns.rexx did not get ready: ' + (
                    proc.communicate(timeout=5)[1].decode().strip() if proc.poll() is not None else 'still running'))
            self.placed_process('turns.rexx (the library)', proc.pid, self.serve_cpu)
            self.placed_process('rsdsim of figures 11, 12', sim.pid, self.sim_cpu)

            # Figure 11: N requests of N programs are in hand or waiting when
            # the call comes; it waits for them and its own exchange.
            n = 4
            frame = (b'\x1b~~A}~G0' + TIME_STAMP.encode() + b'}~G3' + SESS_KEY.encode() + b'}~{turns}\x1b~~}')
            peers = [subprocess.Popen([self.kzmsend, '--bus', bus, '--timeout', '30', 'authenticate',
                                       frame.hex()], env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL) for _ in range(n)]
            for _ in range(500):
                rc, status, _ = run([self.kzmsend, '--bus', bus, 'status', '--json'], env, 10)
                if rc == 0 and json.loads(status)['requests_waiting'] >= n:
                    break
                time.sleep(0.005)
            else:
                raise BenchError(f'the {n} requests of figure 11 never waited together')
            with open(fifo, 'w') as f:
                f.write('go\n')
            waited = None
            for _ in range(3000):
                with open(result) as f:
                    for line in f:
                        if line.startswith('waited '):
                            waited = float(line.split()[1])
                if waited is not None:
                    break
                time.sleep(0.01)
            failed = [rc for rc in (p.wait(30) for p in peers) if rc != 0]
            if failed:
                raise BenchError(f'figure 11: kzmsend gave {failed} for requests the call waited behind')
            if waited is None:
                raise BenchError('turns.rexx gave no time for its call')
            exchanges = waited * 1000 / delay
            self.row('11', f'a call behind {n} requests of other programs: its wait in exchanges / '
                     f'(N + 1)', exchanges, n + 1, 'exch', '<=', 1.0)

            # Figure 12: the door's verdict while the procedure is in a long
            # call, against a bare round trip between two processes, both
            # measured here, in the same placement.
            with open(fifo, 'w') as f:
                f.write('go\n')
            time.sleep(0.5)
            count = 50 if self.quick else 500
            verdict_t = []
            with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
                s.connect(bus)
                s.recv(64)  # HELLO
                for i in range(count):
                    t0 = time.perf_counter_ns()
                    self.bus_post(s, i + 1, 'RXRPIDID', 2001, b'RSD001\0')
                    answer = s.recv(512)
                    verdict_t.append(time.perf_counter_ns() - t0)
                    if answer[0] != 0x83 or answer[6] != 0:
                        raise BenchError(f'the verdict was no OK: {answer!r}')
            self.placed_process('turns.rexx (the library)', proc.pid, self.serve_cpu)
            a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            child = os.fork()
            if child == 0:
                a.close()
                if self.serve_cpu is not None:
                    os.sched_setaffinity(0, {self.serve_cpu})
                while True:
                    data = b.recv(512)
                    if not data:
                        os._exit(0)
                    b.send(data)
            b.close()
            bare_t = []
            for i in range(count):
                t0 = time.perf_counter_ns()
                a.send(b'x' * 70)
                a.recv(512)
                bare_t.append(time.perf_counter_ns() - t0)
            a.close()
            os.waitpid(child, 0)
            self.row('12', f'the door\'s verdict during a 3 s call, median of {count} / a bare round '
                     f'trip between two processes', median(verdict_t) / 1000, median(bare_t) / 1000,
                     'us', '<=', 2.0)
            self.summary['turns'] = {'fig11_waited_s': waited, 'fig11_exchanges': exchanges,
                                     'fig12_verdict_us': median(verdict_t) / 1000,
                                     'fig12_bare_us': median(bare_t) / 1000}
        finally:
            if proc is not None:
                try:
                    proc.wait(30)
                except subprocess.TimeoutExpired:
                    proc.kill()
            sim.terminate()
            sim.wait(10)

    def pin(self):
        """Where everything runs: the simulator on one processor, every
        contender on another (the bench itself too, so that what it starts
        is there from its first instruction), and a program that serves
        other programs (the procedure of figures 8 to 13 and the C servers
        beside it) with every one of its threads on a third.  A process
        that wakes on a processor other than the one it slept on pays for
        cold caches, the more the bigger it is, and which one the scheduler
        picks is chance.  BENCH_CPUS=SIM,CONTENDERS[,SERVER] chooses them;
        BENCH_CPUS=none leaves the scheduler free."""
        want = os.environ.get('BENCH_CPUS', '')
        cpus = sorted(os.sched_getaffinity(0))
        if want == 'none' or len(cpus) < 2:
            self.notes.append('The processes were not pinned to processors.')
            return
        if want:
            chosen = [int(x) for x in want.split(',')]
            if len(chosen) not in (2, 3) or len(set(chosen)) != len(chosen):
                raise BenchError(f'BENCH_CPUS={want}: SIM,CONTENDERS[,SERVER], three processors apart')
            self.sim_cpu, self.mine = chosen[:2]
            self.serve_cpu = chosen[2] if len(chosen) == 3 else None
        else:
            self.sim_cpu, self.mine = cpus[-1], cpus[-2]
        if self.serve_cpu is None and len(cpus) >= 3:
            self.serve_cpu = next(c for c in reversed(cpus) if c not in (self.sim_cpu, self.mine))
        os.sched_setaffinity(0, {self.mine})  # the contenders inherit it
        self.notes.append(f'rsdsim ran on processor {self.sim_cpu}, every contender on processor '
                          f'{self.mine}, the serving programs of figures 8 to 13 (the procedure, every '
                          f'thread of its process, and the C servers) on processor {self.serve_cpu} '
                          '(BENCH_CPUS=SIM,CONTENDERS[,SERVER] to choose, =none not to pin).  Every '
                          'program is started on its processor, so every thread it makes inherits it; '
                          'the bench checks each thread of each contender (Cpus_allowed_list of '
                          '/proc/PID/task/*/status) and stops when one could run elsewhere.')

    def placement_note(self):
        """What the placement checks found, one line for the notes."""
        if not self.placements:
            return
        parts = [f'{name}: {p["threads"]} thread(s) on {"/".join(sorted(p["cpus"]))} ({p["checks"]} checks)'
                 for name, p in self.placements.items()]
        self.notes.append('Placement found: ' + '; '.join(parts) + '.')
        self.summary['placement'] = {name: {'cpus': sorted(p['cpus']), 'threads': p['threads'],
                                            'checks': p['checks']} for name, p in self.placements.items()}

    # -- the table --------------------------------------------------------------

    def row(self, fig, what, value, base, unit, op=None, goal=None, absolute=False, extra=''):
        if absolute or base is None:
            ratio = value
        else:
            ratio = value / base if base else float('inf')
        if op is None:
            verdict = ''
        elif goal is not None and goal < 0:
            verdict = 'MISS'
        elif op == '<=':
            verdict = 'PASS' if ratio <= goal else 'MISS'
        else:
            verdict = 'PASS' if ratio >= goal else 'MISS'
        self.rows.append({'fig': fig, 'what': what, 'value': value, 'base': base, 'unit': unit,
                          'ratio': ratio, 'op': op, 'goal': abs(goal) if goal is not None else None,
                          'verdict': verdict, 'absolute': absolute, 'extra': extra})

    def table(self):
        def num(v):
            if v is None:
                return ''
            if isinstance(v, int) or abs(v) >= 1000:
                return f'{v:,.0f}'
            return f'{v:.3g}' if abs(v) < 10 else f'{v:.1f}'

        lines = ['| # | figure | value | baseline | ratio | goal | result |',
                 '|---|---|---|---|---|---|---|']
        for r in self.rows:
            value = f'{num(r["value"])} {r["unit"]}'.strip()
            base = f'{num(r["base"])} {r["unit"]}'.strip() if r['base'] is not None else (r['extra'] or '')
            ratio = num(r['ratio']) if r['absolute'] or r['base'] is None else f'{r["ratio"]:.3f}'
            goal = f'{r["op"]} {num(r["goal"])}' if r['op'] else ''
            lines.append(f'| {r["fig"]} | {r["what"]} | {value} | {base} | {ratio} | {goal} | '
                         f'{r["verdict"]} |')
        return '\n'.join(lines)

    def plot(self):
        names = ['floor', 'rexx-stream', 'RSDLocalSignon', 'RSDLocalSignon+trace', 'pyserial']
        for name in names:
            with open(os.path.join(self.out, f'fig1-{name}.txt')) as f:
                us = sorted(float(x) for x in f)
            with open(os.path.join(self.out, f'fig1-{name}.cdf'), 'w') as f:
                n = len(us)
                f.writelines(f'{u:.3f} {(i + 1) / n:.5f}\n' for i, u in enumerate(us))
        stats = self.summary['round_trips']
        title = (f'Local sign-on round trips on a pseudo-terminal, {stats["floor"]["calls"]} calls each '
                 f'({os.cpu_count()} cores, {datetime.date.today()})')
        rc, _, err = run(['gnuplot', '-e', f'outdir="{self.out}"', '-e', f'plottitle="{title}"',
                             os.path.join(BENCH, 'plot.gp')])
        if rc != 0:
            raise BenchError('gnuplot: ' + err.strip())

    def go(self):
        self.check()
        self.notes += [
            'Round trips: each contender times its own calls (C++ steady_clock, Python '
            'perf_counter_ns, REXX TIME(\'E\'), microseconds in Regina), in blocks of calls in '
            'fresh processes, the order of the contenders turning every round; the first calls of '
            'every block are not timed.',
            'CPU: user and system time together, the nanoseconds on a processor that '
            '/proc/self/schedstat shows, read by each contender right before and after its timed '
            'calls.',
            'Figure 4 counts the lines of the QVTKZM_TRACE file from the silent request\'s GETMSG '
            'to its RETMSG; the silent call of figure 3 is the same call.',
            'Figure 5: a pseudo-terminal has no baud rate; rsdsim --pace paces its replies, and '
            'the command arrives at once.  The goal is checked against the wire time of the '
            'reply (the bytes that are paced), the stricter of the two ratios shown.',
            'Figure 6: the file is text with CR LF line ends; the stamp RSDAuth writes into the '
            'file is checked against the code the floor got for the same bytes.  Peak RSS is the '
            'VmHWM of the process that called RSDAuth.',
        ]
        os.makedirs(os.path.join(self.out, 'bus'), mode=0o700)
        self.pin()
        self.sim = Sim(self.build, self.out, self.sim_cpu)
        self.placed_process('rsdsim', self.sim.proc.pid, self.sim_cpu)
        wanted = lambda *figs: self.only is None or bool(self.only & set(figs))
        try:
            if wanted('1', '2', '7'):
                self.round_trips()
            if wanted('3', '4'):
                self.silent_call()
            if wanted('5', '6'):
                notify = self.choose_notifier()
                if wanted('5'):
                    self.paced(notify)
                if wanted('6'):
                    self.auth(notify)
            if wanted('8', '9', '10'):
                self.service()
            if wanted('11', '12'):
                self.turns()
            if wanted('13'):
                self.overload()
            # Figure 14, the real wire's pace: bench/wirefig.py.
            if wanted('14'):
                import wirefig
                wirefig.figure(self)
            self.placed_process('rsdsim', self.sim.proc.pid, self.sim_cpu)
        finally:
            self.sim.stop()
        self.placement_note()
        if wanted('1'):
            self.plot()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('build', help='the build directory (with bin/rsdsim, lib/, bench/)')
    ap.add_argument('--quick', action='store_true', help='fewer calls: a smoke test, not a result')
    ap.add_argument('--only', metavar='FIGURES',
                    help='run only these figures, e.g. 3,4 (the figures measured together run together)')
    args = ap.parse_args()
    only = None
    if args.only:
        only = {f.strip() for f in args.only.split(',') if f.strip()}
        unknown = only - {str(n) for n in range(1, 15)}
        if unknown:
            ap.error('no such figure: ' + ', '.join(sorted(unknown)))
    out = os.path.join(BENCH, 'out')
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    bench = Bench(args.build, out, args.quick, only)
    started = datetime.datetime.now()
    try:
        bench.go()
    except BenchError as e:
        print(f'bench: {e}', file=sys.stderr)
        return 2
    cpu_model = ''
    try:
        with open('/proc/cpuinfo') as f:
            cpu_model = next((l.split(':', 1)[1].strip() for l in f if l.startswith('model name')), '')
    except OSError:
        pass
    head = (f'Benchmarks of {started:%Y-%m-%d %H:%M}, {os.cpu_count()} cores ({cpu_model}), '
            f'Linux {platform.release()}, build {args.build}'
            + (' -- QUICK RUN, not a result' if args.quick else '')
            + (f' -- figures {args.only} only' if only else ''))
    table = bench.table()
    text = head + '\n\n' + table + '\n\n' + '\n'.join(bench.notes) + '\n'
    print(text)
    print(f'raw data and fig1.png in {out}')
    with open(os.path.join(out, 'table.md'), 'w') as f:
        f.write(text)
    bench.summary['rows'] = bench.rows
    bench.summary['notes'] = bench.notes
    bench.summary['machine'] = {'cores': os.cpu_count(), 'cpu': cpu_model, 'kernel': platform.release(),
                                'date': started.isoformat(timespec='seconds')}
    with open(os.path.join(out, 'summary.json'), 'w') as f:
        json.dump(bench.summary, f, indent=1)
    return 1 if any(r['verdict'] == 'MISS' for r in bench.rows) else 0


if __name__ == '__main__':
    sys.exit(main())
