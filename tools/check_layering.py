#!/usr/bin/env python3
"""Checks the include rules of the tree.

The library's code is layered by kind: each folder of mapper/ is one layer
and one library (mapper/CMakeLists.txt), and its rank is in LAYER_FOLDERS
below. A folder includes only itself and folders of a lower rank.

Rules:
- A file includes files of its own folder or of a lower rank, never of the
  same rank or a higher one (so a module never includes a session or a
  source).
- The public header includes nothing of the tree.
- Nothing in mapper/ or host/ includes anything of sim/, fuzz/ or bench/;
  host/ (the application) includes nothing of mapper/.
- Only the platform twins (*_win.cpp, *_posix.cpp), their own tests
  (*_win_test.cpp, *_posix_test.cpp) and the Windows-only headers of the
  Win32 shells (*_win.h) include operating-system headers.
- Every file of mapper/ lies in a folder of a layer.
- Project headers include each other without a circle.

Tests beside the code (*_test.cpp) may include any layer and the rig: a test
of a module may build its input with a source or a session.

Prints every breach and exits non-zero when there is one. The tree checked
is the one this script lies in, or the folder given as the only argument.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
OS_HEADERS = re.compile(
    r'^(windows|winsock2|ws2tcpip|mfapi|mfidl|mfreadwrite|mftransform|'
    r'd2d1|objbase|combaseapi|shobjidl|bcrypt|dwmapi|commctrl|unistd|'
    r'fcntl|poll|netdb|dlfcn|pthread|errno|signal)\.h$|'
    r'^(sys|arpa|netinet|linux)/')
SOURCE_DIRS = ('mapper', 'host', 'sim', 'fuzz', 'bench')

LAYER_NAMES = {0: 'public header', 1: 'base', 2: 'platform seam',
               3: 'link or patterns', 4: 'protocols or decoding',
               5: 'calibration, reconstruction or capture', 6: 'session',
               7: 'wizard', 8: 'exports'}

# The folders of mapper/ and their layers: one folder, one layer, one
# library (mapper/CMakeLists.txt). Folders of one rank include none of each
# other.
LAYER_FOLDERS = {
    'mapper/include/': 0,
    'mapper/base/': 1,
    'mapper/platform/': 2,
    'mapper/link/': 3,
    'mapper/patterns/': 3,
    'mapper/protocols/': 4,
    'mapper/decode/': 4,
    'mapper/calibrate/': 5,
    'mapper/reconstruct/': 5,
    'mapper/capture/': 5,
    'mapper/session/': 6,
    'mapper/wizard/': 7,
    'mapper/exports/': 8,
}


def layer_of(path):
    """The layer of a file of mapper/, or None when no layer's folder holds
    it."""
    return LAYER_FOLDERS.get(os.path.dirname(path) + '/')


def project_files(root):
    for top in SOURCE_DIRS:
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if name.endswith(('.h', '.cpp')):
                    yield os.path.relpath(os.path.join(folder, name),
                                          root).replace(os.sep, '/')


def resolve(root, include, including):
    """The tree path of a quoted include, or None for an outside header."""
    for base in (os.path.dirname(including), 'mapper', 'mapper/include', '.'):
        path = os.path.normpath(os.path.join(base, include)).replace(
            os.sep, '/')
        if os.path.isfile(os.path.join(root, path)):
            return path
    return None


def breaches_of(path, target, test):
    """The rules `path` breaks by including `target`."""
    errors = []
    top = target.split('/')[0]
    if test:
        return errors
    if path.startswith(('mapper/', 'host/')) and top in ('sim', 'fuzz',
                                                         'bench'):
        errors.append(f'{path}: includes {target}')
    if path.startswith('host/') and top == 'mapper':
        errors.append(f'{path}: the application includes the library\'s '
                      f'{target}')
    if not (path.startswith('mapper/') and target.startswith('mapper/')):
        return errors
    own, other = layer_of(path), layer_of(target)
    if path.startswith('mapper/include/'):
        errors.append(f'{path}: the public header includes {target}')
    elif (own is not None and other is not None and other >= own and
          os.path.dirname(path) != os.path.dirname(target)):
        errors.append(
            f'{path}: a {LAYER_NAMES[own]} (layer {own}) includes '
            f'{target}, a {LAYER_NAMES[other]} (layer {other})')
    return errors


def check(root):
    """Every breach of the tree at `root`, and the number of files read."""
    errors = []
    graph = {}
    for path in sorted(project_files(root)):
        with open(os.path.join(root, path), encoding='utf-8') as f:
            text = f.read()
        twin = path.endswith(('_win.cpp', '_posix.cpp', '_win.h',
                              '_win_test.cpp', '_posix_test.cpp'))
        test = path.endswith('_test.cpp')
        if path.startswith('mapper/') and layer_of(path) is None:
            errors.append(f'{path}: lies in no layer\'s folder')
        edges = []
        for kind, name in INCLUDE.findall(text):
            target = resolve(root, name, path) if kind == '"' else None
            if target is None:
                if OS_HEADERS.search(name) and not twin:
                    errors.append(f'{path}: operating-system header <{name}> '
                                  'outside a platform twin')
                continue
            edges.append(target)
            errors.extend(breaches_of(path, target, test))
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
    return errors, len(graph)


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))
    errors, count = check(root)
    for e in errors:
        print(e)
    print(f'{count} files checked, {len(errors)} breaches')
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
