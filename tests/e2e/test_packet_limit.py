"""The real binary against a broker whose packet-size limit its CONNACK does
not advertise (the scripted fake broker on port 8883): a message it refuses
costs one reconnection, not the link."""
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

import grpc

import grpc_stubs
from daemon import Daemon, scratch
from test_grpc import telemetry
from test_mqtt import PREFIX, provision

HERE = os.path.dirname(os.path.abspath(__file__))
S = grpc_stubs.load()
LIMIT = 1500
DROPPED = re.escape(f'ERROR corvanta_sdk_mqtt::client: Dropped MQTT publish to "{PREFIX}/events" '
                    "(2000 bytes, a packet of ") + r"\d+" + re.escape(
                        " bytes): refused by the broker: Packet too large (reason code 0x95)")
REFUSED = re.escape("Error while polling MQTT event loop: Disconnected by the broker: "
                    "Packet too large (reason code 0x95)")


class ScriptedBroker:
    """tests/fixtures/mqtt/fake_broker.py on port 8883, its events recorded."""

    def __init__(self, directory, *args):
        self.pki = os.path.join(directory, "pki")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "..", "fixtures", "mqtt", "fake_broker.py"),
             "--dir", directory, "--pki", self.pki, *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.events = []
        self._cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_for(named("listening"))

    def _read(self):
        for line in self.proc.stdout:
            with self._cv:
                self.events.append(json.loads(line))
                self._cv.notify_all()

    def wait_for(self, predicate, count=1, timeout=20):
        with self._cv:
            if not self._cv.wait_for(lambda: len(list(filter(predicate, self.events))) >= count,
                                     timeout=timeout):
                raise AssertionError(f"no broker event as wanted within {timeout}s; got "
                                     f"{self.events[-20:]}")
            return [e for e in self.events if predicate(e)]

    def count(self, predicate):
        with self._cv:
            return len(list(filter(predicate, self.events)))

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


def named(name):
    return lambda e: e["event"] == name


def subscribed(e):
    return e["event"] == "subscribe" and e["topics"][0]["topic"] == f"{PREFIX}/pfwd/tx"


def published(topic, payload=None):
    return lambda e: (e["event"] == "publish" and e["topic"] == f"{PREFIX}/{topic}" and
                      (payload is None or e["payload_hex"] == payload.hex()))


class UnadvertisedLimit(unittest.TestCase):
    def setUp(self):
        self.tmp = scratch()
        self.dir = self.tmp.name
        self.state = os.path.join(self.dir, "state")
        self.sock = os.path.join(self.dir, "edge.sock")
        provision(self.state)
        self.broker = ScriptedBroker(os.path.join(self.dir, "broker"),
                                     "--max-packet-size", str(LIMIT))
        # A heartbeat every two seconds.
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(self.broker.pki, "ca.pem"),
                   NO_COLOR="1", CORVANTA_EDGE_TEST_MINUTE_MS="2000")
        self.daemon = Daemon(["-v", "--grpc-uds", self.sock, "--state-dir", self.state,
                              "--heartbeat-interval", "1"], cwd=self.dir, env=env)
        self.channel = None

    def tearDown(self):
        if self.channel:
            self.channel.close()
        self.daemon.kill()
        self.broker.stop()
        self.tmp.cleanup()

    def test_a_refused_message_is_dropped_and_the_link_carries_the_rest(self):
        self.broker.wait_for(subscribed)
        self.channel = grpc.insecure_channel(f"unix:{self.sock}")
        grpc.channel_ready_future(self.channel).result(timeout=10)
        stub = S.telemetry_grpc.TelemetryStub(self.channel)
        connects = self.broker.count(named("connect"))
        start = time.monotonic()

        # Too large for the broker: it hangs up with 0x95, once.
        stub.PublishOne(telemetry(b"b" * 2000), timeout=10)
        refused = self.broker.wait_for(named("too_large"))[0]
        self.assertEqual(refused["topic"], f"{PREFIX}/events")
        self.daemon.wait_for(DROPPED)
        self.daemon.wait_for(re.escape("MQTT connection restored"), timeout=30)
        self.broker.wait_for(subscribed, count=2)
        heartbeats = self.broker.count(published("heartbeat"))

        # Then a configuration and a small message, and heartbeats, on the
        # connection made after the refusal.
        self.broker.command(f"publish {PREFIX}/config {json.dumps({'after': 1}).encode().hex()} 1")
        self.daemon.wait_for(re.escape("Configuration applied successfully"))
        stub.PublishOne(telemetry(b"small"), timeout=10)
        self.broker.wait_for(published("events", b"small"))
        self.broker.wait_for(published("heartbeat"), count=heartbeats + 1)
        self.assertLess(time.monotonic() - start, 60)

        self.assertEqual(self.broker.count(named("too_large")), 1, "the message was sent again")
        self.assertEqual(self.broker.count(named("connect")), connects + 1)
        self.assertEqual(self.broker.count(named("closed")), connects)
        lines = self.daemon.current_lines()
        errors = [l for l in lines if "Error while polling MQTT event loop" in l]
        self.assertEqual(len(errors), 1, errors)
        self.assertRegex(errors[0], REFUSED)
        self.daemon.signal(signal.SIGTERM)
        code, err = self.daemon.finish()
        self.assertEqual((code, err), (0, ""))


if __name__ == "__main__":
    unittest.main()
