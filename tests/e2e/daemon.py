"""Starting the real `corvanta-edge` binary in a scratch directory."""
import os
import re
import select
import signal
import socket
import subprocess
import tempfile
import time

BIN = os.environ.get("CORVANTA_EDGE_BIN", "corvanta-edge")

# The real reboot facility is never reachable from a test: every start of the
# binary gets a stand-in unless the test chose one ("fake-ok").
REBOOT_FACILITY = "CORVANTA_EDGE_REBOOT_FACILITY"


def with_test_facility(env):
    env = dict(os.environ if env is None else env)
    env.setdefault(REBOOT_FACILITY, "fake-fail")
    return env


def sanitized(env=None):
    """Whether the binary runs under the sanitizer run (scripts/sanitized-tests.sh)."""
    return "ASAN_OPTIONS" in (os.environ if env is None else env)


def without_leak_check(env):
    """For a run a test kills on purpose: a sanitizer build killed during its
    exit-time leak check leaves a cut-short report, which is no finding."""
    env = dict(os.environ if env is None else env)
    if sanitized(env):
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env

# 2026-12-16T06:45:33.123  INFO target: message
LINE = re.compile(
    r"^(?P<time>\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}) "
    r"(?P<level>TRACE|DEBUG| INFO| WARN|ERROR) "
    r"(?P<spans>(?:[^ :]+(?:\{[^}]*\})?:)+ )?"
    r"(?P<target>[A-Za-z0-9_:]+): (?P<message>.*)$")

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args, cwd, env=None, timeout=20, stdin=None):
    """Runs the binary to its end; returns (code, stdout, stderr)."""
    p = subprocess.run([BIN, *args], cwd=cwd, env=with_test_facility(env), capture_output=True,
                       timeout=timeout,
                       stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


class Daemon:
    """The binary running in the background, its standard output read line by line."""

    def __init__(self, args, cwd, env=None, stdout_path=None, launcher=(), umask=-1):
        """`launcher`: a program and its options that exec the binary."""
        self.cwd = cwd
        self.lines = []
        self._buf = b""
        self._out_path = stdout_path
        env = with_test_facility(env)
        command = [*launcher, BIN, *args]
        if stdout_path:
            self._out_file = open(stdout_path, "wb")
            self.proc = subprocess.Popen(command, cwd=cwd, env=env, stdout=self._out_file,
                                         stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                         umask=umask)
        else:
            self._out_file = None
            self.proc = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                         umask=umask)

    def _read_some(self, timeout):
        if self._out_file:
            time.sleep(min(timeout, 0.05))
            with open(self._out_path, "rb") as f:
                data = f.read()
            self._buf = b""
            self.lines = data.decode("utf-8", "replace").splitlines()
            return
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if r:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return
            self._buf += chunk
            *done, self._buf = self._buf.split(b"\n")
            self.lines.extend(d.decode("utf-8", "replace") for d in done)

    def wait_for(self, pattern, timeout=15, count=1):
        """Waits until `count` lines match `pattern` (a regex on the plain text)."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            hits = [l for l in self.lines if rx.search(ANSI.sub("", l))]
            if len(hits) >= count:
                return hits
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line matching {pattern!r} within {timeout}s; got:\n" +
                                     "\n".join(self.lines))
            if self.proc.poll() is not None and not self._out_file:
                self._read_some(0)
                if not [l for l in self.lines if rx.search(ANSI.sub("", l))]:
                    raise AssertionError(f"process ended without {pattern!r}; got:\n" +
                                         "\n".join(self.lines))
            self._read_some(min(left, 0.5))

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def finish(self, timeout=20):
        """Waits for the process to end; returns (code, stderr) with every line read."""
        code = self.proc.wait(timeout=timeout)
        if self._out_file:
            self._out_file.close()
            self._read_some(0)
        else:
            rest = self.proc.stdout.read()
            self._buf += rest
            self.lines.extend(l.decode("utf-8", "replace") for l in self._buf.split(b"\n") if l)
            self._buf = b""
        err = self.proc.stderr.read().decode("utf-8", "replace")
        return code, err

    def plain_lines(self):
        return [ANSI.sub("", l) for l in self.lines]

    def current_lines(self):
        """Its output so far as plain text, read now."""
        self._read_some(0)
        return self.plain_lines()

    def tail(self, count=60):
        return "\n".join(self.current_lines()[-count:])

    def rss(self):
        """Its resident memory in bytes (VmRSS)."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmRSS: the daemon has ended")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in [self._out_file, self.proc.stdout, self.proc.stderr]:
            if f:
                f.close()


def start_and_stop(args, cwd, env=None, stdout_path=None):
    """Starts the binary, waits until its services run, sends SIGTERM and waits
    for its end; returns (daemon with every line read, exit status, stderr)."""
    dmn = Daemon(args, cwd=cwd, env=env, stdout_path=stdout_path)
    try:
        dmn.wait_for("starting mqtt service")
        dmn.signal(signal.SIGTERM)
        code, err = dmn.finish()
    finally:
        dmn.kill()
    return dmn, code, err


def scratch():
    return tempfile.TemporaryDirectory(prefix="corvanta-e2e-")
