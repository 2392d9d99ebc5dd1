#!/usr/bin/env python3
"""Tests of the include-rule check: the tree as it is passes, and each kind
of breach, put into a copy of the tree or a small tree of its own, fails
with a line that names it."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layering  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, 'w', encoding='utf-8') as f:
        f.write(text)


# A small tree with one file in every layer, each including the one below.
SMALL_TREE = {
    'mapper/include/nodescout.h': '',
    'mapper/platform/net.h': '',
    'mapper/engine/results.h': '',
    'mapper/engine/link/json.h': '#include "platform/net.h"\n',
    'mapper/engine/decode/plan.h': '#include "engine/results.h"\n',
    'mapper/engine/decode/plan.cpp': '#include "engine/decode/plan.h"\n',
    'mapper/capture/proto/rtsp.h': '#include "engine/link/json.h"\n',
    'mapper/capture/source.h': '#include "capture/proto/rtsp.h"\n',
    'mapper/engine/session/session.h': '#include "capture/source.h"\n',
    'mapper/wizard/window.h': '#include "engine/session/session.h"\n',
    'mapper/library.cpp': '#include "nodescout.h"\n'
                          '#include "wizard/window.h"\n',
    'sim/rig.h': '#include "engine/session/session.h"\n',
    'host/main.cpp': '',
}


class SmallTreeTest(unittest.TestCase):

    def check_with(self, extra):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        for path, text in {**SMALL_TREE, **extra}.items():
            write(root, path, text)
        errors, _ = check_layering.check(root)
        return errors

    def test_layered_tree_passes(self):
        self.assertEqual(self.check_with({}), [])

    def test_breaches(self):
        cases = [
            # (what, extra files, text the one breach holds)
            ('module includes a session',
             {'mapper/engine/decode/plan.cpp':
              '#include "engine/session/session.h"\n'},
             'a module (layer 2) includes mapper/engine/session/session.h'),
            ('module includes a source',
             {'mapper/reconstruct/sfm.cpp': '#include "capture/source.h"\n'},
             'a module (layer 2) includes mapper/capture/source.h, a source'),
            ('protocol module includes a source',
             {'mapper/capture/proto/rtp.cpp': '#include "capture/source.h"\n'},
             'mapper/capture/proto/rtp.cpp: a module (layer 2)'),
            ('source includes a session',
             {'mapper/capture/cam.cpp': '#include "engine/session/session.h"\n'},
             'a source (layer 3) includes mapper/engine/session/session.h'),
            ('session includes the wizard',
             {'mapper/engine/session/scan.cpp': '#include "wizard/window.h"\n'},
             'a session (layer 4) includes mapper/wizard/window.h'),
            ('shared header includes a module',
             {'mapper/engine/results.h': '#include "engine/link/json.h"\n'},
             None),
            ('seam includes a module',
             {'mapper/platform/net.cpp': '#include "engine/results.h"\n'},
             'the platform seam includes mapper/engine/results.h'),
            ('public header includes the tree',
             {'mapper/include/nodescout.h': '#include "engine/results.h"\n'},
             'the public header includes mapper/engine/results.h'),
            ('library includes the rig',
             {'mapper/engine/link/http.cpp': '#include "sim/rig.h"\n'},
             'mapper/engine/link/http.cpp: includes sim/rig.h'),
            ('application includes the library',
             {'host/main.cpp': '#include "../mapper/engine/results.h"\n'},
             'the application includes the library'),
            ('file outside every layer',
             {'mapper/engine/misc/helper.cpp': ''},
             'mapper/engine/misc/helper.cpp: lies in no layer'),
            ('operating-system header outside a twin',
             {'mapper/engine/link/ddp.cpp': '#include <winsock2.h>\n'},
             'operating-system header <winsock2.h>'),
            ('wizard logic calls the window system',
             {'mapper/wizard/pages.cpp': '#include <windows.h>\n'},
             'mapper/wizard/pages.cpp: operating-system header <windows.h>'),
            ('wizard logic includes the rig',
             {'mapper/wizard/pages.cpp': '#include "sim/rig.h"\n'},
             'mapper/wizard/pages.cpp: includes sim/rig.h'),
            ('include circle',
             {'mapper/engine/link/a.h': '#include "engine/link/b.h"\n',
              'mapper/engine/link/b.h': '#include "engine/link/a.h"\n'},
             'include circle'),
        ]
        for what, extra, expected in cases:
            with self.subTest(what):
                errors = self.check_with(extra)
                if expected is None:
                    # Two headers of one layer may include each other.
                    self.assertEqual(errors, [])
                    continue
                self.assertEqual(len(errors), 1, errors)
                self.assertIn(expected, errors[0])

    def test_tests_may_include_any_layer_and_the_rig(self):
        self.assertEqual(self.check_with({
            'mapper/engine/decode/plan_test.cpp':
                '#include "engine/session/session.h"\n'
                '#include "sim/rig.h"\n',
        }), [])

    def test_twins_may_include_the_system(self):
        self.assertEqual(self.check_with({
            'mapper/platform/net_win.cpp': '#include <winsock2.h>\n',
            'mapper/platform/net_posix.cpp': '#include <sys/socket.h>\n',
            # The wizard's Win32 shell over its portable logic.
            'mapper/wizard/window_win.cpp': '#include <windows.h>\n'
                                            '#include <d2d1.h>\n'
                                            '#include "wizard/window.h"\n',
            'host/window_win.h': '#include <windows.h>\n',
            'host/program_win_test.cpp': '#include <windows.h>\n',
            'mapper/capture/camera_win_test.cpp': '#include <windows.h>\n',
        }), [])
        self.assertEqual(len(self.check_with({
            'host/window.h': '#include <windows.h>\n',
        })), 1)


class RealTreeTest(unittest.TestCase):

    def test_tree_passes(self):
        errors, count = check_layering.check(ROOT)
        self.assertEqual(errors, [])
        self.assertGreater(count, 100)

    def test_plan_including_the_session_fails(self):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        for top in check_layering.SOURCE_DIRS:
            if os.path.isdir(os.path.join(ROOT, top)):
                shutil.copytree(os.path.join(ROOT, top),
                                os.path.join(root, top))
        plan = os.path.join(root, 'mapper/engine/decode/plan.cpp')
        with open(plan, encoding='utf-8') as f:
            text = f.read()
        with open(plan, 'w', encoding='utf-8') as f:
            f.write('#include "engine/session/session.h"\n' + text)
        errors, _ = check_layering.check(root)
        self.assertEqual(errors, [
            'mapper/engine/decode/plan.cpp: a module (layer 2) includes '
            'mapper/engine/session/session.h, a session (layer 4)'])


if __name__ == '__main__':
    unittest.main()
