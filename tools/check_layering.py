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
  host/ (the application) includes nothing of mapper/, nor the library's
  header (nodescout.h) in any form.
- The product (mapper/ but its tests) includes no test support: nothing of
  sim/testing/, no header named as test support (*_test_*.h, such as
  *_test_util.h and *_test_support.h), no GoogleTest or GoogleMock header.
- Only the platform twins (*_win.cpp, *_posix.cpp), their own tests
  (*_win_test.cpp, *_posix_test.cpp) and the Windows-only headers of the
  Win32 shells (*_win.h) include operating-system headers and the
  libraries the twins wrap (SYSTEM_HEADERS below, the one list of them).
- Only Windows twins (*_win.cpp, *_win.h, *_win_test.cpp) include a
  Windows-only header of the tree (*_win.h): a portable file that did
  would not build elsewhere, or would bring windows.h with it.
- Project headers are included with quotes; angle brackets are for the
  system's and the libraries' headers.
- Every file of mapper/ lies in a folder of a layer.
- Project headers include each other without a circle.

Tests beside the code (*_test.cpp) and test support (sim/testing/,
*_test_*.h) may include any layer, the rig and the test framework: a test
of a module may build its input with a source or a session.

Prints every breach and exits non-zero when there is one. The tree checked
is the one this script lies in, or the folder given as the only argument.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
# Operating-system headers, and the libraries only the platform twins wrap:
# names without ".h", and folders whose every header counts.
SYSTEM_HEADERS = {
    'Win32 and COM': (
        'windows', 'winsock2', 'ws2tcpip', 'mswsock', 'iphlpapi', 'winbase',
        'winuser', 'wingdi', 'winerror', 'windowsx', 'winnls', 'winreg',
        'tchar', 'objbase', 'combaseapi', 'objidl', 'unknwn', 'ole2',
        'oleauto', 'commctrl', 'commdlg', 'dwmapi', 'uxtheme', 'bcrypt',
        'wincrypt', 'psapi', 'tlhelp32', 'dbghelp', 'versionhelpers'),
    'Media Foundation and DirectShow': (
        'mfapi', 'mfidl', 'mfreadwrite', 'mftransform', 'mferror',
        'mfobjects', 'mfmediaengine', 'strmif', 'propvarutil', 'propidl',
        'propsys', 'ks', 'ksmedia', 'dshow', 'uuids', 'codecapi',
        'wmcodecdsp', 'evr'),
    'Direct2D and imaging': ('d2d1', 'd2d1helper', 'd2d1_1', 'dwrite',
                             'wincodec'),
    'shell and the Windows C run time': (
        'shellapi', 'shellscalingapi', 'shlobj', 'shlobj_core', 'shlwapi',
        'shobjidl', 'shobjidl_core', 'knownfolders', 'io', 'direct',
        'process', 'conio'),
    'POSIX': ('unistd', 'fcntl', 'poll', 'netdb', 'dlfcn', 'pthread', 'errno',
              'signal', 'sched', 'spawn', 'dirent', 'ifaddrs', 'termios',
              'pwd', 'grp', 'semaphore', 'syslog'),
    'folders': ('sys', 'arpa', 'netinet', 'net', 'linux', 'wrl', 'winrt',
                'openssl', 'libav*', 'libsw*'),
}


def _system_header_pattern():
    names = [n for kind, group in SYSTEM_HEADERS.items() if kind != 'folders'
             for n in group]
    folders = [re.escape(f).replace(r'\*', '[a-z0-9_]*')
               for f in SYSTEM_HEADERS['folders']]
    return re.compile(r'^(%s)\.h$|^(%s)/' % ('|'.join(names),
                                             '|'.join(folders)), re.I)


OS_HEADERS = _system_header_pattern()
TEST_FRAMEWORK = re.compile(r'^(gtest|gmock)/')
TEST_HEADER = re.compile(r'^sim/testing/|_test_[^/]*\.h$')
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


def resolve(root, include, including, quoted=True):
    """The tree path of an include, or None for an outside header. A quoted
    include is looked for beside the including file first."""
    bases = ('mapper', 'mapper/include', '.')
    if quoted:
        bases = (os.path.dirname(including),) + bases
    for base in bases:
        path = os.path.normpath(os.path.join(base, include)).replace(
            os.sep, '/')
        if (path.split('/')[0] in SOURCE_DIRS and
                os.path.isfile(os.path.join(root, path))):
            return path
    return None


def is_test(path):
    """Whether `path` is a test or test support, which may include any
    layer, the rig and the test framework."""
    return path.endswith('_test.cpp') or bool(TEST_HEADER.search(path))


def is_windows_twin(path):
    return path.endswith(('_win.cpp', '_win.h', '_win_test.cpp'))


def is_twin(path):
    return is_windows_twin(path) or path.endswith(
        ('_posix.cpp', '_posix_test.cpp'))


def breaches_of(path, target, test):
    """The rules `path` breaks by including the tree's `target`."""
    errors = []
    top = target.split('/')[0]
    if target.endswith('_win.h') and not is_windows_twin(path):
        errors.append(f'{path}: a portable file includes {target}, a '
                      'Windows-only header')
    if test:
        return errors
    if path.startswith('mapper/') and TEST_HEADER.search(target):
        errors.append(f'{path}: the product includes {target}, a test '
                      'header')
    elif path.startswith(('mapper/', 'host/')) and top in ('sim', 'fuzz',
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


def outside_breaches_of(path, name, test):
    """The rules `path` breaks by including `name`, a header from outside
    the tree."""
    errors = []
    if OS_HEADERS.search(name) and not is_twin(path):
        errors.append(f'{path}: operating-system header <{name}> outside a '
                      'platform twin')
    if TEST_FRAMEWORK.search(name) and path.startswith('mapper/') and not test:
        errors.append(f'{path}: the product includes <{name}>, a test '
                      'framework header')
    if path.startswith('host/') and os.path.basename(name) == 'nodescout.h':
        errors.append(f'{path}: the application includes the library\'s '
                      f'header {name}')
    return errors


def check(root):
    """Every breach of the tree at `root`, and the number of files read."""
    errors = []
    graph = {}
    for path in sorted(project_files(root)):
        with open(os.path.join(root, path), encoding='utf-8') as f:
            text = f.read()
        test = is_test(path)
        if path.startswith('mapper/') and layer_of(path) is None:
            errors.append(f'{path}: lies in no layer\'s folder')
        edges = []
        for kind, name in INCLUDE.findall(text):
            target = resolve(root, name, path, quoted=kind == '"')
            if target is None:
                errors.extend(outside_breaches_of(path, name, test))
                continue
            if kind == '<':
                errors.append(f'{path}: project header <{name}> included '
                              'with angle brackets, not quotes')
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
