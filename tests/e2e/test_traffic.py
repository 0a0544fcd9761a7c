"""Ordinary cloud traffic against the real binary: a file copied through a
tunnel at full speed, a local end that stops reading, the link taken over again
and again, bursts of configuration messages and large commands. The daemon
keeps running, loses nothing, and its memory stays bounded."""
import base64
import contextlib
import hashlib
import json
import os
import queue
import re
import select
import signal
import socket
import sys
import threading
import time
import unittest
import uuid

import grpc
import paho.mqtt.client as mqtt
from google.protobuf import empty_pb2

import grpc_stubs
from daemon import Daemon, free_port, sanitized, scratch
from test_device import config_command
from test_faults import CloudClient, daemon_env
from test_mqtt import CLIENT_ID, PREFIX, provision
from test_pfwd import EchoServer, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "mqtt"))
from broker import Broker  # noqa: E402
import pfwd_cloud  # noqa: E402
from pfwd_cloud import open_port, tx  # noqa: E402

S = grpc_stubs.load()
MB = 1024 * 1024
SUBSCRIBED = re.escape(f"{PREFIX}/pfwd/tx (QoS 2)")
# The daemon's CONNECT as the broker logs it (clean start only at first);
# another client of the same id has no user name.
DAEMON_CONNECT = re.escape(f"as {CLIENT_ID} (p5, ") + r"c[01]" + re.escape(", k60, u'unused')")
CONFIG_SUBSCRIBED = re.escape(f"{PREFIX}/config (QoS 2)")
APPLIED = "Configuration applied successfully"
UP_TO_DATE = "Configuration is already up to date"
# What traffic may add to the daemon's memory, and what large messages may leave.
GROWTH = 16 * MB
# What a cloud that floods a stuck session (32 MB at most) may cost.
FLOODED_GROWTH = 64 * MB
RETURNED = 48 * MB


def stored_bytes(doc):
    """The bytes the daemon stores for a configuration document."""
    return json.dumps(doc, separators=(",", ":"), sort_keys=True).encode()


def stored_config(state):
    """The configuration bytes stored in the state directory, or None."""
    try:
        with open(os.path.join(state, "device_config.json")) as f:
            doc = json.load(f)
    except FileNotFoundError:
        return None
    return base64.b64decode(doc["config"]["value"])


class Sink(EchoServer):
    """A TCP server on 127.0.0.1 that accepts and never reads."""

    def __init__(self):
        self.conns = []
        self.accepted = threading.Event()
        super().__init__()

    def _echo(self, conn):
        # A small window: the daemon's writes stop at once.
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.conns.append(conn)
        self.accepted.set()

    def stop(self):
        super().stop()
        for c in self.conns:
            c.close()


class BatchingLink:
    """The device's TCP path to the broker, which hands over what the broker
    sends in batches, a window at a time, as a slow link does: a CONNACK and a
    take-over's DISCONNECT then reach the daemon in one read, before its
    subscriptions for that connection can go out."""

    def __init__(self, upstream, port=8883, window=0.05):
        self.upstream = upstream
        self.window = window
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(8)
        self.conns = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                device, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._carry, args=(device,), daemon=True).start()

    def _carry(self, device):
        try:
            broker = socket.create_connection(("127.0.0.1", self.upstream), timeout=10)
        except OSError:
            device.close()
            return
        broker.settimeout(None)
        self.conns += [device, broker]
        up = threading.Thread(target=self._forward, args=(device, broker), daemon=True)
        up.start()
        self._batched(broker, device)
        up.join(timeout=30)
        for c in (device, broker):
            c.close()
            with contextlib.suppress(ValueError):
                self.conns.remove(c)

    @staticmethod
    def _forward(src, dst):
        with contextlib.suppress(OSError, ValueError):  # ValueError: closed by stop()
            while data := src.recv(65536):
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)

    def _batched(self, src, dst):
        with contextlib.suppress(OSError, ValueError):
            while data := src.recv(65536):
                deadline = time.monotonic() + self.window
                ended = False
                while (left := deadline - time.monotonic()) > 0:
                    if not select.select([src], [], [], left)[0]:
                        break
                    more = src.recv(65536)
                    if not more:
                        ended = True
                        break
                    data += more
                dst.sendall(data)
                if ended:
                    break
            dst.shutdown(socket.SHUT_WR)

    def stop(self):
        # A close alone leaves the port listening while the accept waits on it.
        with contextlib.suppress(OSError):
            self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        for c in self.conns:
            c.close()


class RssWatch:
    """The daemon's highest resident size, sampled until stopped."""

    def __init__(self, daemon):
        self.daemon = daemon
        self.peak = daemon.rss()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()

    def _sample(self):
        while not self._stop.wait(0.05):
            try:
                self.peak = max(self.peak, self.daemon.rss())
            except (AssertionError, OSError):
                return

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        return self.peak


class TrafficCase(unittest.TestCase):
    def setUp(self):
        self.tmp = scratch()
        self.dir = self.tmp.name
        self.daemon = None
        self.broker = None
        self.runs = 0
        self.closers = []
        self.channel = None

    def tearDown(self):
        self.end_run()
        self.tmp.cleanup()

    def end_run(self):
        """Ends what one run (a row of a table) started."""
        for close in reversed(self.closers):
            close()
        self.closers = []
        if self.channel:
            self.channel.close()
            self.channel = None
        if self.daemon:
            self.daemon.kill()
            self.daemon = None
        if self.broker:
            self.broker.stop()
            self.broker = None

    @contextlib.contextmanager
    def run_case(self, **broker):
        """One run on a broker and state of its own; a failure prints the daemon's last lines."""
        self.runs += 1
        base = os.path.join(self.dir, f"run-{self.runs}")
        self.state = os.path.join(base, "state")
        self.sock = os.path.join(base, "edge.sock")
        provision(self.state)
        self.broker = Broker(os.path.join(base, "broker"), **broker).start()
        try:
            yield
        except BaseException:
            if self.daemon:
                self.print_log()
            raise
        finally:
            self.end_run()

    def print_log(self):
        """The first of each kind of its warnings and errors, and its last lines."""
        code = self.daemon.proc.poll()
        kinds = {}
        for line in self.daemon.current_lines():
            if re.search(r"^\S+ ( WARN|ERROR) ", line):
                kinds.setdefault(re.sub(r"[0-9a-f-]{36}|\d+", "#", line.split(" ", 1)[1]), line)
        print(f"\n---- daemon of run {self.runs} "
              f"({'running' if code is None else f'exit status {code}'}): the first of each "
              f"kind of warning and error ----\n" + "\n".join(list(kinds.values())[:20]) +
              f"\n---- its last lines ----\n{self.daemon.tail(30)}\n----", file=sys.stderr)

    def start_daemon(self, *extra):
        before = len(re.findall(SUBSCRIBED, self.broker.log_text()))
        # Its output goes to a file: a long run must never block on a full pipe.
        log = os.path.join(os.path.dirname(self.state), "daemon.out")
        self.daemon = Daemon(["--grpc-uds", self.sock, "--state-dir", self.state,
                              "--no-heartbeat", *extra], cwd=os.path.dirname(self.state),
                             env=daemon_env(self.broker), stdout_path=log)
        self.broker.wait_for_log(SUBSCRIBED, count=before + 1, timeout=20)
        return self.daemon

    def stop_daemon(self):
        self.daemon.signal(signal.SIGTERM)
        code, err = self.daemon.finish()
        self.assertEqual((code, err), (0, ""))

    def cloud(self, client_id, topic=None):
        c = CloudClient(self.broker, client_id, topic)
        self.closers.append(c.close)
        return c

    def pfwd_cloud(self, **kw):
        c = pfwd_cloud.Cloud(self.broker.plain_port, PREFIX, **kw)
        self.closers.append(c.close)
        return c

    def local_api(self):
        self.channel = grpc.insecure_channel(f"unix:{self.sock}")
        grpc.channel_ready_future(self.channel).result(timeout=10)
        return (S.health_grpc.HealthStub(self.channel),
                S.configuration_grpc.ConfigurationStub(self.channel))

    def assert_running(self, when=""):
        code = self.daemon.proc.poll()
        self.assertIsNone(code, f"the daemon ended with exit status {code} {when}".rstrip())

    def stored_config(self):
        return stored_config(self.state)

    def wait_for_config(self, want, timeout=60):
        """Until the stored configuration is `want` (bytes); the daemon must keep running."""
        deadline = time.monotonic() + timeout
        while self.stored_config() != want:
            self.assert_running()
            if time.monotonic() > deadline:
                self.fail(f"configuration {want[:80]!r} not stored within {timeout}s; "
                          f"holds {(self.stored_config() or b'')[:80]!r}")
            time.sleep(0.05)

    def next_frame(self, cloud, what, timeout=30):
        """The next frame to `cloud`; the daemon must keep running meanwhile."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                return cloud.next(timeout=0.5)
            except queue.Empty:
                self.assert_running()
                if time.monotonic() > deadline:
                    self.fail(f"no frame for {timeout}s: {what}")

    def assert_memory(self, grown, bound, what):
        """`grown` bytes of RSS above the start stay under `bound`, except in
        the sanitizer build: AddressSanitizer keeps freed blocks in its
        quarantine, so its resident size says nothing about the daemon's."""
        print(f"\nRSS {what} {grown / MB:.1f} MB above the start (bound {bound // MB} MB)",
              file=sys.stderr)
        if not sanitized():
            self.assertLess(grown, bound, f"RSS {what} {grown / MB:.1f} MB above the start")

    def errors(self):
        return [l for l in self.daemon.current_lines() if " ERROR " in l]


class Tunnel(TrafficCase):
    SIZE = 20 * MB
    # The cloud sends one configuration message at each tenth of the stream,
    # and a configuration command in the middle.
    CONFIGS = 9

    def test_a_copy_at_full_speed_arrives_whole_beside_commands_and_configuration(self):
        for name, frame in [("frames of 2 KB", 2048), ("frames of 8 KB", 8192)]:
            with self.subTest(name), self.run_case(queue_all=True):
                self.copy(name, frame)

    def copy(self, name, frame):
        cloud = self.pfwd_cloud()
        sender = self.pfwd_cloud(client_id="pfwd-sender", receive=False)
        statuses = self.cloud("traffic-status", f"{PREFIX}/commands/+")
        server = EchoServer()
        self.closers.append(server.stop)
        self.start_daemon("--pfwd")
        self.daemon.wait_for(re.escape("starting port forwarding service..."))
        _, config = self.local_api()
        usid = str(uuid.uuid4())
        cloud.send(usid, "open", open_port(server.port))
        opened = cloud.next()
        self.assertEqual((opened.usid, opened.op), (usid, "status"))
        before = self.daemon.rss()

        data = os.urandom(self.SIZE)
        frames = range(0, len(data), frame)
        configs = {len(frames) * k // (self.CONFIGS + 1): {"copy": name, "n": k}
                   for k in range(1, self.CONFIGS + 1)}
        last = configs[max(configs)]
        # Whichever of the two services applies its copy last, the command's
        # configuration is the last message's: the end is the same.
        command_at = len(frames) // 2
        started = time.monotonic()
        # One connection carries it all, so the broker keeps this order.
        for i, at in enumerate(frames):
            if i in configs:
                sender.client.publish(f"{PREFIX}/config", json.dumps(configs[i]), qos=1)
            if i == command_at:
                sender.client.publish(f"{PREFIX}/commands", config_command(51, last), qos=1)
            sent = sender.send(usid, "tx", tx(data[at:at + frame]), wait=False)

        back, count = hashlib.sha256(), 0
        while count < len(data):
            f = self.next_frame(cloud, f"after {count} of {len(data)} bytes")
            self.assertEqual((f.usid, f.op), (usid, "tx"), f"after {count} bytes: {f!r} "
                             f"{f.error() if f.op == 'error' else ''}")
            piece = f.data()
            back.update(piece)
            count += len(piece)
        took = time.monotonic() - started
        self.assertTrue(sent.is_published())
        want = hashlib.sha256(data).hexdigest()
        self.assertEqual((server.count, server.received.hexdigest()), (len(data), want),
                         "what the local end got")
        self.assertEqual(back.hexdigest(), want, "what came back")

        status = json.loads(statuses.received.wait_for(len, "the command's status")[0])
        self.assertEqual(status["status"], "success")
        self.assertIn(status["message"], (APPLIED, UP_TO_DATE))
        self.wait_for_config(stored_bytes(last), timeout=20)
        self.assertEqual(config.Get(empty_pb2.Empty(), timeout=10).payload, stored_bytes(last))
        self.assert_running()
        self.assertEqual(self.errors(), [])
        print(f"\n{name}: {len(data) // MB} MB each way in {took:.1f}s", file=sys.stderr)
        self.assert_memory(self.daemon.rss() - before, GROWTH, "grew")
        self.stop_daemon()


class StuckLocalEnd(TrafficCase):
    def test_a_local_end_that_stops_reading_ends_alone(self):
        with self.run_case(queue_all=True):
            cloud = self.pfwd_cloud()
            sender = self.pfwd_cloud(client_id="pfwd-sender", receive=False)
            echo, sink = EchoServer(), Sink()
            self.closers += [echo.stop, sink.stop]
            self.start_daemon("--pfwd")
            self.daemon.wait_for(re.escape("starting port forwarding service..."))
            health, config = self.local_api()
            other, stuck = str(uuid.uuid4()), str(uuid.uuid4())
            for usid, port in [(other, echo.port), (stuck, sink.port)]:
                cloud.send(usid, "open", open_port(port))
                opened = cloud.next()
                self.assertEqual((opened.usid, opened.op), (usid, "status"))
            self.assertTrue(sink.accepted.wait(10))
            before = self.daemon.rss()
            watch = RssWatch(self.daemon)
            try:
                self.feed_until_closed(cloud, sender, stuck, health, config)
            finally:
                peak = watch.stop()

            # The one session ended as the manager ends a full queue, the other goes on.
            self.assertEqual(self.lost_frames(), [])
            self.daemon.wait_for(re.escape("instance input stayed full, closing instance"))
            cloud.send(other, "tx", tx(b"still here"))
            seen, refused = b"", []
            while b"still here" not in seen:
                f = self.next_frame(cloud, "before the other session's echo", timeout=60)
                self.assertNotEqual((f.usid, f.op), (other, "close"))
                if f.usid == other:
                    self.assertEqual(f.op, "tx", f.error() if f.op == "error" else f)
                    seen += f.data()
                elif f.op == "error":
                    refused.append(f.error()[0])
            self.assertEqual(seen, b"still here")
            # The chunk that found the queue full; the later ones find no session.
            self.assertEqual(refused[:1], [2])
            self.assertEqual(health.Check(S.health.HealthCheckRequest(), timeout=10).status,
                             S.health.HealthCheckResponse.SERVING)
            self.assert_running()
            self.assertEqual(self.lost_frames(), [])
            # libmosquitto keeps each QoS 2 message until its PUBREL, which the
            # broker queues behind everything it holds for the device: once the
            # session is gone and the rest of the flood is read at full speed,
            # that costs about what the cloud had sent ahead.
            self.assert_memory(peak - before, FLOODED_GROWTH, "peaked at")
            self.stop_daemon()

    def lost_frames(self):
        return [l for l in self.daemon.current_lines() if "frames from the cloud were lost" in l]

    def feed_until_closed(self, cloud, sender, stuck, health, config, cap=32 * MB, batch=32):
        """`sender` sends to `stuck` until its close frame comes to `cloud`
        (at most `cap` bytes); the local API answers in the meantime."""
        chunk = tx(os.urandom(8192))
        sent, asked = 0, False
        while True:
            if sent < cap:
                for _ in range(batch):
                    info = sender.send(stuck, "tx", chunk, wait=False)
                info.wait_for_publish(30)
                self.assertTrue(info.is_published(), "the broker took nothing for 30s")
                sent += batch * 8192
            if sent >= 8 * MB and not asked:
                # Far more than the local end took: the session is stuck now.
                asked = True
                self.assert_running()
                self.assertEqual(health.Check(S.health.HealthCheckRequest(), timeout=10).status,
                                 S.health.HealthCheckResponse.SERVING)
                with self.assertRaises(grpc.RpcError) as e:
                    config.Get(empty_pb2.Empty(), timeout=10)
                self.assertEqual(e.exception.code(), grpc.StatusCode.NOT_FOUND)
            if sent < cap:
                try:
                    f = cloud.next(timeout=0)
                except queue.Empty:
                    continue
            else:
                f = self.next_frame(cloud, f"the close frame after {sent // MB} MB")
            self.assertEqual((f.usid, f.op), (stuck, "close"),
                             f"{f!r} {f.error() if f.op == 'error' else ''}")
            return


class TakeOvers(TrafficCase):
    TAKEOVERS = 200

    def test_session_take_overs_in_a_row(self):
        with self.run_case(tls_port=free_port()):
            link = BatchingLink(self.broker.tls_port)
            self.closers.append(link.stop)
            self.start_daemon()
            intruder = mqtt.Client(client_id=CLIENT_ID, protocol=mqtt.MQTTv5)
            dropped = threading.Event()
            intruder.on_disconnect = lambda *_a: dropped.set()
            started = time.monotonic()
            for n in range(self.TAKEOVERS):
                # At once: the daemon's connection is the one just up.
                dropped.clear()
                if n == 0:
                    intruder.connect("127.0.0.1", self.broker.plain_port)
                else:
                    intruder.reconnect()
                # The daemon's next connection takes the session back.
                deadline = time.monotonic() + 20
                while not dropped.is_set():
                    self.assert_running(f"after take-over {n + 1}")
                    self.assertLess(time.monotonic(), deadline,
                                    f"the daemon did not come back after take-over {n + 1}")
                    intruder.loop(timeout=0.01)
            took = time.monotonic() - started
            print(f"\n{self.TAKEOVERS} take-overs in {took:.1f}s", file=sys.stderr)
            # Its last connection stays: once it holds its subscriptions, it is served.
            last_connection = lambda: re.split(DAEMON_CONNECT, self.broker.log_text())[-1]  # noqa
            deadline = time.monotonic() + 20
            while not re.search(CONFIG_SUBSCRIBED, last_connection()):
                self.assert_running()
                self.assertLess(time.monotonic(), deadline, "not subscribed after the last")
                time.sleep(0.05)
            last = {"after": "take-overs"}
            self.cloud("traffic-config").publish(f"{PREFIX}/config", json.dumps(last))
            self.wait_for_config(stored_bytes(last))
            self.assert_running()
            # One set of subscriptions for the connection that is up, none
            # left from those that were taken over.
            self.assertEqual(len(re.findall(CONFIG_SUBSCRIBED, last_connection())), 1)
            self.stop_daemon()


class ConfigBursts(TrafficCase):
    BURST = 5000

    def test_a_burst_of_configuration_messages(self):
        for qos in [0, 1]:
            with self.subTest(qos=qos), self.run_case(queue_all=True):
                self.start_daemon()
                cloud = self.cloud("traffic-config")
                started = time.monotonic()
                for n in range(self.BURST):
                    info = cloud.client.publish(f"{PREFIX}/config",
                                                json.dumps({"qos": qos, "n": n}), qos=qos)
                info.wait_for_publish(60)
                self.assertTrue(info.is_published(), "the broker took nothing for 60s")
                self.wait_for_config(stored_bytes({"qos": qos, "n": self.BURST - 1}),
                                     timeout=120)
                print(f"\n{self.BURST} messages at QoS {qos} applied in "
                      f"{time.monotonic() - started:.1f}s", file=sys.stderr)
                self.assert_running()
                self.assertEqual(self.errors(), [])
                self.stop_daemon()


class LargeMessages(TrafficCase):
    def test_large_configuration_commands_give_their_memory_back(self):
        with self.run_case():
            statuses = self.cloud("traffic-status", f"{PREFIX}/commands/+")
            cloud = self.cloud("traffic-commands")
            self.start_daemon()
            before = self.daemon.rss()
            large = [{"blob": chr(ord("a") + i) * (10 * MB)} for i in range(6)]
            small = [{"small": i} for i in range(60)]
            for i, doc in enumerate(large + small):
                cloud.publish(f"{PREFIX}/commands", config_command(100 + i, doc))
                got = statuses.received.wait_for(lambda r: len(r) > i, f"status of command {i}",
                                                 timeout=120)
                status = json.loads(got[i])
                self.assertEqual((status["status"], status["message"]), ("success", APPLIED))
            self.assertEqual(self.stored_config(), stored_bytes(small[-1]))
            self.assert_running()
            # Given back after the last large free, at most a trim later.
            wait_until(lambda: self.daemon.rss() - before < RETURNED, timeout=10)
            self.assert_memory(self.daemon.rss() - before, RETURNED, "stays")
            self.stop_daemon()


if __name__ == "__main__":
    unittest.main()
