#!/usr/bin/env python3
"""Checks the include rules of the tree.

The library's code is layered by kind, and a file's folder tells its layer:

  1 platform  mapper/platform/ (the seam) and mapper/include/ (the public
              C header, which includes nothing of the tree)
  2 modules   mapper/engine/link/, mapper/engine/decode/, mapper/reconstruct/,
              mapper/capture/proto/ and the shared headers at the root of
              mapper/engine/ (results.h, text.h)
  3 sources   mapper/capture/ (the capture-source interface and the sources)
  4 session   mapper/engine/session/
  5 wizard and exports: mapper/wizard/ and the files at the root of mapper/

Rules:
- A file includes files of its own layer or a lower one, never a higher one
  (so a module never includes a session or a source).
- The platform seam includes only itself; the public header includes
  nothing of the tree.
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

LAYER_NAMES = {1: 'platform', 2: 'module', 3: 'source', 4: 'session',
               5: 'wizard and exports'}

# Folders of mapper/ and their layers; a file belongs to the longest
# folder that holds it. 'mapper/engine/' holds only its shared headers
# directly; its sub-folders are named on their own.
LAYER_FOLDERS = {
    'mapper/platform/': 1,
    'mapper/include/': 1,
    'mapper/engine/': 2,
    'mapper/engine/link/': 2,
    'mapper/engine/decode/': 2,
    'mapper/reconstruct/': 2,
    'mapper/capture/proto/': 2,
    'mapper/capture/': 3,
    'mapper/engine/session/': 4,
    'mapper/wizard/': 5,
    'mapper/': 5,
}
# Folders whose files sit directly in them, not in sub-folders of their own.
FLAT_ONLY = ('mapper/', 'mapper/engine/')


def layer_of(path):
    """The layer of a file of mapper/, or None when no layer's folder holds
    it."""
    folder = os.path.dirname(path) + '/'
    if folder in LAYER_FOLDERS:
        return LAYER_FOLDERS[folder]
    best = None
    for prefix in LAYER_FOLDERS:
        if prefix in FLAT_ONLY:
            continue
        if folder.startswith(prefix) and (best is None or
                                          len(prefix) > len(best)):
            best = prefix
    return LAYER_FOLDERS[best] if best is not None else None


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
    if path.startswith('mapper/platform/'):
        if not target.startswith('mapper/platform/'):
            errors.append(f'{path}: the platform seam includes {target}')
    elif path.startswith('mapper/include/'):
        errors.append(f'{path}: the public header includes {target}')
    elif own is not None and other is not None and other > own:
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
