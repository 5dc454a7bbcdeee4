"""The kernel's status report, read (qvtkzm-bus(7), THE STATUS REPORT).

The report is lines "key=value", its values escaped ("\\\\", "\\xHH").
Its keys are the names of kzmsend status --json, a dot between the levels,
and status() builds that very object.
"""

from __future__ import annotations

import datetime
import re

_ESCAPE = re.compile(rb"\\(\\|x[0-9A-Fa-f]{2})")
_NUMBER = re.compile(r"-?[0-9]+")

# Flags (1 or 0), numbers and texts among the keys; a key that is none of
# these (a later version's) is a number when it reads as one, else a text.
_FLAGS = {"set_up", "time_stamp", "session_key"}
_TEXTS = {"process", "port", "path", "rsd_id", "activity.function",
          "line.state", "line.reason",
          "last_failure.function", "last_failure.reason",
          "last_service_failure.request", "last_service_failure.reason"}
# Present in the JSON whether the report has them or not.
_NULLS = ("port", "path", "line", "rsd_id", "last_failure", "last_service_failure")
_NUMBERS = ("requests_waiting", "peers", "now_ms", "requests_served",
            "requests_refused", "requests_failed")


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
    for number in _NUMBERS:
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
    failure = out.get("last_service_failure")
    if isinstance(failure, dict):
        ago = (out["now_ms"] - failure.get("since_ms", 0)) % 2**32 / 1000
        failure["at"] = _wall_time_ago(ago)
        failure["seconds_ago"] = round(ago, 1)
    return out


def _wall_time_ago(ago: float) -> str:
    """The local wall-clock time ago seconds back, as kzmsend writes it:
    ISO 8601 with milliseconds and the offset from UTC."""
    at = datetime.datetime.now().astimezone() - datetime.timedelta(seconds=ago)
    offset = at.utcoffset() or datetime.timedelta()
    minutes = int(offset.total_seconds()) // 60
    sign = "-" if minutes < 0 else "+"
    minutes = abs(minutes)
    return (at.strftime("%Y-%m-%dT%H:%M:%S") + f".{at.microsecond // 1000:03d}"
            + f"{sign}{minutes // 60:02d}:{minutes % 60:02d}")
