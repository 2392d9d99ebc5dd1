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


# A small tree with a file in every folder, each including one below.
SMALL_TREE = {
    'mapper/include/nodescout.h': '',
    'mapper/base/results.h': '',
    'mapper/platform/net.h': '#include "base/results.h"\n',
    'mapper/link/json.h': '#include "platform/net.h"\n',
    'mapper/patterns/plan.h': '#include "base/results.h"\n',
    'mapper/patterns/plan.cpp': '#include "patterns/plan.h"\n',
    'mapper/protocols/rtsp.h': '#include "link/json.h"\n',
    'mapper/decode/decode.h': '#include "patterns/plan.h"\n',
    'mapper/capture/source.h': '#include "protocols/rtsp.h"\n',
    'mapper/capture/writer_win.h': '#include "capture/source.h"\n',
    'mapper/calibrate/settle.h': '#include "decode/decode.h"\n',
    'mapper/reconstruct/sfm.h': '',
    'mapper/session/session.h': '#include "capture/source.h"\n'
                                '#include "calibrate/settle.h"\n',
    'mapper/wizard/window.h': '#include "session/session.h"\n',
    'mapper/exports/library.cpp': '#include "nodescout.h"\n'
                                  '#include "wizard/window.h"\n',
    'sim/testing/subprocess.h': '',
    'sim/rig/rig.h': '#include "session/session.h"\n'
                     '#include "sim/testing/subprocess.h"\n',
    'host/main_win.cpp': '#include <windows.h>\n',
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
            # (what, planted files, texts of the breaches found, one each)
            ('pattern module includes a session',
             {'mapper/patterns/plan.cpp': '#include "session/session.h"\n'},
             ['a link or patterns (layer 3) includes '
              'mapper/session/session.h, a session (layer 6)']),
            ('folders of one rank include each other',
             {'mapper/decode/decode.cpp': '#include "protocols/rtsp.h"\n'},
             ['mapper/decode/decode.cpp: a protocols or decoding (layer 4) '
              'includes mapper/protocols/rtsp.h']),
            ('reconstruction includes a source',
             {'mapper/reconstruct/sfm.cpp': '#include "capture/source.h"\n'},
             ['mapper/reconstruct/sfm.cpp: a calibration, reconstruction or '
              'capture (layer 5) includes mapper/capture/source.h']),
            ('source includes a session',
             {'mapper/capture/cam.cpp': '#include "session/session.h"\n'},
             ['(layer 5) includes mapper/session/session.h']),
            ('session includes the wizard',
             {'mapper/session/scan.cpp': '#include "wizard/window.h"\n'},
             ['a session (layer 6) includes mapper/wizard/window.h']),
            ('base includes the seam',
             {'mapper/base/text.cpp': '#include "platform/net.h"\n'},
             ['a base (layer 1) includes mapper/platform/net.h']),
            ('public header includes the tree',
             {'mapper/include/nodescout.h': '#include "base/results.h"\n'},
             ['the public header includes mapper/base/results.h']),
            ('library includes the rig',
             {'mapper/link/http.cpp': '#include "sim/rig/rig.h"\n'},
             ['mapper/link/http.cpp: includes sim/rig/rig.h']),
            ('application includes a library file',
             {'host/main_win.cpp': '#include "../mapper/base/results.h"\n'},
             ['the application includes the library\'s '
              'mapper/base/results.h']),
            ('application includes the library\'s header',
             {'host/main_win.cpp': '#include "nodescout.h"\n'},
             ['the application includes the library\'s '
              'mapper/include/nodescout.h']),
            ('application includes the library\'s header in brackets',
             {'host/main_win.cpp': '#include <nodescout.h>\n'},
             ['project header <nodescout.h> included with angle brackets',
              'the application includes the library\'s mapper/include/']),
            ('application includes the installed library header',
             {'host/main_win.cpp': '#include <nodescout/nodescout.h>\n'},
             ['host/main_win.cpp: the application includes the library\'s '
              'header nodescout/nodescout.h']),
            ('file outside every layer',
             {'mapper/engine/helper.cpp': ''},
             ['mapper/engine/helper.cpp: lies in no layer']),
            ('product includes the test support folder',
             {'mapper/link/ddp.cpp': '#include "sim/testing/subprocess.h"\n'},
             ['mapper/link/ddp.cpp: the product includes '
              'sim/testing/subprocess.h, a test header']),
            ('product includes a test header beside it',
             {'mapper/protocols/h264_test_bits.h': '',
              'mapper/protocols/h264.cpp':
                  '#include "protocols/h264_test_bits.h"\n'},
             ['mapper/protocols/h264.cpp: the product includes '
              'mapper/protocols/h264_test_bits.h, a test header']),
            ('product includes a test utility',
             {'mapper/capture/stream_test_util.h': '',
              'mapper/capture/stream.h':
                  '#include "capture/stream_test_util.h"\n'},
             ['the product includes mapper/capture/stream_test_util.h']),
            ('product includes a test support header',
             {'mapper/protocols/rtsp_test_support.h': '',
              'mapper/protocols/rtsp.cpp':
                  '#include "protocols/rtsp_test_support.h"\n'},
             ['the product includes mapper/protocols/rtsp_test_support.h']),
            ('product includes GoogleTest',
             {'mapper/decode/decode.cpp': '#include <gtest/gtest.h>\n'},
             ['mapper/decode/decode.cpp: the product includes '
              '<gtest/gtest.h>, a test framework header']),
            ('product includes GoogleMock',
             {'mapper/capture/source.h': '#include <gmock/gmock.h>\n'},
             ['the product includes <gmock/gmock.h>']),
            ('portable file includes a Windows-only header',
             {'mapper/capture/local_camera.cpp':
                  '#include "capture/writer_win.h"\n'},
             ['mapper/capture/local_camera.cpp: a portable file includes '
              'mapper/capture/writer_win.h, a Windows-only header']),
            ('POSIX twin includes a Windows-only header',
             {'mapper/capture/writer_posix.cpp':
                  '#include "capture/writer_win.h"\n'},
             ['a portable file includes mapper/capture/writer_win.h']),
            ('portable test includes a Windows-only header',
             {'mapper/capture/source_test.cpp':
                  '#include "capture/writer_win.h"\n'},
             ['a portable file includes mapper/capture/writer_win.h']),
            ('project header in angle brackets',
             {'mapper/patterns/plan.cpp': '#include <patterns/plan.h>\n'},
             ['mapper/patterns/plan.cpp: project header <patterns/plan.h> '
              'included with angle brackets, not quotes']),
            ('rig header in angle brackets',
             {'sim/rig/rig.cpp': '#include <sim/rig/rig.h>\n'},
             ['project header <sim/rig/rig.h> included with angle']),
            ('include circle',
             {'mapper/link/a.h': '#include "link/b.h"\n',
              'mapper/link/b.h': '#include "link/a.h"\n'},
             ['include circle']),
        ]
        # Headers the platform twins alone include, each outside them once.
        system = [
            ('mapper/link/ddp.cpp', 'winsock2.h'),
            ('mapper/wizard/pages.cpp', 'windows.h'),
            ('mapper/capture/local_camera.cpp', 'mferror.h'),
            ('mapper/capture/local_camera.cpp', 'strmif.h'),
            ('mapper/capture/recording.cpp', 'propvarutil.h'),
            ('mapper/capture/recording.cpp', 'mfobjects.h'),
            ('mapper/capture/recording.cpp', 'libavformat/avformat.h'),
            ('mapper/decode/decode.cpp', 'libswscale/swscale.h'),
            ('mapper/decode/decode.cpp', 'libavutil/imgutils.h'),
            ('mapper/wizard/window.cpp', 'shellapi.h'),
            ('mapper/wizard/window.cpp', 'shellscalingapi.h'),
            ('mapper/wizard/window.cpp', 'shlobj.h'),
            ('mapper/platform/paths.cpp', 'io.h'),
            ('mapper/platform/paths.cpp', 'unistd.h'),
            ('mapper/platform/net.cpp', 'sys/socket.h'),
            ('mapper/platform/crypto.cpp', 'openssl/evp.h'),
            ('host/window.h', 'windows.h'),
            ('sim/rig/rig.cpp', 'poll.h'),
        ]
        for path, name in system:
            cases.append((f'{path} includes <{name}>',
                          {path: f'#include <{name}>\n'},
                          [f'{path}: operating-system header <{name}> '
                           'outside a platform twin']))
        for what, extra, expected in cases:
            with self.subTest(what):
                errors = self.check_with(extra)
                self.assertEqual(len(errors), len(expected), errors)
                for error, text in zip(errors, expected):
                    self.assertIn(text, error)

    def test_allowed(self):
        cases = [
            ('headers of one folder include each other',
             {'mapper/base/results.h': '#include "base/text.h"\n',
              'mapper/base/text.h': ''}),
            ('tests include any layer, the rig, test support and GoogleTest',
             {'mapper/patterns/plan_test.cpp':
                  '#include <gmock/gmock.h>\n'
                  '#include <gtest/gtest.h>\n'
                  '#include "session/session.h"\n'
                  '#include "sim/rig/rig.h"\n'
                  '#include "sim/testing/subprocess.h"\n'}),
            ('test support includes GoogleTest',
             {'sim/testing/rtsp_test_support.h':
                  '#include <gtest/gtest.h>\n'}),
            ('platform twins include the system',
             {'mapper/platform/net_win.cpp': '#include <winsock2.h>\n'
                                             '#include <io.h>\n',
              'mapper/platform/net_posix.cpp':
                  '#include <sys/socket.h>\n'
                  '#include <unistd.h>\n',
              'mapper/capture/media_posix.cpp':
                  '#include <libavformat/avformat.h>\n'
                  '#include <libswscale/swscale.h>\n',
              'mapper/platform/crypto_posix.cpp':
                  '#include <openssl/evp.h>\n'}),
            ('Windows twins include Windows-only headers and the system',
             {'mapper/capture/writer_win.cpp':
                  '#include <mferror.h>\n'
                  '#include <propvarutil.h>\n'
                  '#include <strmif.h>\n'
                  '#include "capture/writer_win.h"\n',
              'mapper/capture/camera_win_test.cpp':
                  '#include <windows.h>\n'
                  '#include "capture/writer_win.h"\n',
              'mapper/wizard/window_win.h': '#include <windows.h>\n'
                                            '#include <d2d1.h>\n'
                                            '#include "capture/writer_win.h"\n',
              'host/window_win.h': '#include <shellscalingapi.h>\n',
              'host/program_win_test.cpp': '#include <shellapi.h>\n'}),
            ('the standard library in angle brackets',
             {'mapper/base/text.h': '#include <string>\n'
                                    '#include <cerrno>\n'}),
        ]
        for what, extra in cases:
            with self.subTest(what):
                self.assertEqual(self.check_with(extra), [])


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
        plan = os.path.join(root, 'mapper/patterns/plan.cpp')
        with open(plan, encoding='utf-8') as f:
            text = f.read()
        with open(plan, 'w', encoding='utf-8') as f:
            f.write('#include "session/session.h"\n' + text)
        errors, _ = check_layering.check(root)
        self.assertEqual(errors, [
            'mapper/patterns/plan.cpp: a link or patterns (layer 3) includes '
            'mapper/session/session.h, a session (layer 6)'])


if __name__ == '__main__':
    unittest.main()
