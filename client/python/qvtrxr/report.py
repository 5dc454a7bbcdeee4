"""The kernel's status report, read (qvtkzm-bus(7), THE STATUS REPORT).

The report is lines "key=value", its values escaped ("\\\\", "\\xHH").
Its keys are the names of kzmsend status --json, a dot between the levels,
and status() builds that very object.
"""

from __future__ import annotations

import re

_ESCAPE = re.compile(rb"\\(\\|x[0-9A-Fa-f]{2})")
_NUMBER = re.compile(r"-?[0-9]+")

# Flags (1 or 0), numbers and texts among the keys; a key that is none of
# these (a later version's) is a number when it reads as one, else a text.
_FLAGS = {"set_up", "time_stamp", "session_key"}
_TEXTS = {"process", "port", "path", "rsd_id", "activity.function",
          "last_failure.function", "last_failure.reason"}
# Present in the JSON whether the report has them or not.
_NULLS = ("port", "path", "rsd_id", "last_failure")


def _unescaped(value: bytes) -> bytes:
    def one(m: re.Match[bytes]) -> bytes:
        code = m.group(1)
        return b"\\" if code == b"\\" else bytes([int(code[1:], 16)])

    return _ESCAPE.sub(one, value)


def parse(text: str | bytes) -> dict[str, str]:
    """Each key's value as the text of its bytes (Latin-1: a character for
    each byte of the same value)."""
    raw = text.encode("latin-1", "backslashreplace") if isinstance(text, str) else text
    fields = {}
    for line in raw.split(b"\n"):
        key, eq, value = line.partition(b"=")
        if eq:
            fields[key.decode("latin-1")] = _unescaped(value).decode("latin-1")
    return fields


def _typed(key: str, value: str) -> object:
    if key in _FLAGS:
        return value == "1"
    if key in _TEXTS or not _NUMBER.fullmatch(value):
        return value
    return int(value)


def as_json(fields: dict[str, str]) -> dict[str, object]:
    """The object kzmsend status --json prints for the same report."""
    out: dict[str, object] = {key: None for key in _NULLS}
    for flag in _FLAGS:
        out[flag] = False
    for number in ("requests_waiting", "peers", "now_ms"):
        out[number] = 0
    for key, value in fields.items():
        *levels, last = key.split(".")
        place = out
        for level in levels:
            if not isinstance(place.get(level), dict):
                place[level] = {}
            place = place[level]
        place[last] = _typed(key, value)
    activity = out.get("activity")
    if isinstance(activity, dict):
        # How long the call has run: both clocks are the kernel's
        # milliseconds, modulo 2 to the 32nd.
        since = activity.get("since_ms", 0)
        activity["seconds"] = round((out["now_ms"] - since) % 2**32 / 1000, 1)
    else:
        out["activity"] = "idle"
    return out
