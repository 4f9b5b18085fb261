"""The JSON Lines audit log.

Each record is one `write` to a descriptor opened with O_APPEND, so a record
reaches the file the moment it happens and lines from several writers never
interleave.  The log is opened when the policy loads: a run that asked for an
audit trail does not start without one.  Later failures (a full disk, a
removed mount) do not stop the sandbox, but the trail says where it is not
whole: every failure is reported on stderr, a record cut short is ended before
the next one so that the two never run together, and the first record written
after a gap carries `records_lost`, the number of records missing before it.
"""

from __future__ import annotations

import os
import sys
import time


def timestamp(now: float | None = None) -> str:
    """RFC 3339 UTC with milliseconds, e.g. 2026-12-11T11:50:43.123Z."""
    if now is None:
        now = time.time()
    millis = int(now * 1000)
    seconds, millis = divmod(millis, 1000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + f".{millis:03d}Z"


class AuditLog:
    def __init__(self, path: str, required: bool = False):
        self.path = path
        # Required: the first failure stops the run (quorvin ends the agent on the SIGTERM it
        # sends itself) rather than letting it go on unrecorded.
        self.required = required
        self._stopping = False
        try:
            self._fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
        except (OSError, ValueError) as e:
            reason = getattr(e, "strerror", None) or e
            raise ValueError(f"{path}: cannot open audit log: {reason}") from e
        self._lost = 0       # records that did not reach the file since the last one that did
        self._cut = False    # the last write ended inside a record

    def write(self, event: str, fields: dict) -> bool:
        """Append one record; never raises. False when it did not reach the file whole."""
        if self._fd < 0:
            return False
        try:
            record = {"ts": timestamp(), "event": event}
            # A caller's "ts" or "event" key never overrides ours.
            items = fields.items() if isinstance(fields, dict) else (("data", fields),)
            for key, value in items:
                record.setdefault(key, value)
            if self._lost:
                # Added to what the caller already counts as lost before this record.
                record["records_lost"] = self._lost + (record.get("records_lost") or 0)
            import json  # only when auditing: slow to import

            line = json.dumps(record, separators=(",", ":"), default=str) + "\n"
            # A fragment left by a failed write is ended first, in the same write.
            data = (("\n" if self._cut else "") + line).encode()
        except Exception as e:  # noqa: BLE001 - the sandbox must keep running
            self._report(e)
            return False
        try:
            written = os.write(self._fd, data)
        except OSError as e:
            self._report(e)
            return False
        if written < len(data):
            # Part of it went out: the rest is lost, and the fragment is ended next time.
            self._cut = True
            self._report(OSError(f"short write ({written} of {len(data)} bytes)"))
            return False
        self._lost = 0
        self._cut = False
        return True

    def _report(self, error: Exception) -> None:
        self._lost += 1
        try:
            print(f"quorvin: audit write failed: {self.path}: {error} ({self._lost} record(s) lost since the last "
                  "one written)", file=sys.stderr, flush=True)
        except Exception:  # noqa: BLE001 - no stderr in the embedding host
            pass
        if self.required and not self._stopping:
            self._stopping = True
            try:
                print("quorvin: --audit-required: the audit trail cannot be written; stopping the agent",
                      file=sys.stderr, flush=True)
            except Exception:  # noqa: BLE001
                pass
            import signal

            os.kill(os.getpid(), signal.SIGTERM)

    def close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1


def wildcard_names(records) -> dict:
    """For each allowed wildcard under which names were looked up in a trail: how many distinct
    names, and how many refusals the run's limit on them made.  {wildcard: (names, refused)}"""
    import re

    # The proxy's reason for a name refused because its wildcard's names are used up.
    limit_reason = re.compile(r"names under (\*\.\S+) are used up")
    names: dict = {}
    refused: dict = {}
    for r in records:
        if r.get("event") != "proxy":
            continue
        if r.get("mode") == "name" and isinstance(r.get("wildcard"), str) and isinstance(r.get("host"), str):
            names.setdefault(r["wildcard"], set()).add(r["host"])
        elif r.get("action") == "deny" and isinstance(r.get("reason"), str):
            if m := limit_reason.match(r["reason"]):
                refused[m.group(1)] = refused.get(m.group(1), 0) + 1
    return {w: (len(names.get(w, ())), refused.get(w, 0)) for w in sorted(names.keys() | refused.keys())}
