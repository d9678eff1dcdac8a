#!/usr/bin/env python3
"""Tests of the layer check on small trees of its own and on this tree.

Each case writes a tree of CMake files and sources into a fresh temporary
directory, runs scripts/check_layers.py over it and compares its exit code
and the findings it prints. Run by CTest (`check_layers_test`) or by hand.
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, 'check_layers.py')

# The lower libraries as this tree states them: the wire layouts, the
# channel and the translation that names them.
BASE = {
    'Kernel/WinDriver/wire/CMakeLists.txt': 'tk_module(driverwire)\n',
    'Kernel/WinDriver/wire/wire.h': '#pragma once\n',
    'driverlink/CMakeLists.txt': 'tk_module(driverlink DEPS driverwire)\n',
    'driverlink/link.h': '#pragma once\n#include "Kernel/WinDriver/wire/wire.h"\n',
    'driverlink/translation/CMakeLists.txt':
        'tk_module(driverevents DEPS driverlink driverwire)\n',
    'driverlink/translation/records.h': '#pragma once\n#include "Kernel/WinDriver/wire/wire.h"\n',
}


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in {**BASE, **files}.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as out:
                out.write(text)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return done.returncode, done.stdout


WIRE_INCLUDE = '#include "Kernel/WinDriver/wire/wire.h"\n'
RECORDS_INCLUDE = '#include "driverlink/translation/records.h"\n'


class LayerCheckTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (what, files, fails, text of the finding)
            ('the translation and the channel read the layouts', {}, False, None),
            ('a feature reads the typed records',
             {'feature/CMakeLists.txt': 'tk_module(feature DEPS driverevents)\n',
              'feature/use.cc': RECORDS_INCLUDE}, False, None),
            ('a feature includes the layouts through the translation\'s graph',
             {'feature/CMakeLists.txt': 'tk_module(feature DEPS driverevents)\n',
              'feature/use.cc': WIRE_INCLUDE}, True,
             'feature/use.cc:1: includes "Kernel/WinDriver/wire/wire.h", but library feature '
             'does not name driverwire'),
            ('a header of a feature includes the layouts',
             {'feature/CMakeLists.txt': 'tk_module(feature DEPS driverevents)\n',
              'feature/fields.h': '#pragma once\n' + WIRE_INCLUDE}, True,
             'feature/fields.h:2: includes'),
            ('a feature above the translation names driverwire to include the layouts',
             {'feature/CMakeLists.txt': 'tk_module(feature DEPS driverevents driverwire)\n',
              'feature/use.cc': WIRE_INCLUDE}, True,
             'library feature names driverwire, but it stands above the translation'),
            ('a feature two layers above the translation names driverwire',
             {'events/CMakeLists.txt': 'tk_module(events DEPS driverevents)\n',
              'feature/CMakeLists.txt': 'tk_module(feature DEPS events driverwire)\n'}, True,
             'library feature names driverwire, but it stands above the translation'),
            ('a feature test builds driver bytes',
             {'feature/CMakeLists.txt': 'tk_module(feature DEPS driverevents)\n',
              'feature/use_test.cc': WIRE_INCLUDE,
              'feature/bytes_test_util.h': WIRE_INCLUDE}, False, None),
            ('a library beside the translation names the layouts itself',
             {'host/CMakeLists.txt': 'tk_module(driverhost DEPS driverwire)\n',
              'host/host.cc': WIRE_INCLUDE}, False, None),
        ]
        for what, files, fails, finding in cases:
            with self.subTest(what):
                code, out = run_check(files)
                self.assertEqual(code, 1 if fails else 0, out)
                if finding is not None:
                    self.assertIn(finding, out)

    def test_this_tree_passes(self):
        done = subprocess.run([sys.executable, CHECK, os.path.join(HERE, '..')],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout)


if __name__ == '__main__':
    unittest.main()
