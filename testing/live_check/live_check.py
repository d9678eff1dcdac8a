#!/usr/bin/env python3
"""The live check: runs the agent as `make run` does (the local management
agent beside `tarnvik-endpoint run`, in a sandbox of its own), makes a
stimulus whose every part carries a unique marker, and compares what the
agent wrote to its file output with what the kernel says about the same
stimulus (the pids and exit codes waitpid gives, the ports getsockname gives,
the parent that fork gives). It prints each class's found/expected and how
long after each item its document was read, and ends with 0 only when every
class is complete, nothing was reported twice, the log has no error line and
the agent stopped cleanly.

Classes:
- exec <dir>: a copy of `true` run from /tmp, /var/tmp, the sandbox and
  /usr/bin itself: one start with the pid, the program, its argv as run, the
  checker as parent and a user; one end with the pid and exit code 0.
- exit: copies of `false` and of `sh -c 'exit 7'`: the end carries the code.
- exec chain: `env PROGRAM MARKER` (env execs the program in the same pid):
  env starts and ends at the exec, the program starts with env as parent.
- tcp connect / tcp accept: short connections on loopback (each to an
  address of its own in 127.0.0.0/8) from a child to a listener of the
  checker: the connect with the child's pid and both
  ends, the accept with the checker's pid.
- file create / file delete: files made and removed in /tmp by the checker.
- file rewrite: a python writer makes a file in /tmp, /var/tmp and the
  sandbox's Users\\Public\\Documents and rewrites it 2 s later ("r+", "w",
  "a"): its creation and the overwrite of the "w" open.
- registry: values written with tarnvik-reg: one registry event each, with
  the value, its data and the writer's pid.

Run as root (the driver host's live feeds need it); as another user it
skips (exit code 77). Usage:
  live_check.py --endpoint PATH --peer PATH --regtool PATH [--count N]
                [--keep] [--timeout S]
"""

import argparse
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
OUTPUT = "Program Files/Tarnvik/Vodazere/state/local-output.ndjson"


SANDBOX_ROOT = [None]  # the C: drive of the run


def windows_path(linux_path):
    """The path as the agent names it: C: is the sandbox, Z: the Linux root."""
    root = SANDBOX_ROOT[0]
    if root and (linux_path + "/").startswith(root.rstrip("/") + "/"):
        return "C:" + (linux_path[len(root.rstrip("/")):] or "/").replace("/", "\\")
    return "Z:" + linux_path.replace("/", "\\")


def wait_until(condition, seconds, step=0.05):
    """Polls `condition` until it holds or `seconds` pass; its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


class Output:
    """The agent's output file, read as it grows (whole lines only)."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.rest = b""
        self.count = 0

    def read(self):
        """The documents written since the last read."""
        try:
            with open(self.path, "rb") as file:
                file.seek(self.offset)
                data = file.read()
        except FileNotFoundError:
            return []
        self.offset += len(data)
        data = self.rest + data
        lines = data.split(b"\n")
        self.rest = lines.pop()
        documents = []
        for line in lines:
            try:
                documents.append(json.loads(line))
            except ValueError:
                pass  # not a document of ours
        self.count += len(documents)
        return documents


def dataset(document):
    return document.get("data_stream", {}).get("dataset", "")


def actions(document):
    return document.get("event", {}).get("action", [])


class Agent:
    """The local management agent and the endpoint in one sandbox."""

    def __init__(self, args, root):
        self.args = args
        self.root = root
        self.env = dict(os.environ, TARNVIK_SANDBOX_ROOT=root)
        self.peer = None
        self.endpoint = None
        self.log = os.path.join(root, "endpoint.log")

    def start(self):
        # As make run does: the agent is told the digest of the peer's test
        # credential, with which the run's policy points its staged rollout
        # at the peer.
        digest = subprocess.run([self.args.peer, "qa-digest"], env=self.env, cwd=self.root,
                                stdout=subprocess.PIPE, check=True, timeout=60)
        self.env["TARNVIK_QA_CREDENTIAL_DIGEST"] = digest.stdout.decode().strip()
        peer_log = open(os.path.join(self.root, "peer.log"), "wb")
        self.peer = subprocess.Popen([self.args.peer], env=self.env, cwd=self.root,
                                     stdout=peer_log, stderr=subprocess.STDOUT)
        # The endpoint starts once the management agent serves, as on an
        # installed host: a slow build (the sanitizers') otherwise starts it
        # before the agent and logs the first try's failure as an error.
        peer_path = os.path.join(self.root, "peer.log")
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and self.peer.poll() is None:
            with open(peer_path, "rb") as text:
                if b"agent peer: serving" in text.read():
                    break
            time.sleep(0.05)
        log = open(self.log, "wb")
        self.endpoint = subprocess.Popen([self.args.endpoint, "run"], env=self.env,
                                         cwd=self.root, stdout=log, stderr=subprocess.STDOUT,
                                         start_new_session=True)

    def status(self):
        done = subprocess.run([self.args.endpoint, "status"], env=self.env, cwd=self.root,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        return done.stdout.decode(errors="replace")

    def healthy(self):
        if self.endpoint.poll() is not None:
            raise RuntimeError("the endpoint ended before it was healthy:\n" + self.log_text())
        text = self.status()
        return "(HEALTHY) Running" in text

    def log_text(self):
        with open(self.log, errors="replace") as file:
            return file.read()

    def stop(self):
        code = None
        if self.endpoint is not None and self.endpoint.poll() is None:
            self.endpoint.send_signal(signal.SIGINT)
            try:
                code = self.endpoint.wait(timeout=120)
            except subprocess.TimeoutExpired:
                self.endpoint.kill()
                code = self.endpoint.wait()
        if self.peer is not None and self.peer.poll() is None:
            self.peer.terminate()
            self.peer.wait()
        return code


class Check:
    """One class of the stimulus: its expectations and what was found."""

    def __init__(self, name):
        self.name = name
        self.expected = []  # (key, matcher) in stimulus order
        self.found = {}  # key -> count of matching documents
        self.notes = []
        self.made = {}  # key -> when the stimulus item was done
        self.delays = {}  # key -> seconds until its document was first read

    def expect(self, key, matcher):
        self.expected.append((key, matcher))
        self.found[key] = 0
        self.made[key] = time.monotonic()

    def recount(self, documents):
        now = time.monotonic()
        for key, matcher in self.expected:
            self.found[key] = sum(1 for document in documents if matcher(document))
            if self.found[key] and key not in self.delays:
                self.delays[key] = now - self.made[key]

    def near_misses(self, documents, limit=3):
        """For the first missing items: the documents of the same pid or
        path, in short, to show what differs."""
        lines = []
        for key, count in self.found.items():
            if count or len(lines) >= limit:
                continue
            subject = key[1]
            for document in documents:
                if not dataset(document).startswith("endpoint.events."):
                    continue
                process = document.get("process", {})
                related = (process.get("pid") == subject or
                           (isinstance(subject, str) and document.get("file", {}).get(
                               "path", "").endswith(os.path.basename(subject))) or
                           document.get("source", {}).get("port") == subject)
                if related:
                    lines.append(f"{key}: near {actions(document)} pid={process.get('pid')} "
                                 f"exe={process.get('executable')} args={process.get('args')} "
                                 f"parent={process.get('parent', {}).get('pid')} "
                                 f"entity={process.get('entity_id')} "
                                 f"user={document.get('user', {}).get('name')} "
                                 f"exit={process.get('exit_code')}")
            if not lines or not lines[-1].startswith(str(key)):
                lines.append(f"{key}: no document of the same pid, path or port")
        return lines[:limit * 2]

    def complete(self):
        return all(count >= 1 for count in self.found.values())

    def line(self):
        seen = sum(1 for count in self.found.values() if count >= 1)
        twice = sum(1 for count in self.found.values() if count > 1)
        text = f"{self.name:<22} found {seen}/{len(self.expected)}"
        if self.delays:
            delays = sorted(self.delays.values())
            text += (f" (read {delays[len(delays) // 2]:.1f} s after, at the median; "
                     f"{delays[-1]:.1f} s at most)")
        if twice:
            text += f", {twice} reported more than once"
        missing = [key for key, count in self.found.items() if count == 0]
        if missing:
            text += "; first missing: " + ", ".join(str(key) for key in missing[:3])
        return text

    def passed(self):
        return all(count == 1 for count in self.found.values())


def process_matcher(pid, executable, argv, action, parent_pid=None, exit_code=None,
                    parent_entity=None, need_user=False, entity=None, same_as=None):
    """Matches a process document of `pid` running `executable` with `argv`."""
    want = windows_path(executable)

    def match(document):
        if dataset(document) != "endpoint.events.process" or action not in actions(document):
            return False
        process = document.get("process", {})
        if process.get("pid") != pid or process.get("executable") != want:
            return False
        # An end may leave the arguments out; a start never.
        if process.get("args") != argv and (action != "end" or process.get("args")):
            return False
        if parent_pid is not None and process.get("parent", {}).get("pid") != parent_pid:
            return False
        if exit_code is not None and action == "end" and process.get("exit_code") != exit_code:
            return False
        if parent_entity is not None:
            expected_entity = parent_entity()
            if expected_entity is None or process.get("parent", {}).get(
                    "entity_id") != expected_entity:
                return False
        if same_as is not None and same_as and process.get("entity_id") != same_as[0]:
            return False
        if entity is not None and not entity:
            entity.append(process.get("entity_id"))
        if need_user and not document.get("user", {}).get("name"):
            return False
        return True

    return match


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--endpoint", required=True)
    parser.add_argument("--peer", required=True)
    parser.add_argument("--regtool", required=True)
    parser.add_argument("--count", type=int, default=20, help="stimulus items per class")
    parser.add_argument("--timeout", type=float, default=60.0,
                        help="seconds to wait for the documents after the stimulus")
    parser.add_argument("--keep", action="store_true", help="keep the sandbox")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("live check skipped: the driver host's live feeds need root")
        return SKIP

    marker = f"tklc{os.getpid()}x{secrets.token_hex(3)}"
    root = tempfile.mkdtemp(prefix=f"tk-live-check-{os.getpid()}-")
    SANDBOX_ROOT[0] = root
    var_tmp = tempfile.mkdtemp(prefix=f"{marker}-", dir="/var/tmp")
    tmp = tempfile.mkdtemp(prefix=f"{marker}-", dir="/tmp")
    agent = Agent(args, root)
    output = Output(os.path.join(root, OUTPUT))
    checks = []
    relevant = []  # the documents about the stimulus
    stop_code = None
    try:
        agent.start()
        if not wait_until(agent.healthy, 120, step=0.5):
            print("the agent did not report HEALTHY with a connected driver:\n" + agent.status())
            return 1
        me = os.getpid()
        n = args.count
        # HEALTHY is said once the policy is applied; the sources list the
        # running processes and take live events a moment later. A probe
        # exec, repeated until one is in the output, shows they do.
        probes = [0]

        def probe_seen():
            probes[0] += 1
            subprocess.run(["/usr/bin/true", f"{marker}-probe-{probes[0]}"], check=False)
            return any(f"{marker}-probe-" in arg
                       for document in output.read()
                       for arg in document.get("process", {}).get("args", []) or [])

        if not wait_until(probe_seen, 120, step=0.5):
            print("no probe exec reached the output within 120 s")
            return 1

        # Programs of our own in directories the agent is not told about.
        programs = {}
        for directory in (tmp, var_tmp, root):
            for name in ("true", "false", "sh"):
                path = os.path.join(directory, f"{marker}-{name}")
                shutil.copy2(shutil.which(name, path="/usr/bin:/bin"), path)
                programs[(directory, name)] = path

        started = time.monotonic()
        print(f"healthy at {time.strftime('%H:%M:%S', time.gmtime())}; stimulus starts", flush=True)
        # Execs from every directory, each with its own marker argument.
        for label, directory in (("/tmp", tmp), ("/var/tmp", var_tmp), ("sandbox", root),
                                 ("/usr/bin", None)):
            check = Check(f"exec {label}")
            program = programs[(directory, "true")] if directory else "/usr/bin/true"
            for i in range(n):
                argv = [program, f"{marker}-exec-{label}-{i}"]
                child = subprocess.Popen(argv)
                code = child.wait()
                check.expect(("start", child.pid),
                             process_matcher(child.pid, program, argv, "start", parent_pid=me,
                                             need_user=True))
                check.expect(("end", child.pid),
                             process_matcher(child.pid, program, argv, "end", exit_code=code))
            checks.append(check)

        # Exits with their codes.
        check = Check("exit codes")
        for i in range(n):
            if i % 2 == 0:
                argv = [programs[(tmp, "false")], f"{marker}-false-{i}"]
            else:
                argv = [programs[(var_tmp, "sh")], "-c", "exit 7", f"{marker}-sh-{i}"]
            child = subprocess.Popen(argv)
            code = child.wait()
            check.expect(("end", child.pid, code),
                         process_matcher(child.pid, argv[0], argv, "end", exit_code=code))
        checks.append(check)

        # Exec chains: env runs the program in its own pid.
        check = Check("exec chain")
        for i in range(n):
            program = programs[(var_tmp if i % 2 else tmp, "true")]
            argv = ["/usr/bin/env", program, f"{marker}-chain-{i}"]
            child = subprocess.Popen(argv)
            child.wait()
            env_entity = []
            check.expect(("env start", child.pid),
                         process_matcher(child.pid, "/usr/bin/env", argv, "start", parent_pid=me,
                                         entity=env_entity))
            check.expect(("env end at exec", child.pid),
                         process_matcher(child.pid, "/usr/bin/env", argv, "end",
                                         same_as=env_entity))
            check.expect(("program start", child.pid),
                         process_matcher(child.pid, program, argv[1:], "start",
                                         parent_pid=child.pid,
                                         parent_entity=lambda e=env_entity: e[0] if e else None))
            check.expect(("program end", child.pid),
                         process_matcher(child.pid, program, argv[1:], "end", exit_code=0))
        checks.append(check)

        # Short TCP connections on loopback from a child process, each to an
        # address of its own in 127.0.0.0/8: the policy reports a repeated
        # connection of one process to one destination only once.
        listeners = []
        for i in range(n):
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.bind((f"127.0.0.{10 + i}", 0))
            listener.listen(1)
            listeners.append(listener)
        targets = [f"{l.getsockname()[0]}:{l.getsockname()[1]}" for l in listeners]
        connector = subprocess.Popen(
            [sys.executable, "-c",
             "import socket,sys\n"
             "for target in sys.argv[1:]:\n"
             "    host, port = target.split(':')\n"
             "    c = socket.create_connection((host, int(port)))\n"
             "    c.sendall(b'x'); c.recv(1); c.close()\n"]
            + targets)
        connections = []
        for listener in listeners:
            accepted, peer = listener.accept()
            accepted.recv(1)
            accepted.sendall(b"y")
            accepted.close()
            connections.append((peer[1], listener.getsockname()[1]))
            listener.close()
        connector.wait()
        connect = Check("tcp connect")
        accept = Check("tcp accept")
        for port, server_port in connections:
            def network(action, pid, port=port, server_port=server_port):
                def match(document):
                    return (dataset(document) == "endpoint.events.network"
                            and action in actions(document)
                            and document.get("process", {}).get("pid") == pid
                            and document.get("source", {}).get("port") == port
                            and document.get("destination", {}).get("port") == server_port)
                return match
            connect.expect(("connect", port), network("connection_attempted", connector.pid))
            accept.expect(("accept", port), network("connection_accepted", me))
        checks += [connect, accept]

        # File writes in /tmp by this process, then their removal.
        created = Check("file create /tmp")
        deleted = Check("file delete /tmp")
        paths = []
        for i in range(n):
            path = f"/tmp/{marker}-file-{i}.txt"
            with open(path, "w") as file:
                file.write(marker)
            paths.append(path)
        for path in paths:
            os.unlink(path)
        for path in paths:
            def file_event(action, path=path):
                want = windows_path(path)

                def match(document):
                    return (dataset(document) == "endpoint.events.file"
                            and action in actions(document)
                            and document.get("file", {}).get("path") == want
                            and document.get("process", {}).get("pid") == me)
                return match
            created.expect(("create", path), file_event("creation"))
            deleted.expect(("delete", path), file_event("deletion"))
        checks += [created, deleted]

        # A writer that makes a file and rewrites it later in opens of its
        # own ("r+", "w", "a"), in each place a user writes to: the creation,
        # and the "w" open's overwrite of the content (a ".csv" is of no
        # class the driver follows: its rewrites in place are no
        # modification).
        rewrite = Check("file rewrite")
        documents = os.path.join(root, "Users", "Public", "Documents")
        os.makedirs(documents, exist_ok=True)
        script = ("import sys, time\n"
                  "p = sys.argv[1]\n"
                  "with open(p, 'w') as f: f.write('a,b\\n' * 200)\n"
                  "time.sleep(2)\n"
                  "for mode in ('r+', 'w', 'a'):\n"
                  "    with open(p, mode) as f: f.write('c,d\\n' * 200)\n"
                  "    time.sleep(1.2)\n")
        writers = []
        for directory in (tmp, var_tmp, documents):
            path = os.path.join(directory, f"{marker}-ledger.csv")
            writers.append((path, subprocess.Popen([sys.executable, "-c", script, path])))
        for path, writer in writers:
            if writer.wait() != 0:
                rewrite.notes.append(f"the writer of {path} failed")

            def changed(action, path=path, pid=writer.pid):
                want = windows_path(path)

                def match(document):
                    return (dataset(document) == "endpoint.events.file"
                            and action in actions(document)
                            and document.get("file", {}).get("path") == want
                            and document.get("process", {}).get("pid") == pid)
                return match
            rewrite.expect(("create", path), changed("creation"))
            rewrite.expect(("overwrite", path), changed("overwrite"))
        checks.append(rewrite)

        # Registry writes through the shared store.
        check = Check("registry tarnvik-reg")
        for i in range(max(1, n // 4)):
            value = f"{marker}-value-{i}"
            data = f"{marker}-data-{i}"
            writer = subprocess.Popen(
                [args.regtool, "set", f"HKLM\\SOFTWARE\\TarnvikLiveCheck\\{marker}", value,
                 "REG_SZ", data], env=agent.env)
            if writer.wait() != 0:
                check.notes.append(f"tarnvik-reg failed for {value}")

            def registry(value=value, data=data, pid=writer.pid):
                def match(document):
                    registry = document.get("registry", {})
                    return (dataset(document) == "endpoint.events.registry"
                            and registry.get("value") == value
                            and data in registry.get("data", {}).get("strings", [])
                            and document.get("process", {}).get("pid") == pid)
                return match
            check.expect(("value", value), registry())
        checks.append(check)
        stimulus_seconds = time.monotonic() - started

        # The documents, until every class is complete or the time is up.
        # Only the documents that name a marker, a pid or a port of the
        # stimulus are kept; every check is counted again over all of them,
        # as a document may need one written after it (a parent's start).
        pids = {key[1] for check in checks for key, _ in check.expected
                if isinstance(key[1], int) and key[1] > 0}
        ports = {port for port, _ in connections}

        def gather():
            for document in output.read():
                if (document.get("process", {}).get("pid") in pids
                        or document.get("source", {}).get("port") in ports
                        or marker in json.dumps(document.get("file", {}))
                        or marker in json.dumps(document.get("registry", {}))):
                    relevant.append(document)
            for check in checks:
                check.recount(relevant)
            return all(check.complete() for check in checks)

        complete = wait_until(gather, args.timeout, step=0.25)
        waited = time.monotonic() - started - stimulus_seconds
        status = agent.status()
    finally:
        stop_code = agent.stop()
    # What came after the wait (duplicates written at the stop) counts too.
    gather()

    print(f"live check {marker}: stimulus {stimulus_seconds:.1f} s, then "
          f"{'all found' if complete else 'gave up'} after {waited:.1f} s")
    for check in checks:
        print("  " + check.line())
        for note in check.notes + (check.near_misses(relevant)
                                   if not check.passed() else []):
            print("    " + note)
    print("status at the end:")
    for line in status.splitlines():
        if line.strip().startswith(("- queues", "- events", "- process", "- file",
                                    "- registry", "- network", "- driver", "- output")):
            print("  " + line.strip())
    log_text = agent.log_text()
    errors = [line for line in log_text.splitlines() if ": error: " in line]
    # The file analysis logs a malformed image of the host (another job's
    # fuzz inputs, a broken download) at error level: that is the host's
    # content, not a fault of the agent.
    content = [line for line in errors if re.search(r": error: (pe|dotnet)_\w+\.cc:", line)]
    errors = [line for line in errors if line not in content]
    for line in content[:3]:
        print("  log (a file of the host): " + line)
    # Without the eBPF feeds (a kernel or a container that refuses them) the
    # host sees execs only in the watched directories and no loopback
    # connections: what this check asks for cannot be had there.
    fallback = [line for line in log_text.splitlines() if "the eBPF feeds did not load" in line]
    for line in errors[:10]:
        print("  log: " + line)
    print(f"endpoint exit status: {stop_code}")
    for directory in (tmp, var_tmp):
        shutil.rmtree(directory, ignore_errors=True)
    if args.keep:
        print(f"sandbox kept: {root}")
    else:
        shutil.rmtree(root, ignore_errors=True)
    ok = all(check.passed() for check in checks) and not errors and stop_code == 0
    if not ok and fallback:
        print("live check skipped: " + fallback[0].strip())
        return SKIP
    print("PASSED" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
