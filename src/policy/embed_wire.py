"""Writes the header that carries wire.py into the program: its bytecode, made by the Python
the program embeds (compiling the source at every start would cost about 2 ms), with that
interpreter's magic number, and its source for an interpreter whose bytecode differs.

Usage: embed_wire.py SOURCE HEADER
"""

import importlib.util
import marshal
import sys

source_path, header_path = sys.argv[1:]
with open(source_path, encoding="utf-8") as f:
    source = f.read()
code = marshal.dumps(compile(source, "wire.py", "exec", dont_inherit=True))
if ")wire\"" in source:
    sys.exit(f"{source_path}: holds the raw string's closing delimiter")
rows = ",\n".join("    " + ", ".join(str(b) for b in code[i:i + 24]) for i in range(0, len(code), 24))
with open(header_path, "w", encoding="utf-8") as f:
    f.write(f"""#pragma once

// Made by the build from wire.py (embed_wire.py): the encoder of init's answer, which the
// bridge runs in the embedded interpreter as a module of the program's own.

namespace quorvin::policy {{

inline constexpr long kWireMagic = {int.from_bytes(importlib.util.MAGIC_NUMBER, "little")};
inline constexpr unsigned char kWireCode[] = {{
{rows}
}};
inline constexpr const char* kWireSource = R"wire({source})wire";

}}  // namespace quorvin::policy
""")
