"""The local gRPC API publishing to a real mosquitto broker over TLS (port 8883)."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import grpc

import grpc_stubs
from test_grpc import EDGE, DaemonCase, telemetry, write_config
from test_mqtt import PREFIX, provision

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "mqtt"))
from broker import Broker  # noqa: E402

S = grpc_stubs.load()
SERVING = S.health.HealthCheckResponse.SERVING
NOT_SERVING = S.health.HealthCheckResponse.NOT_SERVING


class Subscriber:
    """A cloud-side subscriber on the broker's plain listener: '<qos> <topic> <hex payload>'."""

    def __init__(self, broker, topic=f"{PREFIX}/#"):
        self.proc = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.plain_port), "-V", "mqttv5",
             "-q", "2", "-t", topic, "-F", "%q %t %x"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self._cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        broker.wait_for_log(re.escape(f"{topic} (QoS 2)"))

    def _read(self):
        for line in self.proc.stdout:
            with self._cv:
                self.lines.append(line.rstrip("\n"))
                self._cv.notify_all()

    def messages(self, count, timeout=10):
        """The first `count` messages as (qos, topic, payload bytes)."""
        with self._cv:
            self._cv.wait_for(lambda: len(self.lines) >= count, timeout=timeout)
            got = list(self.lines)
        out = []
        for l in got:
            qos, topic, hexed = (l.split(" ", 2) + [""])[:3]
            out.append((int(qos), topic, bytes.fromhex(hexed)))
        return out

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class CloudCase(DaemonCase):
    """A provisioned device; the broker a test starts is stopped after it."""

    def setUp(self):
        super().setUp()
        self.state = os.path.join(self.dir, "state")
        provision(self.state)
        self.broker = None

    def tearDown(self):
        super().tearDown()
        if self.broker:
            self.broker.stop()

    def start(self, *extra, ca=None, timeout=None):
        env = dict(os.environ, SSL_CERT_FILE=ca or self.broker.ca)
        self.launch(["-c", write_config(self.dir, timeout), "--state-dir", self.state, *extra],
                    env)

    def connected(self):
        self.broker.wait_for_log(re.escape(f"{PREFIX}/pfwd/tx (QoS 2)"))
        self.wait_health(f"{EDGE}.Telemetry", SERVING)


class CloudApi(CloudCase):
    def test_telemetry_reaches_the_cloud(self):
        self.broker = Broker(os.path.join(self.dir, "broker")).start()
        self.start("-v", "--no-heartbeat")  # only the local publications on the wire
        self.connected()
        sub = Subscriber(self.broker)
        self.addCleanup(sub.stop)
        stub = S.telemetry_grpc.TelemetryStub(self.channel)
        stub.PublishOne(telemetry(b"\x00one\xff"), timeout=10)
        self.daemon.wait_for(re.escape(
            "DEBUG corvanta_edge_daemon::services::grpc::service::telemetry: "
            'sending telemetry payload payload="006f6e65ff" length=5'))
        with self.assertRaises(grpc.RpcError) as e:
            stub.Publish(iter([telemetry(b"first", "a/b"), telemetry(b"second", qos=5),
                               telemetry(b"third")]), timeout=10)
        self.assertEqual((e.exception.code(), e.exception.details()),
                         (grpc.StatusCode.INVALID_ARGUMENT,
                          "QoS is invalid: unknown enumeration value 5"))
        # The broker passes a QoS 2 message on once its PUBREL arrives, so a
        # later QoS 1 one could overtake it: order holds within one QoS only.
        self.assertEqual(sub.messages(2), [
            (2, f"{PREFIX}/events", b"\x00one\xff"),
            (2, f"{PREFIX}/events/a/b", b"first"),
        ])
        stub.Publish(iter([telemetry(b"x", qos=1), telemetry(b"", "s")]), timeout=10)
        self.assertEqual(sub.messages(4)[2:], [
            (1, f"{PREFIX}/events", b"x"),
            (2, f"{PREFIX}/events/s", b""),
        ])
        # A topic the broker would drop the connection for never leaves.
        with self.assertRaises(grpc.RpcError) as e:
            stub.PublishOne(telemetry(b"p", "a\x00b"), timeout=10)
        self.assertEqual((e.exception.code(), e.exception.details()),
                         (grpc.StatusCode.INTERNAL,
                          "Mqtt Client Error: Failed to send mqtt requests to eventloop"))
        stub.PublishOne(telemetry(b"last", "end", qos=0), timeout=10)
        got = sub.messages(5)
        self.assertEqual(got, [
            (2, f"{PREFIX}/events", b"\x00one\xff"),
            (2, f"{PREFIX}/events/a/b", b"first"),
            (1, f"{PREFIX}/events", b"x"),
            (2, f"{PREFIX}/events/s", b""),
            (0, f"{PREFIX}/events/end", b"last"),
        ])

    def test_states_reach_the_cloud_as_json(self):
        from google.protobuf import struct_pb2, timestamp_pb2
        self.broker = Broker(os.path.join(self.dir, "broker")).start()
        self.start("--no-heartbeat")
        self.connected()
        sub = Subscriber(self.broker, f"{PREFIX}/states")
        self.addCleanup(sub.stop)
        stub = S.states_grpc.StatesEventStub(self.channel)
        states = struct_pb2.Struct()
        states.update({"b": 1, "a": {"x": [True, None, "é"]}})
        states.fields["nan"].number_value = float("nan")
        sub_states = struct_pb2.Struct()
        sub_states.update({"t": 21.5})
        D = S.states.StateJsonData
        stub.PublishJson(D(timestamp=timestamp_pb2.Timestamp(seconds=10, nanos=999999999),
                           states=states,
                           sub_devices=[D.SubDevice(serial_number="s-1", states=sub_states),
                                        D.SubDevice(serial_number="s-1")]), timeout=10)
        before = int(time.time())
        stub.PublishJson(D(), timeout=10)
        # The first failing check decides: sub-devices before QoS.
        cases = [
            (D(sub_devices=[D.SubDevice(serial_number="")], qos=7),
             "`sub_devices` is invalid: Serial number cannot be empty"),
            (D(sub_devices=[D.SubDevice(serial_number="Ab")]),
             "`sub_devices` is invalid: Serial number cannot contain uppercase letters and "
             "special characters, except hyphens '-' and underscores '_'"),
            (D(timestamp=timestamp_pb2.Timestamp(seconds=-1)),
             "'timestamp' is invalid: out of range integral type conversion attempted"),
            (D(qos=-1), "`qos` is invalid: unknown enumeration value -1"),
        ]
        for request, details in cases:
            with self.assertRaises(grpc.RpcError) as e:
                stub.PublishJson(request, timeout=10)
            self.assertEqual((e.exception.code(), e.exception.details()),
                             (grpc.StatusCode.INVALID_ARGUMENT, details))
        got = sub.messages(2)
        self.assertEqual(got[0], (2, f"{PREFIX}/states", (
            '{"timestamp":10,"beacons":[{"identification":"s-1","states":{"t":21.5}},'
            '{"identification":"s-1"}],"states":{"a":{"x":[true,null,"é"]},"b":1.0,"nan":null}}'
        ).encode()))
        doc = json.loads(got[1][2])
        self.assertEqual(doc["beacons"], [])
        self.assertNotIn("states", doc)
        self.assertGreaterEqual(doc["timestamp"], before - 1)
        self.assertEqual(len(got), 2)

    def test_health_follows_the_connection(self):
        self.broker = Broker(os.path.join(self.dir, "broker")).start()
        self.start()
        self.connected()
        stub = S.health_grpc.HealthStub(self.channel)
        watch = stub.Watch(S.health.HealthCheckRequest(service=f"{EDGE}.Telemetry"), timeout=60)
        self.assertEqual(next(watch).status, SERVING)
        self.broker.stop()
        self.assertEqual(next(watch).status, NOT_SERVING)
        self.broker.start()
        self.assertEqual(next(watch).status, SERVING)
        self.assertEqual(stub.Check(S.health.HealthCheckRequest(service=f"{EDGE}.Provisioning"),
                                    timeout=5).status, SERVING)
        # An open Publish stream holds the stop until the time-out.
        telemetry_stub = S.telemetry_grpc.TelemetryStub(self.channel)
        gate = threading.Event()

        def requests():
            yield telemetry(b"held")
            gate.wait(30)

        call = telemetry_stub.Publish.future(requests(), timeout=60)
        self.addCleanup(gate.set)
        watch.cancel()
        time.sleep(0.2)
        self.daemon.signal(signal.SIGTERM)
        self.daemon.wait_for(re.escape("Stopping gRPC server (timeout: 3s)..."))
        self.daemon.wait_for("WARN .*Force shutting down gRPC server", timeout=10)
        code, _ = self.daemon.finish()
        self.assertEqual(code, 0)
        gate.set()
        self.assertIsNotNone(call.exception(timeout=10))

    def test_guard_texts_of_a_device_not_connected(self):
        # A listener that accepts and never answers: the TLS handshake hangs
        # (Disconnected) until the link's 5 s time-out fails it (Failed).
        with socket.socket() as silent:
            silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            silent.bind(("127.0.0.1", 8883))
            silent.listen()
            self.start(ca=os.devnull)
            stub = S.telemetry_grpc.TelemetryStub(self.channel)
            states = S.states_grpc.StatesEventStub(self.channel)
            calls = [lambda: stub.PublishOne(telemetry(b"p"), timeout=5),
                     lambda: stub.Publish(iter([]), timeout=5),
                     lambda: states.PublishJson(S.states.StateJsonData(qos=9), timeout=5)]
            # The client is built shortly after the start.
            deadline = time.monotonic() + 10
            while True:
                try:
                    calls[0]()
                except grpc.RpcError as e:
                    if "provisioned" not in e.details() or time.monotonic() > deadline:
                        break
                time.sleep(0.05)
            for text in ["Mqtt client is unavailable: MQTT client is disconnected",
                         "Client status error."]:
                if text == "Client status error.":
                    self.daemon.wait_for("Error while polling MQTT event loop", timeout=15)
                for call in calls:
                    with self.assertRaises(grpc.RpcError) as e:
                        call()
                    self.assertEqual((e.exception.code(), e.exception.details()),
                                     (grpc.StatusCode.UNAVAILABLE, text))


if __name__ == "__main__":
    unittest.main()
