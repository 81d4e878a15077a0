#!/usr/bin/env python3
"""Prints which folders of src/ include which (the include lines grouped by folder) and checks
the layering: no folder include cycle, src/base includes nothing of ours outside itself,
nothing outside src/app includes src/app, and only the folders built on the player reach
src/player through their includes. Exits 1 when a rule is broken.

  tools/folder_graph.py [--lines] [--root DIR]
"""
import argparse
import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# Headers the build makes into a folder of ours (tools/gen_commands.py): they count as that
# folder's though no file of the tree holds them.
GENERATED = ('commands/rows.hpp', 'commands/bodies.hpp')
SOURCE_ENDINGS = ('.cpp', '.hpp', '.h', '.c', '.cc', '.inc')
BASE = 'base'
APP = 'app'
PLAYER = 'player'
# The folders built on the player; every other folder (the network, the stores, the features
# that need only HTTP or files) stays below it, so none of them reaches it.
ABOVE_PLAYER = {'app', 'clip', 'desktop', 'online'}


def folder_of(rel):
    """The top folder under src/ that a path relative to src/ sits in."""
    parts = rel.split('/')
    return parts[0] if len(parts) > 1 else '.'


def read_edges(src):
    """(including file, included file), both relative to src/, for every include of ours."""
    edges = []
    for dirpath, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith(SOURCE_ENDINGS):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src)
            with open(path, encoding='utf-8', errors='replace') as f:
                text = f.read()
            for target in INCLUDE.findall(text):
                beside = os.path.normpath(os.path.join(dirpath, target))
                if os.path.isfile(beside):
                    edges.append((rel, os.path.relpath(beside, src)))
                elif os.path.isfile(os.path.join(src, target)) or target in GENERATED:
                    edges.append((rel, os.path.normpath(target)))
    return sorted(edges)


def folder_graph(edges):
    graph = defaultdict(lambda: defaultdict(list))
    for a, b in edges:
        fa, fb = folder_of(a), folder_of(b)
        if fa != fb:
            graph[fa][fb].append((a, b))
    return graph


def cycles(nodes, graph):
    """The strongly connected components with more than one folder (Tarjan)."""
    index, low, stack, on_stack, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, {})):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return out


def path_to(graph, start, goal):
    """The first include line of each folder step from `start` to `goal`; none when unreachable."""
    seen, queue = {start}, [(start, [])]
    while queue:
        folder, lines = queue.pop(0)
        for t in sorted(graph.get(folder, {})):
            step = lines + [graph[folder][t][0]]
            if t == goal:
                return step
            if t not in seen:
                seen.add(t)
                queue.append((t, step))
    return None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--root', default=os.path.dirname(here), help='the source tree')
    parser.add_argument('--lines', action='store_true', help='list every include line too')
    args = parser.parse_args()
    src = os.path.join(args.root, 'src')
    edges = read_edges(src)
    graph = folder_graph(edges)
    nodes = sorted({folder_of(a) for a, _ in edges} | {folder_of(b) for _, b in edges}
                   | {d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))})

    print('Folder include graph of src/ (folder -> folders it includes, with the number of lines):')
    for folder in nodes:
        targets = graph.get(folder, {})
        listed = ', '.join(f'{t} ({len(targets[t])})' for t in sorted(targets)) or '-'
        print(f'  {folder} -> {listed}')
        if args.lines:
            for t in sorted(targets):
                for a, b in targets[t]:
                    print(f'      {a} -> {b}')

    problems = []
    for comp in cycles(nodes, graph):
        inner = [f'{a} -> {b}' for f in comp for t in sorted(graph[f]) if t in comp
                 for a, b in graph[f][t][:1]]
        problems.append(f'include cycle between {", ".join(comp)}:\n      ' + '\n      '.join(inner))
    for t in sorted(graph.get(BASE, {})):
        for a, b in graph[BASE][t]:
            problems.append(f'{BASE}/ includes a folder of ours: {a} -> {b}')
    for f in nodes:
        if f != APP:
            for a, b in graph.get(f, {}).get(APP, []):
                problems.append(f'{APP}/ is included from outside it: {a} -> {b}')

    for f in nodes:
        if f in ABOVE_PLAYER or f == PLAYER:
            continue
        steps = path_to(graph, f, PLAYER)
        if steps:
            problems.append(f'{f}/ reaches {PLAYER}/, which only {", ".join(sorted(ABOVE_PLAYER))} '
                            'build on:\n      ' + '\n      '.join(f'{a} -> {b}' for a, b in steps))

    if problems:
        print('\nLayering broken:')
        for p in problems:
            print('  ' + p)
        return 1
    print('\nNo folder include cycle; base/ includes nothing of ours; only app/ includes app/; '
          f'only {", ".join(sorted(ABOVE_PLAYER))} reach {PLAYER}/.')
    return 0


if __name__ == '__main__':
    sys.exit(main())
