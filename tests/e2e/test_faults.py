"""Faults around the real binary: broker outages under a telemetry stream,
kills in the middle of saves, and bad input at every entrance."""
import base64
import json
import os
import random
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import tomllib
import unittest

import grpc
import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

import grpc_stubs
from daemon import BIN, Daemon, free_port, scratch, with_test_facility, without_leak_check
from test_grpc import EDGE, LIMIT, telemetry
from test_mqtt import PREFIX, provision

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "mqtt"))
from broker import Broker  # noqa: E402

S = grpc_stubs.load()
SERVING = S.health.HealthCheckResponse.SERVING
NOT_SERVING = S.health.HealthCheckResponse.NOT_SERVING
# The services that need the cloud connection, and the server as a whole.
CLOUD_SERVICES = ["", f"{EDGE}.Actions", f"{EDGE}.Telemetry", f"{EDGE}.Configuration",
                  f"{EDGE}.StatesEvent", f"{EDGE}.FirmwareUpdate"]
PUBLISH_ONE = f"/{EDGE}.Telemetry/PublishOne"
PUBLISH_JSON = f"/{EDGE}.StatesEvent/PublishJson"
SUBSCRIBED = re.escape(f"{PREFIX}/pfwd/tx (QoS 2)")


class Recorder:
    """Items appended by another thread, and bounded waits on them."""

    def __init__(self):
        self.items = []
        self._cv = threading.Condition()

    def add(self, item):
        with self._cv:
            self.items.append(item)
            self._cv.notify_all()

    def wait_for(self, predicate, what, timeout=20):
        with self._cv:
            if not self._cv.wait_for(lambda: predicate(self.items), timeout=timeout):
                raise AssertionError(f"{what} within {timeout}s; got {self.items[-20:]}")
            return list(self.items)

    def snapshot(self):
        with self._cv:
            return list(self.items)


class CloudClient:
    """A cloud-side client on the broker's plain listener. Its session
    outlives the broker's restarts (when the broker keeps sessions), and its
    library hands a QoS 2 message over once, at the PUBREL."""

    def __init__(self, broker, client_id, topic=None):
        self.received = Recorder()
        self._connected = threading.Event()
        self.client = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
        self.client.reconnect_delay_set(min_delay=0.05, max_delay=0.2)
        self.topic = topic

        def on_connect(client, userdata, flags, rc, properties=None):
            if topic and not flags.get("session present"):
                client.subscribe(topic, qos=2)
            self._connected.set()

        self.client.on_connect = on_connect
        self.client.on_message = lambda c, u, m: self.received.add(bytes(m.payload))
        props = Properties(PacketTypes.CONNECT)
        props.SessionExpiryInterval = 3600
        before = len(re.findall(re.escape(f"{topic} (QoS 2)"), broker.log_text())) if topic else 0
        self.client.connect("127.0.0.1", broker.plain_port, clean_start=False, properties=props)
        self.client.loop_start()
        if not self._connected.wait(10):
            raise AssertionError("the cloud client did not connect")
        if topic:  # nothing is published to it before the broker holds its subscription
            broker.wait_for_log(re.escape(f"{topic} (QoS 2)"), count=before + 1)

    def publish(self, topic, payload, qos=1):
        info = self.client.publish(topic, payload, qos=qos)
        info.wait_for_publish(timeout=30)
        if not info.is_published():
            raise AssertionError(f"cloud publish on {topic} not acknowledged")

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class HealthWatch:
    """One Health.Watch stream, its statuses recorded as they come."""

    def __init__(self, channel, name):
        stub = S.health_grpc.HealthStub(channel)
        self.statuses = Recorder()
        self.call = stub.Watch(S.health.HealthCheckRequest(service=name), timeout=300)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for answer in self.call:
                self.statuses.add(answer.status)
        except grpc.RpcError:
            pass

    def wait_count(self, status, count):
        name = S.health.HealthCheckResponse.ServingStatus.Name(status)
        self.statuses.wait_for(lambda s: s.count(status) >= count, f"{count} x {name}")


def temporaries(directory, name):
    prefix = f".{name}.tmp-"
    return [n for n in os.listdir(directory) if n.startswith(prefix)]


def plant_temporary(directory, name):
    """What a save killed before its rename leaves."""
    with open(os.path.join(directory, f".{name}.tmp-{random.getrandbits(64):016x}"), "w") as f:
        f.write("half a save")


def daemon_env(broker, **extra):
    return dict(os.environ, SSL_CERT_FILE=broker.ca, NO_COLOR="1", **extra)


class FaultCase(unittest.TestCase):
    def setUp(self):
        self.tmp = scratch()
        self.dir = self.tmp.name
        self.state = os.path.join(self.dir, "state")
        self.sock = os.path.join(self.dir, "edge.sock")
        self.config = os.path.join(self.dir, "config.toml")
        provision(self.state)
        self.daemon = None
        self.channel = None
        self.broker = None
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        if self.channel:
            self.channel.close()
        if self.daemon:
            self.daemon.kill()
        if self.broker:
            self.broker.stop()
        self.tmp.cleanup()

    def write_config(self, text):
        with open(self.config, "w") as f:
            f.write(text)

    def cloud(self, client_id, topic=None):
        c = CloudClient(self.broker, client_id, topic)
        self.clients.append(c)
        return c

    def start_daemon(self, *extra, env=None, log=None, launcher=(), listen=None):
        """Starts the daemon and waits until the broker holds its subscriptions."""
        before = len(re.findall(SUBSCRIBED, self.broker.log_text()))
        listen = listen or ["--grpc-uds", self.sock]
        self.daemon = Daemon(["-c", self.config, *listen, "--state-dir",
                              self.state, "--no-heartbeat", *extra], cwd=self.dir,
                             env=daemon_env(self.broker, **(env or {})), stdout_path=log,
                             launcher=launcher)
        self.broker.wait_for_log(SUBSCRIBED, count=before + 1, timeout=20)
        return self.daemon

    def open_channel(self, target=None):
        self.channel = grpc.insecure_channel(target or f"unix:{self.sock}")
        grpc.channel_ready_future(self.channel).result(timeout=10)
        return self.channel

    def stop_daemon(self):
        self.daemon.signal(signal.SIGTERM)
        code, err = self.daemon.finish()
        self.assertEqual((code, err), (0, ""))


class BrokerOutages(FaultCase):
    RESTARTS = 10

    def test_telemetry_is_delivered_exactly_once_across_broker_restarts(self):
        self.broker = Broker(os.path.join(self.dir, "broker"), persistent=True).start()
        events = f"{PREFIX}/events"
        sub = self.cloud("fault-cloud", events)
        # The default clean start: only the first connection starts clean, so
        # the session the broker keeps across its restarts still knows what
        # it acknowledged before a stop. mosquitto saves a session as it ends
        # only once a connection has resumed it: the stream starts after the
        # first restart.
        self.start_daemon()
        channel = self.open_channel()
        watches = {name: HealthWatch(channel, name) for name in CLOUD_SERVICES}
        provisioning = HealthWatch(channel, f"{EDGE}.Provisioning")
        for w in [*watches.values(), provisioning]:
            w.wait_count(SERVING, 1)

        def restart(outage):
            # SIGTERM: the broker saves its sessions as it ends; after a
            # SIGKILL it would lose what it acknowledged since its last
            # save, which no client can make up for.
            self.broker.stop()
            for w in watches.values():
                w.wait_count(NOT_SERVING, outage)
            self.broker.start()
            for w in watches.values():
                w.wait_count(SERVING, outage + 1)

        restart(1)

        accepted = Recorder()
        refused = []
        stop = threading.Event()
        stub = S.telemetry_grpc.TelemetryStub(channel)

        def stream():
            seq = 0
            while not stop.is_set():
                payload = b"m%06d" % seq
                try:
                    stub.PublishOne(telemetry(payload), timeout=30)
                    accepted.add(payload)
                except grpc.RpcError as e:
                    # Only the guard of a device without a connection may refuse.
                    if e.code() != grpc.StatusCode.UNAVAILABLE:
                        refused.append((payload, e.code(), e.details()))
                seq += 1
                stop.wait(0.004)  # the stream's pace

        publisher = threading.Thread(target=stream)
        publisher.start()
        try:
            for outage in range(2, self.RESTARTS + 2):
                mark = len(accepted.snapshot())
                accepted.wait_for(lambda a: len(a) >= mark + 30, "telemetry accepted")
                restart(outage)
            mark = len(accepted.snapshot())
            accepted.wait_for(lambda a: len(a) >= mark + 30, "telemetry accepted")
        finally:
            stop.set()
            publisher.join(timeout=60)
        self.assertEqual(refused, [])
        sent = accepted.snapshot()
        try:
            sub.received.wait_for(lambda r: set(sent) <= set(r), "every accepted message",
                                  timeout=30)
        except AssertionError:
            pass  # named below
        got = sub.received.snapshot()
        self.assertEqual(sorted(set(sent) - set(got)), [], f"lost of {len(sent)}")
        duplicates = sorted({p for p in got if got.count(p) > 1})
        self.assertEqual(duplicates, [], "delivered more than once")
        self.assertEqual(sorted(set(got) - set(sent)), [], "delivered but never accepted")
        self.assertIsNone(self.daemon.proc.poll(), "the daemon ended")
        for name, w in watches.items():
            self.assertEqual(w.statuses.snapshot(),
                             [SERVING] + [NOT_SERVING, SERVING] * (self.RESTARTS + 1), name)
        self.assertEqual(provisioning.statuses.snapshot(), [SERVING], "always serving")
        for w in [*watches.values(), provisioning]:
            w.call.cancel()
        self.stop_daemon()


class KilledDuringSaves(FaultCase):
    """SIGKILL at random moments while a file is being saved over and over:
    afterwards the file holds the old or the new complete content, and the
    next start leaves no temporary file beside it."""
    SAVES = 200

    def run_kills(self, name, start, burst, read, saved, size=40):
        """`start()` starts the daemon; `burst(first, count)` makes it save
        `count` new contents; `read(path)` returns the content number the
        file holds (None when absent) and fails on a partial file; `saved`
        is the log line of a finished save; `size` contents make a burst."""
        seed = int(os.environ.get("CORVANTA_FAULT_SEED") or random.randrange(1 << 32))
        with self.subTest(seed=seed):
            self.kill_loop(name, start, burst, read, saved, size, random.Random(seed))

    def kill_loop(self, name, start, burst, read, saved, size, rng):
        path = os.path.join(self.state, name)
        saves = first = kills = 0
        window = None
        last = read(path)
        while saves < self.SAVES:
            self.assertLess(kills, 6 * self.SAVES // size, f"only {saves} saves in {kills} kills")
            log = os.path.join(self.dir, f"run-{kills}.log")
            # A kill inside a save's few microseconds between creating its
            # temporary file and renaming it leaves that file; where the kill
            # missed them, one stands in for it.
            plant_temporary(self.state, name)
            start(log)
            self.assertEqual(temporaries(self.state, name), [], "left over from the last kill")
            started = time.monotonic()
            burst(first, size)
            first += size
            if window is None:
                # The first burst runs to its end: how long its saves take.
                self.daemon.wait_for(saved, count=size)
                window = (time.monotonic() - started) * 1.2
            else:
                # The moment is the point: anywhere in the burst's saves.
                time.sleep(rng.uniform(0, window))
            self.daemon.proc.send_signal(signal.SIGKILL)
            self.daemon.finish()
            kills += 1
            with open(log, errors="replace") as f:
                saves += len(re.findall(saved, f.read()))
            held = read(path)
            if held is not None:
                self.assertTrue(last is None or held >= last, (held, last))
                self.assertLess(held, first)
            last = held

    def test_device_configuration(self):
        self.broker = Broker(os.path.join(self.dir, "broker")).start()
        cloud = self.cloud("fault-config")

        def burst(first, count):
            for i in range(first, first + count):
                cloud.client.publish(f"{PREFIX}/config", json.dumps({"n": i}), qos=1)

        def read(path):
            if not os.path.exists(path):
                return None
            with open(path) as f:
                doc = json.load(f)  # a partial file fails here
            self.assertEqual(doc["schema"], {"version": 0})
            self.assertEqual(doc["config"]["type"], "base64")
            return json.loads(base64.b64decode(doc["config"]["value"]))["n"]

        self.run_kills("device_config.json", lambda log: self.start_daemon("-v", log=log), burst,
                       read, re.escape("Configuration applied successfully"))

    def test_reboot_record(self):
        self.broker = Broker(os.path.join(self.dir, "broker")).start()
        cloud = self.cloud("fault-reboot")
        self.write_config("[reboot]\nenabled = true\nboot_grace_period_sec = 0\n")

        def start(log):
            self.start_daemon("-v", env={"CORVANTA_EDGE_REBOOT_FACILITY": "fake-ok"}, log=log)
            self.daemon.wait_for(re.escape("Accepting reboot commands"))

        def burst(first, count):
            for i in range(first, first + count):
                cloud.client.publish(f"{PREFIX}/commands", json.dumps(
                    [{"device_command_id": i + 1, "command_short_name": "reboot",
                      "parameters": {}}]), qos=1)

        def read(path):
            # The start after a kill reports the record and deletes it.
            if not os.path.exists(path):
                return None
            with open(path) as f:
                doc = json.load(f)
            self.assertEqual(list(doc), ["command_id"])
            return doc["command_id"] - 1

        # Fewer than the 16 reboot commands the dispatcher's channel holds.
        self.run_kills(".reboot.json", start, burst, read,
                       re.escape("Test reboot facility: graceful reboot requested"), size=12)

    def test_configuration_file(self):
        # `update-config` loads the file and saves it with the overrides.
        def run(interval, kill_after=None):
            env = with_test_facility(None if kill_after is None else without_leak_check(None))
            p = subprocess.Popen([BIN, "-c", self.config, "--heartbeat-interval", str(interval),
                                  "update-config"], cwd=self.dir, env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if kill_after is not None:
                time.sleep(kill_after)
                p.send_signal(signal.SIGKILL)
            return p.wait(timeout=20)

        def interval():
            with open(self.config, "rb") as f:
                doc = tomllib.load(f)  # a partial file fails here
            self.assertEqual(set(doc), keys)
            return doc["heartbeat"]["interval_min"]

        started = time.monotonic()
        self.assertEqual(run(1), 0)
        took = time.monotonic() - started
        with open(self.config, "rb") as f:
            keys = set(tomllib.load(f))
        seed = int(os.environ.get("CORVANTA_FAULT_SEED") or random.randrange(1 << 32))
        with self.subTest(seed=seed):
            self.kill_updates(run, interval, took, random.Random(seed))

    def kill_updates(self, run, interval, took, rng):
        last = 1
        for i in range(2, self.SAVES + 2):
            plant_temporary(self.dir, "config.toml")
            code = run(i, rng.uniform(0, took * 1.5))
            held = interval()
            self.assertIn(held, (last, i))
            if code == 0:
                self.assertEqual(held, i)
                self.assertEqual(temporaries(self.dir, "config.toml"), [])
            last = held
        self.assertEqual(run(1), 0)
        self.assertEqual(interval(), 1)
        self.assertEqual(temporaries(self.dir, "config.toml"), [])


def varint(n):
    out = b""
    while True:
        byte, n = n & 0x7F, n >> 7
        out += bytes([byte | (0x80 if n else 0)])
        if not n:
            return out


def field(number, value):
    """A length-delimited field, or a varint one for an int."""
    if isinstance(value, int):
        return varint(number << 3) + varint(value)
    return varint(number << 3 | 2) + varint(len(value)) + value


def sized(size):
    """A TelemetryRequest of exactly `size` bytes."""
    body = size - 1 - 4  # tag, 4-byte length
    return b"\x0a" + bytes([0x80 | (body & 0x7f), 0x80 | ((body >> 7) & 0x7f),
                            0x80 | ((body >> 14) & 0x7f), body >> 21]) + b"x" * body


def nested_struct(depth):
    """google.protobuf.Struct {"a": {"a": ... }} nested `depth` times."""
    inner = b""
    for _ in range(depth):
        value = field(5, inner)  # Value.struct_value
        inner = field(1, field(1, b"a") + field(2, value))  # Struct.fields entry
    return inner


class BadInput(FaultCase):
    """Bad input at every entrance of a connected daemon: each is answered
    with its error or dropped with its log line, a good request succeeds
    afterwards, and what the daemon stored stays."""

    ERROR = r"ERROR corvanta_sdk_mqtt::client: Error while handling MQTT event: "
    # (entrance, name, input, expected): the local API's rows expect a status
    # code and text, the cloud's rows a log line.
    CASES = [
        ("local", "oversized frame", sized(LIMIT + 1),
         (grpc.StatusCode.OUT_OF_RANGE, re.escape("Error, decoded message length too large: found "
                                                   "4194305 bytes, the limit is: 4194304 bytes"))),
        ("local", "truncated message", b"\x0a\x05ab",
         (grpc.StatusCode.INTERNAL, re.escape(
             "failed to decode Protobuf message: TelemetryRequest.payload: buffer underflow"))),
        ("local", "invalid UTF-8 in the topic", field(1, b"x") + field(2, b"a\xff\xfe"),
         (grpc.StatusCode.INTERNAL, re.escape(
             "failed to decode Protobuf message: TelemetryRequest.sub_topic: invalid string "
             "value: data is not UTF-8 encoded"))),
        ("local", "huge QoS", field(3, 2**64 - 1),
         (grpc.StatusCode.INVALID_ARGUMENT, "QoS is invalid: unknown enumeration value -1")),
        ("local", "varint past 64 bits", field(1, b"x") + b"\x18" + b"\xff" * 10 + b"\x01",
         (grpc.StatusCode.INTERNAL, re.escape(
             "failed to decode Protobuf message: TelemetryRequest.qos: invalid varint"))),
        ("states", "deep nesting", field(2, nested_struct(200)),
         (grpc.StatusCode.INTERNAL, r"failed to decode Protobuf message: (Struct\.fields: "
          r"Value\.kind: )+.*recursion limit reached")),
        ("states", "invalid UTF-8 in JSON",
         field(2, field(1, field(1, b"k") + field(2, field(3, b"\xff")))),
         (grpc.StatusCode.INTERNAL, re.escape(
             "failed to decode Protobuf message: Value.kind: Struct.fields: StateJsonData.states: "
             "invalid string value: data is not UTF-8 encoded"))),
        # The frame announces 100 bytes and the stream ends after 3.
        ("frame", "truncated frame", b"\x00\x00\x00\x00\x64" + b"\x0a\x01x",
         ("13", "Missing request message.")),
        ("socket", "garbage on the socket", bytes(range(256)) * 64, None),
        ("commands", "commands message of 10 MB", b'"' + b"x" * (10 << 20) + b'"',
         ERROR + re.escape("Failed to deserialize json: ")),
        ("commands", "invalid UTF-8 in commands",
         b'[{"device_command_id": 1, "command_short_name": "reb\xffoot", "parameters": {}}]',
         ERROR + re.escape("Failed to deserialize json: ")),
        ("commands", "huge command id",
         b'[{"device_command_id": 184467440737095516160, "command_short_name": "reboot", '
         b'"parameters": {}}]', ERROR + re.escape("Failed to deserialize json: ")),
        ("config", "deep nesting in the configuration", b"[" * 100000,
         ERROR + re.escape("Failed to deserialize json: ")),
        ("config", "huge number in the configuration", b'{"a": 1e400}',
         ERROR + re.escape("Failed to deserialize json: ")),
        ("config", "invalid UTF-8 in the configuration", b'{"a": "\xff"}',
         ERROR + re.escape("Failed to deserialize json: ")),
    ]

    def test_every_entrance(self):
        self.broker = Broker(os.path.join(self.dir, "broker")).start()
        cloud = self.cloud("fault-input")
        log = os.path.join(self.dir, "daemon.log")
        self.start_daemon("-v", log=log)
        channel = self.open_channel()
        kept = json.dumps({"kept": True})
        cloud.publish(f"{PREFIX}/config", kept)
        self.daemon.wait_for(re.escape("Configuration applied successfully"))
        stored = {n: open(os.path.join(self.state, n), "rb").read()
                  for n in ["device_config.json", "provisioning.json"]}
        telemetry_stub = S.telemetry_grpc.TelemetryStub(channel)
        up_to_date = re.escape("Configuration is already up to date")

        for entrance, name, data, expected in self.CASES:
            with self.subTest(name):
                if entrance in ("local", "states"):
                    path = PUBLISH_ONE if entrance == "local" else PUBLISH_JSON
                    code, details, _ = grpc_stubs.raw_unary(channel, path, data)
                    self.assertEqual(code, expected[0])
                    self.assertRegex(details, "^" + expected[1] + "$")
                elif entrance == "frame":
                    got = grpc_stubs.h2_call(self.sock, PUBLISH_ONE, data)
                    self.assertEqual((got.get("grpc-status"), got.get("grpc-message", "")),
                                     expected)
                elif entrance == "socket":
                    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as raw:
                        raw.settimeout(10)
                        raw.connect(self.sock)
                        try:
                            raw.sendall(data)
                            while raw.recv(65536):
                                pass  # the server's GOAWAY, then the end
                        except ConnectionResetError:
                            pass
                else:
                    before = len(re.findall(expected, open(log, errors="replace").read()))
                    cloud.publish(f"{PREFIX}/{entrance}", data)
                    self.daemon.wait_for(expected, count=before + 1)
                # Still running, and serving both sides.
                self.assertIsNone(self.daemon.proc.poll())
                telemetry_stub.PublishOne(telemetry(b"good"), timeout=10)
                count = len(re.findall(up_to_date, open(log, errors="replace").read()))
                cloud.publish(f"{PREFIX}/config", kept)
                self.daemon.wait_for(up_to_date, count=count + 1)

        for n, content in stored.items():
            with open(os.path.join(self.state, n), "rb") as f:
                self.assertEqual(f.read(), content, n)
        self.stop_daemon()


class IdleConnections(FaultCase):
    """Local clients that hold connections open and send nothing cannot take
    the descriptors the daemon needs for its own work."""

    FLOOD = 1000
    REFUSING = r"WARN corvanta_edge_daemon::services::grpc::server: Too many local connections"

    def flood(self, family, address):
        """FLOOD connections that send nothing, in order."""
        need = self.FLOOD + 200
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < need:
            self.skipTest(f"the test needs {need} descriptors")
        if soft != resource.RLIM_INFINITY and soft < need:
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for _ in range(self.FLOOD):
            s = socket.socket(family, socket.SOCK_STREAM)
            s.connect(address)
            s.setblocking(False)
            held.append(s)
        return held

    @staticmethod
    def refused_by_daemon(held, timeout=20):
        """The indexes of the connections the daemon closed before it answered
        them, once each other one has had gRPC's first frames (an answered one
        may be closed later, after a GOAWAY, to make room for a newer one)."""
        refused, answered = set(), set()
        index = {s.fileno(): i for i, s in enumerate(held)}
        poller = select.poll()
        for s in held:
            poller.register(s, select.POLLIN)
        deadline = time.monotonic() + timeout
        while len(refused) + len(answered) < len(held):
            for fd, _ in poller.poll(200):
                i = index[fd]
                try:
                    data = held[i].recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except ConnectionResetError:
                    data = b""
                (answered if data else refused).add(i)
                poller.unregister(fd)
            if time.monotonic() > deadline:
                raise AssertionError(f"refused {len(refused)}, answered {len(answered)}")
        return refused

    def test_a_flood_of_idle_connections_under_a_low_descriptor_limit(self):
        self.broker = Broker(os.path.join(self.dir, "broker")).start()
        port = free_port()
        forms = [("uds", ["--grpc-uds", self.sock], f"unix:{self.sock}", socket.AF_UNIX,
                  self.sock),
                 ("tcp", ["--grpc-tcp", f"127.0.0.1:{port}"], f"127.0.0.1:{port}",
                  socket.AF_INET, ("127.0.0.1", port))]
        for name, listen, target, family, address in forms:
            with self.subTest(name):
                self.flood_beside_a_client(listen, target, family, address)

    def flood_beside_a_client(self, listen, target, family, address):
        self.start_daemon(launcher=("prlimit", "--nofile=1024"), listen=listen)
        channel = self.open_channel(target)
        health = S.health_grpc.HealthStub(channel)
        telemetry_stub = S.telemetry_grpc.TelemetryStub(channel)
        watch = HealthWatch(channel, "")
        watch.wait_count(SERVING, 1)

        held = self.flood(family, address)
        # At the cap the oldest idle ones make room for new ones, until those
        # closing are too many: the newest then are closed at once.
        refused = self.refused_by_daemon(held)
        self.assertTrue(refused)
        self.assertGreater(min(refused), 100, "room for a hundred clients at least")
        # The client that was there before goes on being served...
        self.assertEqual(health.Check(S.health.HealthCheckRequest(service=""), timeout=10).status,
                         SERVING)
        telemetry_stub.PublishOne(telemetry(b"beside the flood"), timeout=10)
        # ... and a new one gets in, an idle one making room (its library
        # connects again while those told to go close).
        own = [("grpc.use_local_subchannel_pool", 1)]  # not the first client's connection
        with grpc.insecure_channel(target, options=own) as other:
            answer = S.health_grpc.HealthStub(other).Check(
                S.health.HealthCheckRequest(service=""), timeout=10, wait_for_ready=True)
            self.assertEqual(answer.status, SERVING)
            S.telemetry_grpc.TelemetryStub(other).PublishOne(
                telemetry(b"from another client at the cap"), timeout=10)
        # ... and the broker connection comes back after a restart.
        self.broker.stop()
        watch.wait_count(NOT_SERVING, 1)
        self.broker.start()
        watch.wait_count(SERVING, 2)
        telemetry_stub.PublishOne(telemetry(b"after the restart"), timeout=10)
        refusals = [l for l in self.daemon.current_lines() if re.search(self.REFUSING, l)]
        self.assertEqual(len(refusals), 1, refusals)

        # Once they are gone, a new client gets in.
        for s in held:
            s.close()
        with grpc.insecure_channel(target) as fresh:
            answer = S.health_grpc.HealthStub(fresh).Check(
                S.health.HealthCheckRequest(service=""), timeout=10)
            self.assertEqual(answer.status, SERVING)
        watch.call.cancel()
        self.channel.close()
        self.channel = None
        self.stop_daemon()
        self.daemon.kill()  # its pipes

if __name__ == "__main__":
    unittest.main()
