#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks that the tool's units keep to their floors: a unit uses only units on its own
floor or below, and no units use each other, however long the way round."""
import pathlib
import re
import sys

# From the bottom up; main.cpp, at the top, is the tool's folder itself.
FLOORS = ["basics", "device", "media", "files", "record", "write_back", "programs", ""]
INCLUDE = re.compile(r'^#include "tool/([^"]+)\.h"', re.MULTILINE)


def unit_of(path, tool):
    relative = path.relative_to(tool).with_suffix("")
    return str(relative).removesuffix("_test")


def floor_of(unit):
    folder = unit.rpartition("/")[0]
    return FLOORS.index(folder) if folder in FLOORS else None


def uses_of(tool):
    uses = {}
    for path in sorted(tool.rglob("*")):
        if path.suffix in (".h", ".cpp"):
            unit = unit_of(path, tool)
            found = set(INCLUDE.findall(path.read_text()))
            uses.setdefault(unit, set()).update(found - {unit})
    return uses


def floor_faults(uses):
    faults = []
    for unit, used in sorted(uses.items()):
        if floor_of(unit) is None:
            faults.append(f"{unit}: lies on no floor")
            continue
        for other in sorted(used):
            if floor_of(other) is None or floor_of(other) > floor_of(unit):
                faults.append(f"{unit}: uses {other}, which lies above it")
    return faults


def cycle_faults(uses):
    faults, done = [], set()

    def visit(unit, path):
        if unit in path:
            faults.append("units use each other: " + " -> ".join(path[path.index(unit):] + [unit]))
            return
        if unit in done:
            return
        for other in sorted(uses.get(unit, ())):
            visit(other, path + [unit])
        done.add(unit)

    for unit in sorted(uses):
        visit(unit, [])
    return faults


def main():
    tool = pathlib.Path(sys.argv[1])
    uses = uses_of(tool)
    faults = floor_faults(uses) + cycle_faults(uses)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
