"""The sandbox configuration as the JSON text the program reads (src/policy/wire.py, which
the build compiles into the program)."""

import base64
import importlib.util
import json
import os
from pathlib import Path

import pytest

_spec = importlib.util.spec_from_file_location("wire", Path(__file__).resolve().parents[2] / "src/policy/wire.py")
_wire = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_wire)


def crossed(value):
    text = _wire.dumps(value)
    text.encode("utf-8")  # what the program reads is UTF-8 text, whatever the names held
    return json.loads(text)


def not_text(char, position):
    return (f"UnicodeEncodeError: 'utf-8' codec can't encode character '\\{char}' in position {position}: "
            "surrogates not allowed")


@pytest.mark.parametrize(("value", "expected"), [
    ({"a": [1, -2, 2**64 - 1, 1.5, -0.0, 1e300, True, False, None, "caf\u00e9", {}, []]},
     {"a": [1, -2, 2**64 - 1, 1.5, -0.0, 1e300, True, False, None, "caf\u00e9", {}, []]}),
    ([("/x", "read")], [["/x", "read"]]),
    (iter([("/x", "rw")]), [["/x", "rw"]]),
    (range(2), [0, 1]),
    # Keys the configuration cannot have are left out, so a tag cannot be forged.
    ({1: "int", "k\udcff": "not text", "$type": "bytes", "ok": 1}, {"ok": 1}),
    # A name that is not UTF-8 keeps its bytes; a lone surrogate has none to keep.
    ("/x\udcff", {"$type": "str", "$bytes": "L3j/", "$error": not_text("udcff", 2)}),
    ("a\ud800", {"$type": "str", "$error": not_text("ud800", 1)}),
    (b"/x", {"$type": "bytes"}),
    ({1, 2}, {"$type": "set"}),
    (float("nan"), {"$type": "float"}),
    (float("-inf"), {"$type": "float"}),
    (2**64, {"$type": "int"}),
    (-(2**63) - 1, {"$type": "int"}),
    (object(), {"$type": "object"}),
])
def test_values_cross_as_json_or_as_their_type(value, expected):
    assert crossed(value) == expected


def test_text_goes_unescaped_and_nesting_stops_at_the_limit():
    text = _wire.dumps({"a": ["caf\u00e9", '"\\\n\x01\x7f'], "b": 2})
    assert text == '{"a":["caf\u00e9","\\"\\\\\\u000a\\u0001\x7f"],"b":2}'
    itself = []
    itself.append(itself)
    inner = crossed(itself)
    for _ in range(_wire.MAX_DEPTH):
        inner = inner[0]
    assert inner == {"$type": "list"}


def test_a_grant_whose_name_is_not_utf8_crosses_as_its_bytes(bridge, write_policy, tmp_path):
    name = os.fsencode(tmp_path) + b"/d\xff\xfe"
    os.mkdir(name)
    policy = write_policy(f'[meta]\nversion = 1\ndefault_action = "allow"\n[filesystem]\nread = ["{tmp_path}/d*"]\n')
    grants = crossed(bridge.init(policy))["landlock_grants"]
    assert [(base64.b64decode(path["$bytes"], validate=True), mode) for path, mode in grants] == [(name, "read")]
