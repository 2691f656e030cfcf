#!/usr/bin/env python3
"""check_layers.py: no file of core/ includes from a layer above its own.

The layers, from the ground up, are the folders of core/ in the order that
core/README.md gives; a file may include headers of its own folder and of
the folders below it. Prints each include that points up and fails.
"""

import pathlib
import re
import sys

LAYERS = ["base", "platform", "blocks", "ssd", "storage", "engine"]
CORE = pathlib.Path(__file__).resolve().parent.parent / "core"
INCLUDE = re.compile(r'^\s*#\s*include\s+"core/([a-z_]+)/', re.MULTILINE)


def main():
    found = {p.name for p in CORE.iterdir() if p.is_dir()}
    if found != set(LAYERS):
        sys.exit(f"check_layers: core/ holds {sorted(found)}, the layers are {LAYERS}")
    problems = []
    for rank, layer in enumerate(LAYERS):
        for path in sorted((CORE / layer).glob("*.[hc]*")):
            for match in INCLUDE.finditer(path.read_text()):
                target = match.group(1)
                if target not in LAYERS:
                    problems.append(f"{path.relative_to(CORE.parent)}: includes from core/{target}/, which is no layer")
                elif LAYERS.index(target) > rank:
                    problems.append(f"{path.relative_to(CORE.parent)}: includes from core/{target}/, above core/{layer}/")
    for problem in problems:
        print(f"check_layers: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
