#!/usr/bin/env python3
"""Checks the include rules of the tree.

- Nothing in mapper/ or host/ includes anything of sim/, fuzz/ or bench/
  (tests beside the code, *_test.cpp, may use the rig).
- The platform seam (mapper/platform/) includes only itself.
- Only the platform twins (*_win.cpp, *_posix.cpp) include operating-system
  headers.
- Project headers include each other without a circle.

Prints every breach and exits non-zero when there is one.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
OS_HEADERS = re.compile(
    r'^(windows|winsock2|ws2tcpip|mfapi|mfidl|mfreadwrite|mftransform|'
    r'd2d1|objbase|combaseapi|shobjidl|bcrypt|dwmapi|commctrl|unistd|'
    r'fcntl|poll|netdb|dlfcn|pthread|errno|signal)\.h$|'
    r'^(sys|arpa|netinet|linux)/')
SOURCE_DIRS = ('mapper', 'host', 'sim', 'fuzz', 'bench')


def project_files():
    for top in SOURCE_DIRS:
        for folder, _, names in os.walk(os.path.join(ROOT, top)):
            for name in names:
                if name.endswith(('.h', '.cpp')):
                    yield os.path.relpath(os.path.join(folder, name), ROOT)


def resolve(include, including):
    """The tree path of a quoted include, or None for an outside header."""
    for base in (os.path.dirname(including), 'mapper', 'mapper/include', '.'):
        path = os.path.normpath(os.path.join(base, include))
        if os.path.isfile(os.path.join(ROOT, path)):
            return path
    return None


def main():
    errors = []
    graph = {}
    for path in sorted(project_files()):
        with open(os.path.join(ROOT, path), encoding='utf-8') as f:
            text = f.read()
        twin = path.endswith(('_win.cpp', '_posix.cpp'))
        test = path.endswith('_test.cpp')
        edges = []
        for kind, name in INCLUDE.findall(text):
            target = resolve(name, path) if kind == '"' else None
            if target is None:
                if OS_HEADERS.search(name) and not twin:
                    errors.append(f'{path}: operating-system header <{name}> '
                                  'outside a platform twin')
                continue
            edges.append(target)
            if test:
                continue
            top = target.split('/')[0]
            if path.startswith(('mapper/', 'host/')) and top in (
                    'sim', 'fuzz', 'bench'):
                errors.append(f'{path}: includes {target}')
            if path.startswith('mapper/platform/') and not target.startswith(
                    'mapper/platform/'):
                errors.append(f'{path}: the platform seam includes {target}')
        graph[path] = edges

    state = {}

    def visit(node, trail):
        state[node] = 'open'
        for nxt in graph.get(node, []):
            if state.get(nxt) == 'open':
                cycle = trail[trail.index(nxt):] + [nxt] if nxt in trail else [
                    node, nxt]
                errors.append('include circle: ' + ' -> '.join(cycle))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = 'done'

    for node in graph:
        if node not in state:
            visit(node, [node])

    for e in errors:
        print(e)
    print(f'{len(graph)} files checked, {len(errors)} breaches')
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
