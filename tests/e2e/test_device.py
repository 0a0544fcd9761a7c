"""The device services of the real binary against a real broker: reboot
commands (with a stand-in reboot facility), cloud configuration, heartbeats."""
import base64
import json
import os
import re
import select
import signal
import subprocess
import sys
import time
import unittest

from daemon import Daemon, free_port, scratch
from test_mqtt import PREFIX, provision

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "mqtt"))
from broker import Broker  # noqa: E402

def wait_for_new_log(broker, pattern, start):
    """Runs `start`, then waits for one more occurrence of `pattern` in the broker log."""
    before = len(re.findall(pattern, broker.log_text()))
    result = start()
    broker.wait_for_log(pattern, count=before + 1)
    return result


DISCARDED = "Reboot command was sent while the device was rebooting. Discarding."


class CloudSubscriber:
    """A cloud-side subscriber on the broker's plain listener."""

    def __init__(self, broker, *topics):
        args = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.plain_port),
                "-V", "mqttv5", "-q", "2", "-v"]
        for t in topics:
            args += ["-t", t]
        self._buf = b""
        self.proc = wait_for_new_log(
            broker, re.escape(f"{topics[-1]} (QoS 2)"),
            lambda: subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL))

    def next(self, timeout=15):
        """(topic, payload, arrival time) of the next message."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no message in time")
            r, _, _ = select.select([self.proc.stdout], [], [], left)
            if r:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    raise AssertionError("subscriber ended")
                self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        topic, payload = line.decode().split(" ", 1)
        return topic, payload, time.monotonic()

    def status(self, timeout=15):
        topic, payload, _ = self.next(timeout)
        doc = json.loads(payload)
        return topic, doc["status"], doc["message"]

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def reboot_command(cmd_id):
    return json.dumps([{"device_command_id": cmd_id, "command_short_name": "reboot",
                        "parameters": {}}])


def config_command(cmd_id, new_configuration):
    return json.dumps([{"device_command_id": cmd_id,
                        "command_short_name": "custom-configuration-update",
                        "parameters": {"deep_update": False, "retry_timeout": 0,
                                       "target_device": {"serial_number": "abc",
                                                         "actual_configuration": None,
                                                         "new_configuration": new_configuration}}}])


class DeviceServices(unittest.TestCase):
    def setUp(self):
        self.tmp = scratch()
        self.dir = self.tmp.name
        self.state = os.path.join(self.dir, "state")
        self.config = os.path.join(self.dir, "config.toml")
        provision(self.state)
        self.broker = Broker(os.path.join(self.dir, "broker")).start()
        self.daemon = None
        self.subs = []

    def tearDown(self):
        if self.daemon:
            self.daemon.kill()
        for s in self.subs:
            s.close()
        self.broker.stop()
        self.tmp.cleanup()

    def write_config(self, text):
        with open(self.config, "w") as f:
            f.write(text)

    def start_daemon(self, *extra, env=None):
        env = dict(os.environ, SSL_CERT_FILE=self.broker.ca, NO_COLOR="1", **(env or {}))
        args = ["-c", self.config, "--grpc-tcp", f"127.0.0.1:{free_port()}", "--state-dir",
                self.state, "-vv", *extra]
        # Commands published before the daemon subscribed would be lost.
        self.daemon = wait_for_new_log(self.broker, re.escape(f"{PREFIX}/pfwd/tx (QoS 2)"),
                                       lambda: Daemon(args, cwd=self.dir, env=env))
        return self.daemon

    def subscribe(self, *topics):
        s = CloudSubscriber(self.broker, *topics)
        self.subs.append(s)
        return s

    def publish(self, topic, payload):
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.plain_port),
                        "-V", "mqttv5", "-q", "1", "-t", topic, "-m", payload],
                       check=True, timeout=10)

    def stop_daemon(self):
        self.daemon.signal(signal.SIGTERM)
        code, err = self.daemon.finish()
        self.assertEqual((code, err), (0, ""))
        return self.daemon

    @property
    def record(self):
        return os.path.join(self.state, ".reboot.json")

    def test_reboot_across_a_restart(self):
        cloud = self.subscribe(f"{PREFIX}/commands/+")
        d = self.start_daemon(env={"CORVANTA_EDGE_REBOOT_FACILITY": "fake-ok"})
        # Within the default grace period of 5 s: refused.
        self.publish(f"{PREFIX}/commands", reboot_command(11))
        self.assertEqual(cloud.status(), (f"{PREFIX}/commands/11", "failure", DISCARDED))
        d.wait_for(re.escape("Discarding reboot command with ID 11"))

        d.wait_for(re.escape("Accepting reboot commands"), timeout=10)
        self.publish(f"{PREFIX}/commands", reboot_command(12))
        self.assertEqual(cloud.status(), (f"{PREFIX}/commands/12", "ongoing", "Rebooting..."))
        d.wait_for(re.escape("Test reboot facility: graceful reboot requested"))
        with open(self.record) as f:
            self.assertEqual(json.load(f), {"command_id": 12})
        self.stop_daemon()

        # The next start reports the reboot and forgets it.
        self.start_daemon()
        self.assertEqual(cloud.status(), (f"{PREFIX}/commands/12", "success", "Reboot successful"))
        self.daemon.wait_for(re.escape("Accepting reboot commands"), timeout=10)
        self.assertFalse(os.path.exists(self.record))
        self.stop_daemon()

    def test_reboot_refused_disabled_and_unreadable_record(self):
        cloud = self.subscribe(f"{PREFIX}/commands/+")
        self.write_config("[reboot]\nenabled = true\nboot_grace_period_sec = 0\n")
        d = self.start_daemon()  # the stand-in refuses both requests
        d.wait_for(re.escape("Accepting reboot commands"))
        self.publish(f"{PREFIX}/commands", reboot_command(21))
        self.assertEqual(cloud.status(), (f"{PREFIX}/commands/21", "ongoing", "Rebooting..."))
        topic, status, message = cloud.status()
        self.assertEqual((topic, status), (f"{PREFIX}/commands/21", "failure"))
        self.assertEqual(message, "Failed to reboot: Could not reboot the system: "
                                  "forced reboot refused by the test facility")
        d.wait_for(re.escape("Failed to reboot gracefully: graceful reboot refused by the test "
                             "facility. Trying to force-reboot..."))
        self.assertFalse(os.path.exists(self.record))
        self.stop_daemon()

        self.write_config("[reboot]\nenabled = false\nboot_grace_period_sec = 0\n")
        with open(self.record, "w") as f:
            f.write("{not json")
        for _ in range(2):  # reported at every start, and kept
            d = self.start_daemon()
            d.wait_for(r"ERROR corvanta_edge_daemon::services::reboot: Failed to load reboot "
                       r"state file: Serializer error: Error deserializing: ")
            d.wait_for(re.escape("Accepting reboot commands"))
            self.stop_daemon()
            with open(self.record) as f:
                self.assertEqual(f.read(), "{not json")
        os.remove(self.record)
        d = self.start_daemon()
        d.wait_for(re.escape("Accepting reboot commands"))
        self.publish(f"{PREFIX}/commands", reboot_command(22))
        self.assertEqual(cloud.status(), (f"{PREFIX}/commands/22", "failure",
                                          "Reboot feature is disabled on this device."))
        self.stop_daemon()
        self.assertEqual(sorted(os.listdir(self.state)),
                         ["provisioning.json", "rsa_private.pem", "rsa_public.pem"])

    def test_cloud_configuration(self):
        cloud = self.subscribe(f"{PREFIX}/commands/+")
        d = self.start_daemon()
        stored = os.path.join(self.state, "device_config.json")
        self.publish(f"{PREFIX}/config", '{"b": [1, 2.5], "a": "x"}')
        d.wait_for(re.escape("Configuration applied successfully"))
        with open(stored) as f:
            doc = json.load(f)
        self.assertEqual(doc["config"]["type"], "base64")
        self.assertEqual(base64.b64decode(doc["config"]["value"]), b'{"a":"x","b":[1,2.5]}')
        self.publish(f"{PREFIX}/config", '{"a":"x", "b":[1, 2.5]}')
        d.wait_for(r"DEBUG cloud_config_message: corvanta_edge_daemon::services::cloud_config: "
                   r"Configuration is already up to date")

        self.publish(f"{PREFIX}/commands", config_command(31, {"c": 3}))
        self.assertEqual(cloud.status(), (f"{PREFIX}/commands/31", "success",
                                          "Configuration applied successfully"))
        self.publish(f"{PREFIX}/commands", config_command(32, {"c": 3}))
        self.assertEqual(cloud.status(), (f"{PREFIX}/commands/32", "success",
                                          "Configuration is already up to date"))
        with open(stored) as f:
            self.assertEqual(base64.b64decode(json.load(f)["config"]["value"]), b'{"c":3}')
        self.stop_daemon()

    def test_heartbeat_pauses_during_an_outage(self):
        beats = self.subscribe(f"{PREFIX}/heartbeat")
        # One minute of the interval lasts 1 s here.
        d = self.start_daemon("--heartbeat-interval", "1",
                              env={"CORVANTA_EDGE_TEST_MINUTE_MS": "1000"})
        _, first, _ = beats.next()
        self.assertEqual(list(json.loads(first)), ["uptime"])
        self.assertIsInstance(json.loads(first)["uptime"], int)
        beats.next()

        beats.close()
        self.subs.remove(beats)
        self.broker.stop()
        d.wait_for(re.escape("Halting heartbeat transmission while MQTT connection is "
                             "unavailable."))
        d.wait_for(re.escape(" -> Retrying in 2.0s..."), timeout=20)
        self.broker.start()
        beats = self.subscribe(f"{PREFIX}/heartbeat")
        d.wait_for(re.escape("MQTT connection restored"), timeout=20)
        _, _, resumed = beats.next()
        _, _, after = beats.next()
        self.assertGreaterEqual(after - resumed, 0.7, "no catch-up burst after the outage")
        self.stop_daemon()
        halts = [l for l in d.plain_lines() if "Halting heartbeat transmission" in l]
        self.assertEqual(len(halts), 1, halts)


if __name__ == "__main__":
    unittest.main()
