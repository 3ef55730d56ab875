#!/usr/bin/env python3
"""Lists the include cycles between the folders of src/ (a folder that includes a folder that,
directly or through others, includes it back). Exits 1 when there is one.

Usage: python3 scripts/folder-cycles.py [src folder]
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"')


def folder_edges(root):
    edges = {}
    for dirpath, _, names in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        if rel == ".":
            continue
        source = rel.split(os.sep)[0]
        for name in names:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m or m.group(1) == source or not os.path.isdir(os.path.join(root, m.group(1))):
                        continue
                    where = os.path.relpath(path, root) + " -> " + line.split('"')[1]
                    edges.setdefault(source, {}).setdefault(m.group(1), []).append(where)
    return edges


def cycles_of(edges):
    found = set()

    def walk(start, node, path):
        for nxt in edges.get(node, {}):
            if nxt == start:
                found.add(tuple(path))
            elif nxt not in path and nxt > start:
                walk(start, nxt, path + [nxt])

    for node in sorted(edges):
        walk(node, node, [node])
    return sorted(found, key=lambda c: (len(c), c))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "src"
    edges = folder_edges(root)
    cycles = cycles_of(edges)
    for cycle in cycles:
        print(" -> ".join(cycle + (cycle[0],)))
        for a, b in zip(cycle, cycle[1:] + (cycle[0],)):
            for where in sorted(edges[a][b])[:3]:
                print("    " + where)
    print(f"{len(cycles)} folder cycle(s)")
    return 1 if cycles else 0


if __name__ == "__main__":
    sys.exit(main())
