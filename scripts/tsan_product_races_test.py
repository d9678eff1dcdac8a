#!/usr/bin/env python3
"""Tests of the ThreadSanitizer gate's filter on logs of its own.

Each case writes a ThreadSanitizer report as the sanitizer prints it for a
tree at /src/tk (TK_TREE) and runs scripts/tsan_product_races.py over it: a
race of the tree's code must fail the gate whatever started its threads,
and a race inside an uninstrumented library must not. Then the gate itself
(scripts/run_tsan.sh) over builds of fake test programs: a program passes
only when it ran every test it lists. Run by CTest
(`tsan_product_races_test`) or by hand.
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FILTER = os.path.join(HERE, 'tsan_product_races.py')
TREE = '/src/tk'

CREATED_BY_STD_THREAD = '''
  Thread T2 (tid=4242, running) created by main thread at:
    #0 pthread_create ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:1001 (libtsan.so.2+0x5e686)
    #1 std::thread::_M_start_thread(std::unique_ptr<std::thread::_State>, void (*)()) <null> (libstdc++.so.6+0xdc328)
    #2 main /src/tk/feeds/race_test.cc:20:15 (race_test+0x1234)
'''


def report(first, second, created=CREATED_BY_STD_THREAD):
    return ('==================\n'
            'WARNING: ThreadSanitizer: data race (pid=4241)\n'
            '  Write of size 1 at 0x7ffc00001000 by thread T2:\n' + first + '\n'
            '  Previous read of size 1 at 0x7ffc00001000 by main thread:\n' + second + '\n'
            '  Location is stack of main thread.\n' + created + '\n'
            'SUMMARY: ThreadSanitizer: data race /src/tk/feeds/race_test.cc:12 in operator()\n'
            '==================\n')


# A lambda run by a std::thread: the C++ runtime's thread entry is at the
# bottom of the stack, the tree's code on top.
STD_THREAD_WRITE = (
    '    #0 operator() /src/tk/feeds/race_test.cc:12:17 (race_test+0x4a1b2c)\n'
    '    #1 void std::__invoke_impl<void, Lambda>(std::__invoke_other, Lambda&&) '
    '/usr/include/c++/12/bits/invoke.h:61:36 (race_test+0x4a1c00)\n'
    '    #2 std::thread::_State_impl<Lambda>::_M_run() /usr/include/c++/12/bits/std_thread.h:211:13 (race_test+0x4a1d00)\n'
    '    #3 <null> <null> (libstdc++.so.6+0xdc252)\n')
MAIN_READ = '    #0 main /src/tk/feeds/race_test.cc:22:7 (race_test+0x1300)\n'
# The tree's access seen first inside an inline container of the runtime.
INLINE_STRING_WRITE = (
    '    #0 std::__cxx11::basic_string<char>::_M_append(char const*, unsigned long) '
    '/usr/include/c++/12/bits/basic_string.tcc:423:19 (race_test+0x5000)\n'
    '    #1 tk::Feed::Note(std::string const&) /src/tk/feeds/feed.cc:88:9 (race_test+0x5100)\n')
# gRPC's own threads, which the sanitizer cannot follow.
GRPC_WRITE = (
    '    #0 grpc_core::ExecCtx::Flush() <null> (libgrpc.so.29+0x1a2b3c)\n'
    '    #1 tk::Channel::Send() /src/tk/agent/channel.cc:40:3 (race_test+0x6000)\n')
GRPC_READ = '    #0 grpc_core::Combiner::Run() <null> (libgrpc.so.29+0x1a2000)\n'
CREATED_BY_PTHREAD = '''
  Thread T2 (tid=4242, running) created by main thread at:
    #0 pthread_create ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:1001 (libtsan.so.2+0x5e686)
    #1 main /src/tk/feeds/race_test.cc:20:15 (race_test+0x1234)
'''


def run_filter(*logs):
    with tempfile.TemporaryDirectory() as root:
        paths = []
        for i, text in enumerate(logs):
            path = os.path.join(root, f'{i}.log')
            with open(path, 'w') as out:
                out.write('[==========] Running 1 test from 1 test suite.\n' + text)
            paths.append(path)
        done = subprocess.run([sys.executable, FILTER, *paths], capture_output=True, text=True,
                              env={**os.environ, 'TK_TREE': TREE})
        return done.returncode, done.stdout


class FilterTest(unittest.TestCase):
    def test_judges_each_race_by_where_its_accesses_are(self):
        cases = [
            ('two std::threads of the tree', report(STD_THREAD_WRITE, MAIN_READ), 1,
             'feeds/race_test.cc'),
            ('the same race through pthread_create', report(STD_THREAD_WRITE, MAIN_READ, CREATED_BY_PTHREAD),
             1, 'feeds/race_test.cc'),
            ('the tree inside an inline container', report(INLINE_STRING_WRITE, MAIN_READ), 1,
             'feeds/feed.cc'),
            ('both accesses in gRPC', report(GRPC_WRITE, GRPC_READ), 0, ''),
            ('a gRPC frame above the tree on one side', report(GRPC_WRITE, MAIN_READ), 0, ''),
        ]
        for name, log, code, where in cases:
            with self.subTest(name):
                rc, out = run_filter(log)
                self.assertEqual(rc, code, out)
                self.assertIn(where, out)

    def test_a_clean_log_and_a_log_without_reports_pass(self):
        self.assertEqual(run_filter('[  PASSED  ] 1 test.\n')[0], 0)

    def test_counts_one_race_met_twice_once_per_report(self):
        rc, out = run_filter(report(STD_THREAD_WRITE, MAIN_READ) * 2, report(STD_THREAD_WRITE, MAIN_READ))
        self.assertEqual(rc, 1)
        self.assertTrue(out.startswith('3 '), out)


GATE = os.path.join(HERE, 'run_tsan.sh')
CANARY_WRITE = '    #0 operator() /src/tk/testing/tsan_canary/tsan_canary.cc:12:17 (tsan_canary+0x11)\n'
CANARY_READ = '    #0 main /src/tk/testing/tsan_canary/tsan_canary.cc:20:7 (tsan_canary+0x22)\n'

# A test program as the gate sees one: it lists its tests for a filter
# (--gtest_list_tests) and runs them as the test framework reports them,
# writing each filter it was run with to calls.txt beside it. MODE tells what
# it does wrong, if anything.
FAKE_PROGRAM = r'''#!/usr/bin/env python3
import fnmatch, os, sys
TESTS = ['Suite.One', 'Suite.Two', 'Wide.Three']
MODE = %r
RACE = %r
args = sys.argv[1:]
pattern = next((a.split('=', 1)[1] for a in args if a.startswith('--gtest_filter=')), '*')
if MODE == 'filters_everything':
    pattern = 'NoSuchSuite.*'
positive, _, negative = pattern.partition('-')
def chosen(name):
    hit = lambda patterns: any(fnmatch.fnmatchcase(name, p) for p in patterns.split(':') if p)
    return hit(positive or '*') and not hit(negative)
tests = [t for t in TESTS if chosen(t)]
if '--gtest_list_tests' in args:
    suite = None
    for t in tests:
        s, n = t.split('.')
        if s != suite:
            print(s + '.')
            suite = s
        print('  ' + n)
    sys.exit(0)
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'calls.txt'), 'a') as calls:
    calls.write(pattern + '\n')
if MODE == 'runs_nothing':
    tests = []
if MODE == 'races':
    options = dict(o.split('=', 1) for o in os.environ.get('TSAN_OPTIONS', '').split() if '=' in o)
    with open('%%s.%%d' %% (options['log_path'], os.getpid()), 'w') as report:
        report.write(RACE)
print('[==========] Running %%d tests from 1 test suite.' %% len(tests))
failed = []
for i, t in enumerate(tests):
    print('[ RUN      ] ' + t)
    if MODE == 'stops_early' and i == 1:
        sys.exit(0)
    if MODE == 'fails' and t == 'Suite.Two':
        print('[  FAILED  ] ' + t + ' (0 ms)')
        failed.append(t)
    else:
        print('[       OK ] ' + t + ' (0 ms)')
print('[==========] %%d tests from 1 test suite ran. (0 ms total)' %% len(tests))
print('[  PASSED  ] %%d tests.' %% (len(tests) - len(failed)))
for t in failed:
    print('[  FAILED  ] ' + t)
sys.exit(1 if failed else 0)
'''


def write_program(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as out:
        out.write(text)
    os.chmod(path, 0o755)


class GateTest(unittest.TestCase):
    """The gate (scripts/run_tsan.sh) over a build of fake programs."""

    def run_gate(self, mode, listed=('a/a_test\tWide.*',), built=('a/a_test',)):
        with tempfile.TemporaryDirectory() as build:
            canary_log = report(CANARY_WRITE, CANARY_READ)
            write_program(os.path.join(build, 'testing/tsan_canary/tsan_canary'),
                          '#!/bin/sh\ncat <<\'EOF\'\n' + canary_log + 'EOF\n')
            for program in built:
                write_program(os.path.join(build, program),
                              FAKE_PROGRAM % (mode, report(STD_THREAD_WRITE, MAIN_READ)))
            with open(os.path.join(build, 'test_programs.txt'), 'w') as out:
                out.write(''.join(line + '\n' for line in listed))
            done = subprocess.run(['bash', GATE, build, '2'], capture_output=True, text=True,
                                  env={**os.environ, 'TK_TREE': TREE})
            logs = [line.split(' logs in ')[1] for line in done.stdout.splitlines()
                    if ' logs in ' in line]
            for folder in logs:
                subprocess.run(['rm', '-rf', folder], check=True)
            calls_path = os.path.join(build, 'a/calls.txt')
            calls = []
            if os.path.exists(calls_path):
                with open(calls_path) as made:
                    calls = made.read().split()
            return done.returncode, done.stdout + done.stderr, calls

    def test_a_program_that_runs_its_tests_passes_with_its_host_wide_tests_apart(self):
        rc, out, calls = self.run_gate('honest')
        self.assertEqual(rc, 0, out)
        self.assertEqual(calls, ['*-Wide.*', 'Wide.*'])

    def test_a_program_that_does_not_run_its_tests_fails(self):
        cases = [
            ('a wrapper that filters every test away', 'filters_everything', 'lists no test'),
            ('a run of none of the listed tests', 'runs_nothing', 'ran 0 of its 2 tests'),
            ('a run that ends after its first test', 'stops_early', 'ran none of its 2 tests'),
            ('a test that fails', 'fails', 'Suite.Two'),
            ('a race of the tree, in the report file of the run', 'races', 'feeds/race_test.cc'),
        ]
        for name, mode, said in cases:
            with self.subTest(name):
                rc, out, _ = self.run_gate(mode)
                self.assertEqual(rc, 1, out)
                self.assertIn(said, out)

    def test_a_listed_program_that_was_not_built_fails(self):
        rc, out, _ = self.run_gate('honest', listed=('a/a_test\t', 'b/b_test\t'))
        self.assertEqual(rc, 1, out)
        self.assertIn('b/b_test was not built', out)


if __name__ == '__main__':
    unittest.main()
