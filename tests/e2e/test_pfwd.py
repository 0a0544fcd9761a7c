"""Port forwarding on the real binary: the cloud opens, feeds and closes TCP
and terminal sessions over the broker."""
import hashlib
import os
import queue
import re
import signal
import socket
import sys
import threading
import time
import unittest
import uuid

from daemon import Daemon, free_port, scratch
from test_mqtt import PREFIX, provision

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures", "pfwd")
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "mqtt"))
from broker import Broker  # noqa: E402
import pfwd_cloud  # noqa: E402
from pfwd_cloud import open_port, open_tty, tx  # noqa: E402

MB = 1024 * 1024
# Starts the daemon as on an older kernel, or with its standard descriptors closed.
LAUNCH = os.environ.get("CORVANTA_LAUNCH")
DEFAULT_TOML = os.path.join(HERE, "..", "fixtures", "config", "default.toml")


class EchoServer:
    """A TCP server on 127.0.0.1 that echoes every byte and hashes what it got."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.received = hashlib.sha256()
        self.count = 0
        self.closed = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    def _echo(self, conn):
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    self.closed.set()
                    return
                self.received.update(data)
                self.count += len(data)
                conn.sendall(data)

    def stop(self):
        self.sock.close()


def direct_copy_seconds(port, data):
    """The same bytes through the echo server without the daemon."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port)) as s:
        got = 0
        sender = threading.Thread(target=s.sendall, args=(data,))
        sender.start()
        while got < len(data):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += len(chunk)
        sender.join()
    return time.monotonic() - start


def children(pid):
    """(pid, state) of the children of `pid`."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
        if int(ppid) == pid:
            out.append((int(entry), state))
    return out


def wait_until(check, timeout=10):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


class PortForwarding(unittest.TestCase):
    def setUp(self):
        self.tmp = scratch()
        self.dir = self.tmp.name
        self.state = os.path.join(self.dir, "state")
        provision(self.state)
        self.broker = Broker(os.path.join(self.dir, "broker")).start()
        self.daemon = None
        self.cloud = pfwd_cloud.Cloud(self.broker.plain_port, PREFIX)
        self.servers = []
        self.runs = 0

    def tearDown(self):
        self.cloud.close()
        if self.daemon:
            self.daemon.kill()
        for s in self.servers:
            s.stop()
        self.broker.stop()
        self.tmp.cleanup()

    def start_daemon(self, *extra, launcher=()):
        env = dict(os.environ, SSL_CERT_FILE=self.broker.ca, NO_COLOR="1")
        self.runs += 1
        # Its output goes to a file: a long run must never block on a full pipe.
        self.daemon = Daemon(["--grpc-tcp", f"127.0.0.1:{free_port()}", "--state-dir",
                              self.state, *extra], cwd=self.dir, env=env,
                             stdout_path=os.path.join(self.dir, f"daemon-{self.runs}.out"),
                             launcher=launcher)
        self.broker.wait_for_log(re.escape(f"{PREFIX}/pfwd/tx (QoS 2)"), count=self.runs)
        return self.daemon

    def start_forwarding(self, *extra, launcher=()):
        d = self.start_daemon("--pfwd", *extra, launcher=launcher)
        d.wait_for(re.escape("starting port forwarding service..."))
        return d

    def stop_daemon(self):
        self.daemon.signal(signal.SIGTERM)
        self.assertEqual(self.daemon.finish()[0], 0)
        self.daemon = None

    def server(self):
        s = EchoServer()
        self.servers.append(s)
        return s

    def open(self, payload):
        usid = str(uuid.uuid4())
        self.cloud.send(usid, "open", payload)
        status = self.cloud.next()
        self.assertEqual((status.usid, status.op, status.payload), (usid, "status", b"\x08\x01"))
        return usid

    def test_handshake_and_frames_for_unknown_sessions(self):
        self.start_forwarding()
        usid = str(uuid.uuid4())
        self.cloud.send(usid.upper(), "hsk", b"not protobuf")
        f = self.cloud.next()
        self.assertEqual(f.topic, f"{PREFIX}/pfwd/rx")
        self.assertEqual((f.qos, f.retain), (2, False))
        self.assertEqual(f.properties, {"usid": usid, "v": "1", "op": "hsk"})
        self.assertEqual(f.property_names, ["op", "usid", "v"])
        self.assertEqual(f.payload, b"")

        self.cloud.send(usid, "tx", tx(b"x"))
        f = self.cloud.next()
        self.assertEqual((f.usid, f.op), (usid, "error"))
        self.assertEqual(f.error(), (1, "Instance of port forwarding not found."))

        # A frame of another version is not answered; the next one is.
        self.cloud.send(usid, "hsk", v="2")
        self.cloud.send(usid, "open", open_tty("no-such-program-here", 24, 80))
        f = self.cloud.next()
        self.assertEqual(f.op, "error")
        self.assertEqual(f.error(), (12, "Cannot spawn a new TTY command : "
                                         "`No such file or directory (os error 2)`"))
        self.daemon.wait_for(r"WARN corvanta_edge_pfwd::manager: error while parsing message "
                             r"error=\"Version found but is invalid : `Invalid version`\"")

    def test_tcp_session_carries_a_megabyte_each_way(self):
        self.start_forwarding()
        server = self.server()
        usid = self.open(open_port(server.port))
        data = os.urandom(MB)
        start = time.monotonic()
        chunk = 16 * 1024
        for at in range(0, len(data), chunk):
            self.cloud.send(usid, "tx", tx(data[at:at + chunk]))
        back, sizes = hashlib.sha256(), []
        while sum(sizes) < len(data):
            f = self.cloud.next()
            self.assertEqual((f.usid, f.op), (usid, "tx"))
            piece = f.data()
            sizes.append(len(piece))
            back.update(piece)
        tunnel = time.monotonic() - start
        self.assertEqual(sum(sizes), len(data))
        self.assertLessEqual(max(sizes), 2048)
        self.assertEqual(server.received.hexdigest(), hashlib.sha256(data).hexdigest())
        self.assertEqual(back.hexdigest(), hashlib.sha256(data).hexdigest())
        direct = direct_copy_seconds(server.port, data)
        print(f"\n1 MB each way: through the tunnel {tunnel:.3f}s "
              f"({len(data) / tunnel / MB:.2f} MB/s), direct TCP copy {direct:.3f}s "
              f"({len(data) / direct / MB:.2f} MB/s)")

        # The cloud's close ends the session without an answer.
        self.cloud.send(usid, "close")
        self.assertTrue(server.closed.wait(10))
        other = str(uuid.uuid4())
        self.cloud.send(other, "hsk")
        self.assertEqual(self.cloud.next().usid, other)

    def test_terminal_program_sees_its_size_and_a_clean_start(self):
        # The daemon raises its own soft limit; the program gets the one given.
        self.start_forwarding(launcher=("prlimit", "--nofile=512:4096"))
        usid = self.open(open_tty(os.path.join(FIXTURES, "tty_report"), 33, 121))
        out = []
        end = self.cloud.next_control(usid, out)
        text = b"".join(out).decode()
        self.assertEqual((end.usid, end.op), (usid, "close"), text)
        self.assertIn("size 33 121", text)
        # No blocked and no ignored signal (SIGPIPE included), nothing but the terminal.
        self.assertIn("SigBlk:\t0000000000000000", text)
        self.assertIn("SigIgn:\t0000000000000000", text)
        self.assertIn("open files 512 4096\r\n", text)
        self.assertIn("fds 0 1 2\r\n", text)

    def test_a_paste_into_an_echoing_program_completes_both_ways(self):
        self.start_forwarding()
        usid = self.open(open_tty(os.path.join(FIXTURES, "echo_lines"), 24, 80))
        out = []
        while b"ready\r\n" not in b"".join(out):
            f = self.cloud.next()
            self.assertEqual((f.usid, f.op), (usid, "tx"))
            out.append(f.data())
        line = b"p" * 63 + b"\n"
        for _ in range(32):
            self.cloud.send(usid, "tx", tx(line * 32))  # 64 KB in chunks of 2 KB
        self.cloud.send(usid, "tx", tx(b"the-end\n"))
        out = []
        while b"the-end" not in b"".join(out):
            f = self.cloud.next()
            self.assertEqual((f.usid, f.op), (usid, "tx"))
            out.append(f.data())
        self.assertEqual(b"".join(out).count(b"p"), 32 * 32 * 63)

    def test_a_stuck_local_end_is_ended_while_another_session_goes_on(self):
        self.start_forwarding()
        server = self.server()
        other = self.open(open_port(server.port))
        stuck = self.open(open_tty(os.path.join(FIXTURES, "stuck"), 24, 80))
        ready = []
        while b"ready" not in b"".join(ready):
            ready.append(self.cloud.next().data())
        # The terminal takes a little, the session's queue 32 chunks; then the
        # manager waits for room, while the other frames wait in its subscription.
        for _ in range(40):
            self.cloud.send(stuck, "tx", tx(b"x" * 65536))
        self.cloud.send(other, "tx", tx(b"still here"))
        seen, closed, errors = b"", False, []
        while not (closed and errors and b"still here" in seen):
            f = self.cloud.next(timeout=30)
            if f.usid == other and f.op == "tx":
                seen += f.data()
            closed = closed or (f.usid == stuck and f.op == "close")
            if f.usid == stuck and f.op == "error":
                errors.append(f.error())
        self.assertEqual(errors[0], (2, "Cannot send data into instance : `channel closed`"))

    def test_many_sessions_leave_no_zombie_and_no_descriptor(self):
        d = self.start_forwarding()
        pid = d.proc.pid
        fds = lambda: len(os.listdir(f"/proc/{pid}/fd"))  # noqa: E731

        def cycle():
            usid = self.open(open_tty("true", 24, 80))
            end = self.cloud.next_control(usid, [])
            self.assertEqual((end.usid, end.op), (usid, "close"))
            self.cloud.send(usid, "close")

        cycle()  # the first session opens what stays open
        self.assertTrue(wait_until(lambda: not children(pid)), children(pid))
        before = fds()
        for _ in range(200):
            cycle()
        self.assertTrue(wait_until(lambda: not children(pid)), children(pid))
        self.assertTrue(wait_until(lambda: fds() <= before), (fds(), before))

    # Without close_range's close-on-exec flag (before 5.11), or without pidfds
    # and close_range (4.19), as boards run them.
    def test_sessions_on_older_kernels(self):
        self.assertTrue(LAUNCH, "CORVANTA_LAUNCH names the launcher")
        server = self.server()
        for kernel in ("4.19", "5.10"):
            with self.subTest(kernel=kernel):
                d = self.start_forwarding(launcher=(LAUNCH, f"--kernel={kernel}"))
                pid = d.proc.pid
                fds = lambda: len(os.listdir(f"/proc/{pid}/fd"))  # noqa: E731
                usid = self.open(open_tty(os.path.join(FIXTURES, "tty_report"), 24, 80))
                out = []
                end = self.cloud.next_control(usid, out)
                self.assertEqual((end.usid, end.op), (usid, "close"))
                self.assertIn("fds 0 1 2\r\n", b"".join(out).decode())
                self.cloud.send(usid, "close")
                tcp = self.open(open_port(server.port))
                self.cloud.send(tcp, "tx", tx(b"ping"))
                f = self.cloud.next()
                self.assertEqual((f.usid, f.op, f.data()), (tcp, "tx", b"ping"))
                self.cloud.send(tcp, "close")
                self.assertTrue(wait_until(lambda: not children(pid)), children(pid))
                before = fds()
                for _ in range(100):
                    usid = self.open(open_tty("true", 24, 80))
                    end = self.cloud.next_control(usid, [])
                    self.assertEqual((end.usid, end.op), (usid, "close"))
                    self.cloud.send(usid, "close")
                self.assertTrue(wait_until(lambda: not children(pid)), children(pid))
                self.assertTrue(wait_until(lambda: fds() <= before), (fds(), before))
                self.stop_daemon()

    # The exec report of a terminal's program must not land on 0 to 2, where
    # the program's terminal would be put over it.
    def test_started_with_standard_descriptors_closed(self):
        self.assertTrue(LAUNCH, "CORVANTA_LAUNCH names the launcher")
        # Its log goes nowhere: the first answered handshake shows it runs.
        d = self.start_daemon("--pfwd", launcher=(LAUNCH, "--close-standard"))
        answered = False
        for _ in range(40):
            self.cloud.send(str(uuid.uuid4()), "hsk")
            try:
                answered = self.cloud.next(timeout=0.25).op == "hsk"
                break
            except queue.Empty:
                continue
        self.assertTrue(answered)
        self.cloud.send(str(uuid.uuid4()), "open", open_tty("no-such-program-here", 24, 80))
        f = self.cloud.next()
        while f.op == "hsk":  # the answers to later handshakes
            f = self.cloud.next()
        self.assertEqual(f.op, "error")
        self.assertEqual(f.error(), (12, "Cannot spawn a new TTY command : "
                                         "`No such file or directory (os error 2)`"))
        for fd in range(3):
            self.assertEqual(os.readlink(f"/proc/{d.proc.pid}/fd/{fd}"), "/dev/null")

    def test_stop_ends_every_session_without_close_frames(self):
        d = self.start_forwarding()
        server = self.server()
        self.open(open_port(server.port))
        self.open(open_tty("cat", 24, 80))
        d.signal(signal.SIGTERM)
        code, err = d.finish()
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(server.closed.wait(10))
        self.assertTrue(d.wait_for(re.escape("port forwarding service stopped.")))
        with self.assertRaises(queue.Empty):
            self.cloud.next(timeout=0.5)

    def test_disabled_forwarding_answers_nothing_and_starts_nothing(self):
        # The configuration enables it; the command line has the last word.
        config = os.path.join(self.dir, "enabled.toml")
        with open(DEFAULT_TOML) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace("[pfwd]\nenabled = false", "[pfwd]\nenabled = true"))
        for extra in [[], ["-c", config, "--no-pfwd"]]:
            with self.subTest(extra=extra):
                d = self.start_daemon(*extra)
                d.wait_for(re.escape("starting reboot service..."))
                if extra:
                    d.wait_for(re.escape("cli override: pfwd.enable 'false'"))
                self.cloud.send(str(uuid.uuid4()), "hsk")
                self.cloud.send(str(uuid.uuid4()), "open",
                                open_tty(os.path.join(FIXTURES, "mark"), 24, 80))
                # Nothing can arrive: bounded by a short wait.
                with self.assertRaises(queue.Empty):
                    self.cloud.next(timeout=1.5)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "pfwd-started")))
                self.assertFalse([l for l in d.plain_lines() if "port forwarding service" in l])
                d.signal(signal.SIGTERM)
                d.finish()
                self.daemon = None


if __name__ == "__main__":
    unittest.main()
