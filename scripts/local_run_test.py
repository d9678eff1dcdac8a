#!/usr/bin/env python3
"""The local run of `make run` (scripts/local_run.sh) ends whole, as root.

Each way a run ends (SIGINT, SIGTERM or SIGHUP to its process group,
`tarnvik-endpoint stop`) is one case: the run is started by make (its build
taken as done) in a sandbox and a session of its own, holding a pipe end of
this test's that it must not hand down, and once it is ready every process it
started holds only what it opened itself; a second run on the same sandbox is
refused without starting anything or rewriting the first's "LsaPid"; make
ends only after the agent's stop line; after the end no process of the run
and neither of its network namespaces is left. The first case's own rule
lies in a folder whose name has a space. Two runs started at the same moment
on one sandbox: one runs, the other is refused, and "LsaPid" names the
running one's stand-in. A run whose credential digest cannot be made stops
before the agent starts. Exit 77 (skipped) as another user.

  scripts/local_run_test.py --build BUILD
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile

SCRIPTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(SCRIPTS)
sys.path.insert(0, os.path.join(SCRIPTS, "..", "testing", "live_check"))
from live_check import wait_until as wait_for  # noqa: E402
LSA_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Lsa"
# Starting an agent on a busy machine takes a while; its stop is bounded by
# the run's 15 s, given room here.
READY_SECONDS = 240
GONE_SECONDS = 45


def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return b"" if "b" in mode else ""


def run_processes(sandbox, mark):
    """Pid -> command line of every process of the run: those that carry the
    run's mark in their environment or name the sandbox in their program or
    arguments (the stand-ins are copies inside it)."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        base = "/proc/" + entry
        environ = read(base + "/environ", "rb")
        cmdline = read(base + "/cmdline", "rb")
        try:
            exe = os.readlink(base + "/exe")
        except OSError:
            exe = ""
        if not cmdline and not exe:
            continue  # a zombie or a kernel thread
        if (mark.encode() in environ or sandbox.encode() in cmdline or exe.startswith(sandbox)):
            found[int(entry)] = cmdline.replace(b"\0", b" ").decode(errors="replace").strip()
    return found


def environment_of(pid, name):
    for item in read("/proc/%d/environ" % pid, "rb").split(b"\0"):
        if item.startswith(name.encode() + b"="):
            return item.split(b"=", 1)[1].decode()
    return ""


def namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


def holders_of(processes, inode):
    """The processes that hold the pipe `inode` open."""
    holders = []
    for pid in processes:
        try:
            fds = os.listdir("/proc/%d/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "pipe:[%d]" % inode:
                    holders.append(pid)
                    break
            except OSError:
                pass
    return holders


def lsa_pid(build, sandbox):
    env = dict(os.environ, TARNVIK_SANDBOX_ROOT=sandbox)
    return subprocess.run([os.path.join(build, "winemu", "tarnvik-reg"), "query", LSA_KEY, "LsaPid"],
                          capture_output=True, text=True, env=env).stdout.strip()


STOP_LINE = "Tarnvik Vodazere stopped: "


class Case:

    def __init__(self, build, name, end, rules=False):
        self.build = build
        self.name = name
        self.end = end
        self.sandbox = tempfile.mkdtemp(prefix="tk-local-run-test-")
        self.mark = "TK_LOCAL_RUN_TEST_MARK=%d-%s" % (os.getpid(), os.path.basename(self.sandbox))
        self.log = os.path.join(self.sandbox, "run.log")
        self.failures = []
        self.rules = ""
        if rules:
            folder = os.path.join(self.sandbox, "my rules")
            os.mkdir(folder)
            self.rules = os.path.join(folder, "whoami.yaml")
            shutil.copy(os.path.join(ROOT, "testing", "local_run_config", "examples", "rules", "whoami.yaml"),
                        self.rules)

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
        return ok

    def start(self, extra_fd, log, build=None):
        """`make run` on the case's sandbox, its build taken as done."""
        env = dict(os.environ, SANDBOX=self.sandbox)
        key, value = self.mark.split("=", 1)
        env[key] = value
        for name in ("RULES", "RULES_ONLY", "CONFIG", "MAKEFLAGS", "MFLAGS"):
            env.pop(name, None)
        if self.rules:
            env["RULES"] = self.rules
        with open(log, "ab") as out:
            return subprocess.Popen(["make", "-s", "-C", ROOT, "-o", "build", "run", "BUILD=" + (build or self.build)],
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env,
                                    start_new_session=True, pass_fds=(extra_fd,))

    def run(self):
        read_end, write_end = os.pipe()
        os.set_inheritable(write_end, True)
        inode = os.fstat(write_end).st_ino
        run = self.start(write_end, self.log)
        netns = ""
        try:
            ready = wait_for(lambda: "is ready" in read(self.log) or run.poll() is not None, READY_SECONDS, 0.5)
            if not self.check(ready and run.poll() is None, "the run did not come up:\n" + read(self.log)):
                return
            processes = run_processes(self.sandbox, self.mark)
            names = " ".join(processes.values())
            self.check("wininit.exe" in names and "lsass.exe" in names, "no stand-in among " + names)
            endpoints = [p for p, c in processes.items() if c.endswith("tarnvik-endpoint run")]
            if self.check(len(endpoints) == 1, "not one agent among %s" % processes):
                netns = os.path.basename(environment_of(endpoints[0], "TARNVIK_ISOLATION_NETNS"))
            if shutil.which("ip") and shutil.which("iptables"):
                self.check(netns in namespaces(), "the run's namespace %r is not there" % netns)
            # The pipe end this test handed down: only the script that
            # received it may hold it, none of what it started.
            started = [p for p in processes if p != run.pid]
            self.check(not holders_of(started, inode),
                       "holding the caller's pipe: %s" % {p: processes[p] for p in holders_of(started, inode)})

            if self.rules:
                self.check("Enabled 7 out of 7 malicious behavior rules" in read(self.log),
                           "the rule in a folder with a space was not read:\n" + read(self.log))
            if self.name == "SIGINT to the group":
                self.second_run(processes)

            self.end(self, run)
            # make ends after the script, the script after the agent: the
            # stop line is there when make has ended.
            try:
                run.wait(timeout=GONE_SECONDS)
            except subprocess.TimeoutExpired:
                pass
            self.check(run.poll() is None or STOP_LINE in read(self.log),
                       "make ended before the stop line:\n" + read(self.log)[-2000:])
            gone = wait_for(lambda: run.poll() is not None and not run_processes(self.sandbox, self.mark) and
                            not (netns and {netns, netns + "-peer"} & namespaces()), GONE_SECONDS, 0.5)
            self.check(
                gone, "left after the end: processes %s, namespaces %s, script %s" %
                (run_processes(self.sandbox, self.mark), sorted({netns, netns + "-peer"} & namespaces()) if netns else [],
                 "running" if run.poll() is None else "ended"))
        finally:
            os.close(read_end)
            os.close(write_end)
            self.clean_up(run, netns)

    def second_run(self, processes):
        """A second run on the sandbox is refused before it starts or writes
        anything."""
        before = lsa_pid(self.build, self.sandbox)
        second_log = os.path.join(self.sandbox, "second.log")
        devnull = os.open(os.devnull, os.O_RDONLY)
        try:
            second = self.start(devnull, second_log)
        finally:
            os.close(devnull)
        try:
            code = second.wait(timeout=60)
        except subprocess.TimeoutExpired:
            second.kill()
            code = None
        self.check(code not in (None, 0), "the second run was not refused (%s)" % code)
        self.check("already running" in read(second_log), "refusal: " + read(second_log))
        self.check(lsa_pid(self.build, self.sandbox) == before, "LsaPid was %s, then %s" %
                   (before, lsa_pid(self.build, self.sandbox)))
        stand_ins = lambda found: sorted(p for p, c in found.items() if ".exe infinity" in c)
        now = run_processes(self.sandbox, self.mark)
        self.check(stand_ins(now) == stand_ins(processes), "stand-ins %s, then %s" % (stand_ins(processes), stand_ins(now)))

    def clean_up(self, run, netns):
        # Only what this case started: its session and the processes that
        # carry its mark or live in its sandbox.
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
        for pid in run_processes(self.sandbox, self.mark):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for name in (netns, netns + "-peer") if netns.startswith("tk-run-") else ():
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        wait_for(lambda: not run_processes(self.sandbox, self.mark), 10, 0.2)
        shutil.rmtree(self.sandbox, ignore_errors=True)


class TwoAtOnce(Case):
    """Two runs started at the same moment on one sandbox."""

    def run(self):
        devnull = os.open(os.devnull, os.O_RDONLY)
        logs = [self.log, os.path.join(self.sandbox, "second.log")]
        try:
            runs = [self.start(devnull, log) for log in logs]
        finally:
            os.close(devnull)
        try:
            settled = wait_for(lambda: sum(r.poll() is not None for r in runs) == 1 and
                               any("is ready" in read(log) for log in logs), READY_SECONDS, 0.5)
            texts = [read(log) for log in logs]
            if not self.check(settled, "not one run up and one refused:\n" + "\n--\n".join(texts)):
                return
            refused = [i for i, r in enumerate(runs) if r.poll() is not None][0]
            self.check("already running" in texts[refused], "refusal: " + texts[refused])
            self.check(runs[refused].returncode != 0, "the refused run exited 0")
            lsass = [p for p, c in run_processes(self.sandbox, self.mark).items() if c.endswith("lsass.exe infinity")]
            self.check(len(lsass) == 1 and lsa_pid(self.build, self.sandbox).endswith("(%d)" % lsass[0]),
                       "LsaPid %r, stand-ins %s" % (lsa_pid(self.build, self.sandbox), lsass))
            running = runs[1 - refused]
            os.killpg(running.pid, signal.SIGINT)
            self.check(wait_for(lambda: running.poll() is not None and not run_processes(self.sandbox, self.mark),
                                GONE_SECONDS, 0.5), "left after the end: %s" % run_processes(self.sandbox, self.mark))
        finally:
            for r in runs:
                self.clean_up(r, "")


class FailedStep(Case):
    """The credential digest cannot be made: the agent is not started."""

    def run(self):
        fake = os.path.join(self.sandbox, "build")
        os.mkdir(fake)
        for entry in os.listdir(self.build):
            if entry != "testing":
                os.symlink(os.path.join(self.build, entry), os.path.join(fake, entry))
        os.mkdir(os.path.join(fake, "testing"))
        peer = os.path.join(fake, "testing", "tarnvik-agent-peer")
        with open(peer, "w") as f:
            f.write('#!/bin/sh\n[ "$1" = qa-digest ] && exit 1\nexec "%s" "$@"\n' %
                    os.path.join(self.build, "testing", "tarnvik-agent-peer"))
        os.chmod(peer, 0o755)
        devnull = os.open(os.devnull, os.O_RDONLY)
        try:
            run = self.start(devnull, self.log, build=fake)
        finally:
            os.close(devnull)
        try:
            try:
                code = run.wait(timeout=READY_SECONDS)
            except subprocess.TimeoutExpired:
                code = None
            self.check(code not in (None, 0), "the run did not fail (%s):\n%s" % (code, read(self.log)))
            self.check("console_run.cc" not in read(self.log), "the agent started:\n" + read(self.log))
            self.check(wait_for(lambda: not run_processes(self.sandbox, self.mark), GONE_SECONDS, 0.5),
                       "left after the end: %s" % run_processes(self.sandbox, self.mark))
        finally:
            self.clean_up(run, "")


def signal_group(number):
    return lambda case, run: os.killpg(run.pid, number)


def stop_command(case, run):
    env = dict(os.environ, TARNVIK_SANDBOX_ROOT=case.sandbox)
    stopped = subprocess.run([os.path.join(case.build, "service", "tarnvik-endpoint"), "stop"],
                             capture_output=True, text=True, env=env, timeout=120)
    case.check(stopped.returncode == 0, "stop: %d %s%s" % (stopped.returncode, stopped.stdout, stopped.stderr))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: the local run's driver host needs root")
        return 77
    build = os.path.abspath(args.build)
    cases = [
        ("SIGINT to the group", lambda: Case(build, "SIGINT to the group", signal_group(signal.SIGINT), rules=True)),
        ("SIGTERM to the group", lambda: Case(build, "SIGTERM to the group", signal_group(signal.SIGTERM))),
        ("SIGHUP to the group", lambda: Case(build, "SIGHUP to the group", signal_group(signal.SIGHUP))),
        ("tarnvik-endpoint stop", lambda: Case(build, "tarnvik-endpoint stop", stop_command)),
        ("two runs at once", lambda: TwoAtOnce(build, "two runs at once", None)),
        ("a failed step", lambda: FailedStep(build, "a failed step", None)),
    ]
    failed = 0
    for name, make_case in cases:
        case = make_case()
        case.run()
        if case.failures:
            failed += 1
            print("FAIL %s:\n  %s" % (name, "\n  ".join(case.failures)))
        else:
            print("ok   %s" % name)
    print("%d passed, %d failed" % (len(cases) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
