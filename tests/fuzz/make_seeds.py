#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/).

Run it again after changing an input layout; inputs that the fuzzers found
(crash-*, finding-*) live beside the seeds and are kept.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ESC = b"\x1b"
CR = b"\r"
TEXT32 = b"0123456789ABCDEFGHIJKLMNOPQRSTUV"
A_COMMAND = ESC + b"~~A}~G0202612221200}~G3K3Y123}~{data}" + ESC + b"~~}"
SP_CHANGE = ESC + b"~~N}~{  hacker}"  # what an attacker would add: a supervisor password change


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def reply(status=b"000", data=b""):
    return ESC + b"~~" + status + b" " + data + CR


# ---- reply: [chunk, flags] + line bytes; flags bits 0-3 are the kind
SIGNON = reply(data=b"SRSD001   " + TEXT32)
SETUP = reply(data=b"00000000 RSD001")
AUTH = reply(data=b"MRSD001    0123456789ABCDEF")
seeds = {
    "signon": (0, 1, SIGNON),
    "setup": (0, 2, SETUP),
    "setup-refused": (0, 2, reply(data=b"01000000 RSD001")),
    "local-x": (0, 4, reply(data=b"X")),
    "local-0": (0, 4, reply(data=b"0")),
    "auth": (0, 5, AUTH),
    "sup-x": (0, 6, reply(data=b"X")),
    "sp-0": (0, 7, reply(data=b"0")),
    "up-1": (0, 8, reply(data=b"1")),
    "pswd": (0, 9, SIGNON),
    "unknown-kind": (0, 3, SIGNON),
    "status-010": (0, 4, reply(b"010")),
    "status-081": (0, 4, reply(b"081")),
    "status-099": (0, 4, reply(b"099")),
    "status-abc": (0, 4, reply(b"ABC", b"X")),
    "noise-10": (0, 4, b"#" * 10 + reply(data=b"X")),
    "noise-11": (0, 4, b"#" * 11 + reply(data=b"X")),
    "noise-nul-lf": (0, 4, b"\x00\n\x00\n\x00\n\x00\n\x00\n" + reply(data=b"X")),
    "one-byte-at-a-time": (1, 1, SIGNON),
    "chunks-of-7": (7, 2, SETUP),
    "late-then-next": (0, 4, reply(data=b"X") + reply(data=b"0")),
    "leftovers-then-reply": (3, 1, b"\x1b~~000 1" + CR + SIGNON),
    "longer-than-buffer": (0, 4, ESC + b"~~000" + b"A" * 300 + CR),
    "buffer-full-then-cr": (64, 4, b"A" * 254 + CR),
    "hangup-mid-reply": (0, 0x21, SIGNON[:20]),
    "cr-in-data": (0, 1, reply(data=b"SRSD\r01   " + TEXT32)),
    "short-signon": (0, 1, reply(data=b"SRSD001   " + TEXT32[:31])),
    "tick-wrap": (5, 0x11, SIGNON),
    "slow-line": (1, 0x81, SIGNON),
    "goal-passes-mid-reply": (1, 0xC1, SIGNON),
    "silence": (0, 4, b""),
    "malformed": (0, 4, ESC + b"~x000 X" + CR),
}
for name, (chunk, flags, line) in seeds.items():
    write("reply", name, bytes([chunk, flags]) + line)

# ---- rexxargs: [chunk] then operations (see rexxargs_fuzz.cpp)
SETUP_COM1, KEYS, NOWAIT = 13, 14, 15


def call(what, *args, argmode=0, answer=0):
    out = bytes([what | argmode << 4 | answer << 6])
    for a in args:
        out += bytes([len(a)]) + a
    return out


def note(what, text):
    return bytes([what, len(text)]) + text


rex = {
    "setup-com3": call(0, b"com3"),
    "setup-bad-names": call(0, b"COM0") + call(0, b"COM5") + call(0, b"LPT1") + call(0, b"COM") +
    call(0, b"COM01") + call(0, b"COM3X") + call(0, b"COM 2"),
    "setup-no-reply-then-again": call(0, b"COM1", answer=3) + call(0, b"COM1") + call(2, b"abc"),
    "setup-refused-data": call(0, b"COM2", answer=1) + call(0, b"COM2", answer=2),
    "setup-twice": bytes([SETUP_COM1, SETUP_COM1]),
    "signon": bytes([SETUP_COM1, KEYS, NOWAIT]) + call(3, b"password"),
    "signon-keys-pending": bytes([SETUP_COM1, KEYS]) + call(3, b"password") + call(7, b"0") + call(3, b"pw"),
    "signon-bad": bytes([SETUP_COM1, KEYS, NOWAIT]) + call(3, b"a}b") + call(3, b"a~") +
    call(3, b"x" * 17) + call(3, b"nul\x00x"),
    "changepswd": bytes([SETUP_COM1, KEYS, NOWAIT]) + call(1, b"1234567") + call(1, b"12345678") +
    call(1, b"1234567890123456", answer=2),
    "short-passwords": bytes([SETUP_COM1]) + call(2, b"secret") + call(4, b"super", answer=1) +
    call(5, b"12345678") + call(6, b"123456789") + call(6, b"pw", answer=3),
    "before-setup": call(1, b"x") + call(2, b"x") + call(3, b"x") + call(4, b"x") + call(5, b"x") + call(6, b"x"),
    "odd-timestamp": bytes([SETUP_COM1]) + note(10, b"2026122212001X") + note(11, b"K3Y12345") +
    note(12, b"RSD9") + call(7, b"1") + call(3, b"pw"),
    "refused-notes": bytes([SETUP_COM1, KEYS, NOWAIT]) + note(10, b"12}" + ESC + b"~~N}") + note(11, b"K~") +
    note(10, b"12\r") + note(11, b"K\0X") + note(12, b"R" + ESC) + call(7, b"1") + call(3, b"password"),
    "empty-notes": bytes([SETUP_COM1]) + note(10, b"") + note(11, b"") + call(7, b"1") + call(3, b"pw"),
    "reset-then-signon": bytes([SETUP_COM1, KEYS, NOWAIT]) + call(8) + call(3, b"password"),
    "reset-with-pending": bytes([SETUP_COM1, KEYS]) + call(8) + call(3, b"password"),
    "blockwait": call(7, b"250") + call(7, b"abc") + call(7, b"-5") + call(7, b" +12") +
    call(7, b"99999999999") + call(7, b"-40000"),
    "argument-counts": call(0, argmode=1) + call(0, b"COM1", b"x", argmode=2) + bytes([2 | 3 << 4, 0x05]) +
    bytes([2 | 3 << 4, 0x85]) + b"abcde" + bytes([8 | 3 << 4, 0x83]) + b"abc" + call(9, b"x", argmode=2) + call(9),
    "chunked-line": bytes([1, SETUP_COM1, KEYS, NOWAIT]) + call(3, b"password"),
}
for name, ops in rex.items():
    chunk = b"" if name == "chunked-line" else b"\x00"
    write("rexxargs", name, chunk + ops)

# ---- frames: [mode] then a file's bytes (even) or a service buffer (odd)
FILE, SERVICE = b"\x00", b"\x01"
frames = {
    "file-plain": FILE + b"12345678 first line\r\nsecond line\n",
    "file-empty": FILE,
    "file-short": FILE + b"abc",
    "file-esc": FILE + b"some " + ESC + b" text",
    "file-close-and-tail": FILE + b"data}" + ESC + b"~~}" + SP_CHANGE + b" and more",
    "file-esc-behind-crlf": FILE + b"line\r\n" + ESC + b"~~P}~{  hacker}",
    "file-esc-after-ctrl-z": FILE + b"the text\x1a" + ESC + b"~~N}",
    "file-esc-in-third-block": FILE + b"q" * 1100 + ESC + b"x",
    "file-cr-at-block-end": FILE + b"x" * 511 + b"\r\nyz",
    "file-braces-and-tildes": FILE + b"}~}~{~G0}",
    "service-good": SERVICE + A_COMMAND,
    "service-shortest": SERVICE + ESC + b"~~A}" + ESC + b"~~}",
    "service-sp-change": SERVICE + SP_CHANGE,
    "service-two-commands": SERVICE + A_COMMAND + A_COMMAND,
    "service-inner-esc": SERVICE + ESC + b"~~A}~{x}" + SP_CHANGE + ESC + b"~~}",
    "service-no-closing": SERVICE + A_COMMAND[:-4],
    "service-noise-before": SERVICE + b"x" + A_COMMAND,
    "service-tail-behind": SERVICE + A_COMMAND + b"x",
    "service-overlap": SERVICE + ESC + b"~~A}~~}",
    "service-empty": SERVICE,
    "service-long": SERVICE + ESC + b"~~A}~{" + b"d" * 5000 + b"}" + ESC + b"~~}",
}
for name, data in frames.items():
    write("frames", name, data)

# ---- wsprintf: [mode] then pieces or values


def text(s):
    return struct.pack("<H", len(s)) + s


wsp = {
    "setup": bytes([0]),
    "signon": bytes([1]) + text(b"202612221200") + text(b"K3Y123") + text(b"password"),
    "signon-13": bytes([1]) + text(b"2026122212001") + text(b"K3Y123") + text(b"1234567890123456"),
    "local": bytes([2]) + text(b"abc"),
    "local-long": bytes([2]) + text(b"x" * 1100),
    "auth-header": bytes([6]) + text(b"202612221200") + text(b"KEY"),
    "write-length": bytes([12]) + struct.pack("<h", -5),
    "queues": bytes([14]) + struct.pack("<HH", 65535, 7),
    "time": bytes([17]) + struct.pack("<I", 0xFFFFFFFF),
    "li": bytes([21]) + struct.pack("<i", -2147483648),
    "built-mixed": bytes([0x83, 0x15, 9, 0x04, 1, 0x00, ord("x"), 0x59, 0]) + text(b"ab") + struct.pack("<H", 42),
    "built-wide": bytes([0x81, 0x21, 0, 0x01, 0]) + text(b"v"),
}
for name, data in wsp.items():
    write("wsprintf", name, data)

# ---- bus: [mode] then one datagram (even mode) or 2-byte-length datagrams


def header(type_, length, next_=0, handle=0, priority=0):
    return (b"KZMMSG".ljust(12, b"\0") + struct.pack("<IIIBBIII", next_, 0, 0, priority, 0, type_, handle, length))


def send(to, type_, payload, **kw):
    return b"\x02" + struct.pack("<II", 1, to) + header(type_, len(payload), **kw) + payload


def lookup(name):
    return b"\x01" + struct.pack("<IH", 2, len(name)) + name


def dgrams(*frames):
    return b"".join(struct.pack("<H", len(f)) + f for f in frames)


def post(name, type_, payload):
    return b"\x03" + struct.pack("<IH", 3, len(name)) + name + header(type_, len(payload)) + payload


RXR = 0xFFFFFFFF  # replaced by the RXR pid in live mode with bit 1
TS = b"202612221200\0\0"
AUTH = struct.pack("<H", 9) + ESC + b"~~A}data"


def service(buffer):
    return struct.pack("<H", len(buffer)) + buffer
bus = {
    "decode-lookup": b"\x00" + lookup(b"RXRPIDID\0"),
    "decode-send": b"\x00" + send(7, 2000, TS),
    "decode-send-priority": b"\x00" + send(7, 2002, b"K3Y123\0", priority=1),
    "decode-hello": b"\x00\x81\x02" + struct.pack("<II", 5, 65536),
    "decode-found": b"\x00\x82" + struct.pack("<IH", 2, 4) + b"\x01\x00\x00\x00",
    "decode-status": b"\x00\x83" + struct.pack("<I", 1) + b"\x02\x0d\x08too long",
    "decode-message": b"\x00\x84" + struct.pack("<I", 3) + header(2004, 17) + b"0123456789ABCDEF\0",
    "decode-bad-length": b"\x00" + send(7, 2000, TS)[:-1],
    "decode-next-set": b"\x00" + send(7, 2000, TS, next_=1),
    "decode-unknown-op": b"\x00\x05abc",
    "decode-empty-lookup": b"\x00\x01\x00\x00",
    "live-lookup": b"\x03" + dgrams(lookup(b"RXRPIDID"), lookup(b"nothing")),
    "live-notifications": b"\x03" + dgrams(send(RXR, 2000, TS), send(RXR, 2002, b"K3Y123\0"),
                                            send(RXR, 2001, b"RSD001\0")),
    "live-short-notifications": b"\x03" + dgrams(send(RXR, 2000, b""), send(RXR, 2002, b"K3Y12345678")),
    "live-authenticate": b"\x03" + dgrams(send(RXR, 2003, AUTH), send(RXR, 2003, b"\xff\xff")),
    "live-requests-from-outside": b"\x03" + dgrams(send(RXR, 2200, b"COM1\0"), send(RXR, 2204, b"\x01" * 8),
                                                    send(RXR, 2206, b"newsp\0\0\0\0")),
    "live-unknown-type": b"\x03" + dgrams(send(RXR, 9999, b""), send(RXR, 2004, b"x" * 17)),
    "live-no-such-pid": b"\x01" + dgrams(send(12345, 2000, TS)),
    "live-bad-frames": b"\x03" + dgrams(b"", b"\x02\x00", b"\x77", send(RXR, 2000, TS)[:-3],
                                         send(RXR, 2000, TS, handle=5)),
    "live-many": b"\x03" + dgrams(*[send(RXR, 2000, TS)] * 40),
    "decode-post": b"\x00" + post(b"RXRPIDID\0", 2000, TS),
    "live-post": b"\x01" + dgrams(post(b"RXRPIDID", 2002, b"K3Y123\0"), post(b"RXRPIDID\0", 2206, b"newsp\0"),
                                  post(b"NOSUCH", 2000, TS)),
    "live-post-unknown-type": b"\x01" + dgrams(post(b"RXRPIDID", 4242, b"")),
    "live-service-frames": b"\x03" + dgrams(send(RXR, 2003, service(A_COMMAND)), send(RXR, 2003, service(SP_CHANGE)),
                                          send(RXR, 2003, service(A_COMMAND + A_COMMAND)),
                                          send(RXR, 2003, service(A_COMMAND[:-4]))),
    "live-bad-values": b"\x03" + dgrams(send(RXR, 2000, b"12}" + ESC + b"~~N}\0\0\0\0\0"),
                                      send(RXR, 2002, b"K3~12\0\0"), send(RXR, 2001, b"R\0X\0\0\0\0")),
}
for name, data in bus.items():
    write("bus", name, data)
