"""The JSON Lines audit log.

Each record is one `write` to a descriptor opened with O_APPEND, so a record
reaches the file the moment it happens and lines from several writers never
interleave.  The log is opened when the policy loads: a run that asked for an
audit trail does not start without one.  Later failures (a full disk, a
removed mount) must not stop the sandbox, so they are reported once on
stderr and otherwise ignored.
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
    def __init__(self, path: str):
        self.path = path
        try:
            self._fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
        except (OSError, ValueError) as e:
            reason = getattr(e, "strerror", None) or e
            raise ValueError(f"{path}: cannot open audit log: {reason}") from e
        self._failed = False

    def write(self, event: str, fields: dict) -> None:
        """Append one record; never raises."""
        if self._fd < 0:
            return
        try:
            record = {"ts": timestamp(), "event": event}
            # A caller's "ts" or "event" key never overrides ours.
            items = fields.items() if isinstance(fields, dict) else (("data", fields),)
            for key, value in items:
                record.setdefault(key, value)
            import json  # only when auditing: slow to import

            data = (json.dumps(record, separators=(",", ":"), default=str) + "\n").encode()
            view = memoryview(data)
            while view:
                view = view[os.write(self._fd, view):]
        except Exception as e:  # noqa: BLE001 - the sandbox must keep running
            self._report(e)

    def _report(self, error: Exception) -> None:
        if self._failed:
            return
        self._failed = True
        try:
            print(f"quorvin: audit write failed: {self.path}: {error}", file=sys.stderr, flush=True)
        except Exception:  # noqa: BLE001 - no stderr in the embedding host
            pass

    def close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1
