#!/usr/bin/env python3
"""Fails when a file of src/ includes against the direction of the dependencies.

    base <- config <- media <- capture, audio <- record <- app

A folder may include its own headers and those of the folders below it, nothing above or
beside it (capture and audio know nothing of each other). Our headers are included by their
path from src/ ("media/packet_store.hpp"). The libraries of src/CMakeLists.txt must link
exactly the folders below each one.

    include_direction.py <src folder>        check the tree
    include_direction.py --self-test         check that a wrong include is caught
"""
import os
import re
import sys
import tempfile

# Each folder and the folders it builds on directly.
DIRECT = {
    "base": [],
    "config": ["base"],
    "media": ["config"],
    "capture": ["media"],
    "audio": ["media"],
    "record": ["capture", "audio"],
    "app": ["record"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
LIBRARY = re.compile(r"^\s*morvish_library\(\s*(\w+)([^)]*)\)", re.M)


def below(folder):
    """The folders that `folder` may include, itself among them."""
    seen, todo = {folder}, list(DIRECT[folder])
    while todo:
        f = todo.pop()
        if f not in seen:
            seen.add(f)
            todo.extend(DIRECT[f])
    return seen


def check(src):
    faults = []
    for entry in sorted(os.listdir(src)):
        path = os.path.join(src, entry)
        if os.path.isfile(path) and entry.endswith((".cpp", ".hpp", ".h", ".c")):
            faults.append(f"src/{entry}: a source file outside the subsystem folders")
        elif os.path.isdir(path) and entry not in DIRECT:
            faults.append(f"src/{entry}/: a folder that is not a subsystem")
    for folder in DIRECT:
        allowed = below(folder)
        root = os.path.join(src, folder)
        if not os.path.isdir(root):
            faults.append(f"src/{folder}/ is missing")
            continue
        for dirpath, _, files in os.walk(root):
            for name in sorted(files):
                if not name.endswith((".cpp", ".hpp", ".h", ".c")):
                    continue
                file = os.path.join(dirpath, name)
                shown = os.path.relpath(file, os.path.dirname(src))
                with open(file, encoding="utf-8") as f:
                    lines = f.read().split("\n")
                for number, line in enumerate(lines, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    kind, target = m.groups()
                    ours = os.path.isfile(os.path.join(src, target))
                    if kind == '"' and not ours:
                        if os.path.isfile(os.path.join(dirpath, target)):
                            faults.append(f"{shown}:{number}: \"{target}\" is relative; "
                                          f"name it by its path from src/")
                        else:
                            faults.append(f"{shown}:{number}: \"{target}\" is not a header "
                                          f"of src/")
                        continue
                    if not ours:
                        continue  # a system or library header
                    to = target.split("/")[0] if "/" in target else ""
                    if to not in DIRECT:
                        faults.append(f"{shown}:{number}: {target} lies outside the folders")
                    elif to not in allowed:
                        faults.append(f"{shown}:{number}: {folder} includes {target}, against "
                                      f"the direction ({folder} may include "
                                      f"{', '.join(f for f in DIRECT if f in allowed)})")
    cmake = os.path.join(src, "CMakeLists.txt")
    with open(cmake, encoding="utf-8") as f:
        declared = {m.group(1): re.findall(r"\bmorvish_(\w+)", m.group(2))
                    for m in LIBRARY.finditer(f.read())}
    for folder, deps in DIRECT.items():
        if folder not in declared:
            faults.append(f"src/CMakeLists.txt: no library for {folder}")
        elif sorted(declared[folder]) != sorted(deps):
            faults.append(f"src/CMakeLists.txt: morvish_{folder} links "
                          f"{declared[folder] or 'none of ours'}, the direction says {deps}")
    return faults


def self_test():
    """A tree that is right passes; each kind of fault in it is reported."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        for folder in DIRECT:
            os.makedirs(os.path.join(src, folder))
            with open(os.path.join(src, folder, "a.hpp"), "w") as f:
                f.write("#pragma once\n#include <vector>\n" +
                        "".join(f'#include "{d}/a.hpp"\n' for d in DIRECT[folder]))
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            for folder, deps in DIRECT.items():
                f.write(f"morvish_library({folder} {' '.join('morvish_' + d for d in deps)}"
                        f" PkgConfig::X)\n")
        assert check(src) == [], check(src)
        cases = [
            ("base/a.hpp", '#include "app/a.hpp"\n', "base includes app/a.hpp"),
            ("audio/a.hpp", '#include "capture/a.hpp"\n', "audio includes capture/a.hpp"),
            ("media/a.hpp", '#include <record/a.hpp>\n', "media includes record/a.hpp"),
            ("capture/a.hpp", '#include "a.hpp"\n', "is relative"),
        ]
        for file, line, expected in cases:
            path = os.path.join(src, file)
            with open(path) as f:
                kept = f.read()
            with open(path, "a") as f:
                f.write(line)
            faults = check(src)
            assert any(expected in fault for fault in faults), (file, line, faults)
            with open(path, "w") as f:
                f.write(kept)
        with open(os.path.join(src, "CMakeLists.txt"), "a") as f:
            f.write("morvish_library(audio morvish_media morvish_record)\n")
        assert any("morvish_audio links" in fault for fault in check(src)), check(src)
    print("include_direction: a wrong include and a wrong link are caught")
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    faults = check(sys.argv[1])
    for fault in faults:
        print(fault)
    if faults:
        print(f"include_direction: {len(faults)} against base <- config <- media <- "
              f"capture, audio <- record <- app")
        return 1
    print("include_direction: every include follows the direction")
    return 0


if __name__ == "__main__":
    sys.exit(main())
