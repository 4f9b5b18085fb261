#!/usr/bin/env python3
"""Fails when a library includes a header of a folder its CMake target does not link.

Every folder of src/ is one library, quorvin_<folder>. A file may include headers of its own
folder and of the libraries its target names in target_link_libraries, nothing else: the
layering is what the build files declare, and the build holds the code to it.
"""

import re
import sys
from pathlib import Path

src = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src")
folders = {p.name for p in src.iterdir() if p.is_dir() and (p / "CMakeLists.txt").exists()}
include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)
problems = []
for folder in sorted(folders):
    cmake = (src / folder / "CMakeLists.txt").read_text()
    declared = {folder}
    for block in re.findall(r"target_link_libraries\(\s*quorvin_%s\b([^)]*)\)" % folder, cmake):
        declared |= {name for name in re.findall(r"\bquorvin_([a-z_]+)\b", block)}
    for path in sorted((src / folder).rglob("*.[ch]pp")):
        for used in include.findall(path.read_text()):
            if used in folders and used not in declared:
                problems.append(f"{path.relative_to(src.parent)}: includes {used}/ but quorvin_{folder} "
                                f"does not link quorvin_{used}")
for problem in problems:
    print(problem, file=sys.stderr)
sys.exit(1 if problems else 0)
