"""The sandbox configuration that `init` returns, as the JSON text the program decodes.

This is the program's own code, not the policy package's: the build puts it into the program
(embed_wire.py), and the bridge runs it in the embedded interpreter on whatever `init`
returned, so that any package that answers `init` with a dict keeps working.

Dicts, lists, texts, whole numbers, truth values, floats and None go as JSON has them;
tuples, other sequences and iterators go as lists. What JSON cannot hold exactly goes as an
object with a "$type" member naming its Python type, so that the program's messages still
name what the module returned:

- a str that is not valid UTF-8 text: a file name whose bytes are not UTF-8, which the
  interpreter holds surrogate-escaped, is {"$type": "str", "$bytes": <its bytes, Base64>,
  "$error": <why it is not text>}. Where the program expects a name it takes the bytes, the
  name the kernel knows; where it expects text it refuses the value with that error. Lone
  surrogates that stand for no byte leave "$bytes" out;
- an int beyond 64 bits is {"$type": "int"}: out of range wherever a number is read;
- anything else (bytes, a set, a float that is not finite, an object), and a container
  nested deeper than MAX_DEPTH, is {"$type": <type name>}.

A dict's keys that are not str, not text or start with "$" are left out: the configuration
has no such key, and the program ignores keys it does not know.

The text is written here rather than by the json module, whose import would add about
1.4 ms to every run's start-up.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence

# Deeper than any key the program reads, well inside its reader's nesting limit; it also
# ends a container that holds itself.
MAX_DEPTH = 24

_INT_MIN, _INT_MAX = -(2**63), 2**64 - 1
_INFINITY = float("inf")
_ESCAPES = {**{c: f"\\u{c:04x}" for c in range(0x20)}, ord('"'): '\\"', ord("\\"): "\\\\"}


def dumps(config) -> str:
    out: list[str] = []
    _write(config, 0, out)
    return "".join(out)


def _write(value, depth: int, out: list[str]) -> None:
    if value is None:
        out.append("null")
    elif isinstance(value, bool):
        out.append("true" if value else "false")
    elif isinstance(value, int):
        out.append(int.__repr__(value) if _INT_MIN <= value <= _INT_MAX else _kind(value))
    elif isinstance(value, float):
        out.append(float.__repr__(value) if -_INFINITY < value < _INFINITY else _kind(value))
    elif isinstance(value, str):
        out.append(_text(value))
    elif depth >= MAX_DEPTH:
        out.append(_kind(value))
    elif isinstance(value, dict):
        separator = "{"
        for key, item in dict.items(value):
            if _is_key(key):
                out.append(separator + _quote(key) + ":")
                _write(item, depth + 1, out)
                separator = ","
        out.append("{}" if separator == "{" else "}")
    elif isinstance(value, Iterator) or (isinstance(value, Sequence) and not isinstance(value, (bytes, bytearray))):
        separator = "["
        for item in value:
            out.append(separator)
            _write(item, depth + 1, out)
            separator = ","
        out.append("[]" if separator == "[" else "]")
    else:
        out.append(_kind(value))


def _quote(text: str) -> str:
    return '"' + str.translate(text, _ESCAPES) + '"'


def _tagged(members: dict[str, str]) -> str:
    return "{" + ",".join(f"{_quote(k)}:{_quote(v)}" for k, v in members.items()) + "}"


def _kind(value) -> str:
    return _tagged({"$type": type(value).__name__})


def _text(value: str) -> str:
    try:
        str.encode(value, "utf-8")
        return _quote(value)
    except UnicodeEncodeError as e:
        members = {"$type": "str", "$error": f"UnicodeEncodeError: {e}"}
    try:
        raw = str.encode(value, "utf-8", "surrogateescape")
    except UnicodeEncodeError:
        return _tagged(members)
    import binascii  # only for names that are not UTF-8

    members["$bytes"] = binascii.b2a_base64(raw, newline=False).decode("ascii")
    return _tagged(members)


def _is_key(key) -> bool:
    if not isinstance(key, str) or key.startswith("$"):
        return False
    try:
        str.encode(key, "utf-8")
    except UnicodeEncodeError:
        return False
    return True
