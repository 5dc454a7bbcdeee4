"""The local sign-on as a user would write it with pyserial (Debian's
python3-serial): write the command, read_until the CR.

    pyserial_client.py OUT DEVICE WARM CALLS

OUT receives the same lines as from the REXX procedures: "t NANOSECONDS"
per timed call, "value", "bad" and "cpu BEFORE AFTER" (nanoseconds on a
processor from /proc/self/schedstat), then "task TID CPUS" for each thread.
"""
import os
import sys
import time

import serial

FRAME = b'\x1b~~Q}~{  secret}'


def cpu():
    with open('/proc/self/schedstat') as f:
        return int(f.read().split()[0])


def main():
    out, device, warm, calls = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    port = serial.Serial(device, 9600)
    for _ in range(warm):
        port.write(FRAME)
        port.read_until(b'\r')
    times = []
    bad = 0
    reply = b''
    cpu0 = cpu()
    for _ in range(calls):
        t0 = time.perf_counter_ns()
        port.write(FRAME)
        reply = port.read_until(b'\r')
        times.append(time.perf_counter_ns() - t0)
        if not reply.startswith(b'\x1b~~000'):
            bad += 1
    cpu1 = cpu()
    port.close()
    with open(out, 'w') as f:
        for t in times:
            f.write(f't {t}\n')
        f.write(f'value {reply.hex().upper()}\nbad {bad}\ncpu {cpu0} {cpu1}\n')
        for tid in os.listdir('/proc/self/task'):
            with open(f'/proc/self/task/{tid}/status') as status:
                cpus = next(l.split(':', 1)[1].strip() for l in status
                            if l.startswith('Cpus_allowed_list:'))
            f.write(f'task {tid} {cpus}\n')


if __name__ == '__main__':
    main()
