"""The real binary against a real mosquitto broker over TLS (port 8883)."""
import base64
import json
import os
import re
import signal
import subprocess
import sys
import unittest

from daemon import ANSI, Daemon, free_port, scratch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "mqtt"))
from broker import Broker  # noqa: E402

PREFIX = "registries/3/devices/abc"
CLIENT_ID = "projects/1/regions/2/registries/3/devices/abc"
# base64url of the token header {"typ":"JWT","alg":"RS256"}: the start of every token.
TOKEN_HEADER = "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9"


def provision(state):
    """A provisioned state directory whose key pair openssl made (PKCS#1, 2048 bits)."""
    os.makedirs(state, exist_ok=True)
    priv = os.path.join(state, "rsa_private.pem")
    subprocess.run(["openssl", "genrsa", "-traditional", "-out", priv, "2048"], check=True,
                   capture_output=True)
    subprocess.run(["openssl", "rsa", "-in", priv, "-pubout", "-out",
                    os.path.join(state, "rsa_public.pem")], check=True, capture_output=True)
    doc = {
        "schema": {"version": 0},
        "identity": {"serial": "abc", "project": 1, "region": 2, "registry": 3,
                     "certificate": {"type": "rsa", "private": {"path": "rsa_private.pem"},
                                     "public": {"path": "rsa_public.pem"}}},
        "mqtt": {"broker": {"host": "localhost", "port": 8883}},
    }
    with open(os.path.join(state, "provisioning.json"), "w") as f:
        json.dump(doc, f)


class Cloud(unittest.TestCase):
    def setUp(self):
        self.tmp = scratch()
        self.dir = self.tmp.name
        self.state = os.path.join(self.dir, "state")
        provision(self.state)
        self.broker = None
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.kill()
        if self.broker:
            self.broker.stop()
        self.tmp.cleanup()

    def start_broker(self, **kw):
        self.broker = Broker(os.path.join(self.dir, "broker"), **kw).start()
        return self.broker

    def start_daemon(self, *extra):
        env = dict(os.environ, SSL_CERT_FILE=self.broker.ca, NO_COLOR="1")
        self.daemon = Daemon(["--grpc-tcp", f"127.0.0.1:{free_port()}", "--state-dir",
                              self.state, *extra], cwd=self.dir, env=env)
        return self.daemon

    def publish(self, topic, payload, from_file=False, properties=()):
        """A cloud-side publish on the broker's plain listener."""
        args = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.plain_port),
                "-V", "mqttv5", "-q", "1", "-t", topic]
        args += ["-f", payload] if from_file else ["-m", payload]
        for name, value in properties:
            args += ["-D", "publish", "user-property", name, value]
        subprocess.run(args, check=True, timeout=10)

    def stop_daemon(self):
        self.daemon.signal(signal.SIGTERM)
        return self.daemon.finish()

    def test_connects_subscribes_and_decodes(self):
        self.start_broker()
        d = self.start_daemon("-vv")
        # CONNECT: v5, the client id, user name, clean start and keep-alive.
        self.broker.wait_for_log(
            re.escape(f"as {CLIENT_ID} (p5, c1, k60, u'unused')"))
        # The four subscriptions in order, each at QoS 2.
        for suffix in ["/actions", "/commands", "/config", "/pfwd/tx"]:
            self.broker.wait_for_log(re.escape(f"{PREFIX}{suffix} (QoS 2)"))
        log = self.broker.log_text()
        order = [log.index(f"{PREFIX}{s} (QoS 2)") for s in
                 ["/actions", "/commands", "/config", "/pfwd/tx"]]
        self.assertEqual(order, sorted(order))
        for line in ["starting cloud config service...", "starting heartbeat service...",
                     "starting reboot service..."]:
            d.wait_for(re.escape(line))

        # Valid payloads on the four topics decode without a word.
        action = os.path.join(self.dir, "action.bin")
        with open(action, "wb") as f:  # id 5, a client action with version 1
            f.write(bytes([0x08, 0x05, 0x1A, 0x02, 0x08, 0x01]))
        self.publish(f"{PREFIX}/actions", action, from_file=True)
        self.publish(f"{PREFIX}/commands", '[{"device_command_id": 1, '
                     '"command_short_name": "reboot", "parameters": {}}]')
        self.publish(f"{PREFIX}/config", '{"a": [1, 2.5, null]}')
        self.publish(f"{PREFIX}/pfwd/tx", "frame", properties=[("usid", "u"), ("op", "tx")])
        # A malformed one is logged and dropped; the link stays up.
        self.publish(f"{PREFIX}/commands", "{not json")
        d.wait_for(r"ERROR corvanta_sdk_mqtt::client: Error while handling MQTT event: "
                   r"Failed to deserialize json: ")
        with open(action, "wb") as f:  # `id` sent length-delimited
            f.write(bytes([0x0A, 0x00]))
        self.publish(f"{PREFIX}/actions", action, from_file=True)
        d.wait_for(r"Error while handling MQTT event: Could not decode MQTT proto data: ")
        errors = [l for l in d.plain_lines() if "Error while handling MQTT event" in l]
        self.assertEqual(len(errors), 2, errors)
        code, err = self.stop_daemon()
        self.assertEqual((code, err), (0, ""))
        out = "\n".join(d.lines)
        self.assertNotIn(TOKEN_HEADER, out, "the token must never be logged")

    def test_reconnects_with_backoff(self):
        self.start_broker()
        d = self.start_daemon()
        self.broker.wait_for_log(re.escape(f"{PREFIX}/pfwd/tx (QoS 2)"))
        self.broker.stop()
        d.wait_for(r"Error while polling MQTT event loop: .*")
        d.wait_for(re.escape(" -> Retrying in 1.0s..."))
        d.wait_for(re.escape(" -> Retrying in 2.0s..."))
        self.broker.start()
        d.wait_for(re.escape("MQTT connection restored"), timeout=20)
        # Clean start: a fresh session, so the subscriptions are made again.
        self.broker.wait_for_log(re.escape(f"{PREFIX}/pfwd/tx (QoS 2)"), count=2, timeout=20)
        code, _ = self.stop_daemon()
        self.assertEqual(code, 0)
        restored = [l for l in d.plain_lines() if l.endswith("MQTT connection restored")]
        self.assertEqual(len(restored), 1)

    def test_final_refusal_ends_the_daemon(self):
        self.start_broker(password="someone:secret")  # CONNACK 0x87 for our credentials
        d = self.start_daemon()
        d.wait_for(r"ERROR corvanta_edge_daemon::app_core: Task with ID \d+ closed "
                   r"unexpectedly: Mqtt error: Mqtt SDK error: Mqtt Connection Error: .*"
                   r"\. Terminating\.\.\.")
        code, err = d.finish()
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("Error: TaskClosedUnexpectedly(Id("), err)

    def test_connect_carries_a_token_signed_with_the_device_key(self):
        pki = os.path.join(self.dir, "pki")
        fake = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "..", "fixtures", "mqtt", "fake_broker.py"),
             "--dir", os.path.join(self.dir, "fake"), "--pki", pki],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            self.assertEqual(json.loads(fake.stdout.readline())["event"], "listening")
            env = dict(os.environ, SSL_CERT_FILE=os.path.join(pki, "ca.pem"), NO_COLOR="1")
            self.daemon = Daemon(["--grpc-tcp", f"127.0.0.1:{free_port()}", "--state-dir",
                                  self.state], cwd=self.dir, env=env)
            connect = None
            while connect is None:
                event = json.loads(fake.stdout.readline())
                if event["event"] == "connect":
                    connect = event
        finally:
            fake.kill()
            fake.wait()
            fake.stdin.close()
            fake.stdout.close()
        self.assertEqual(connect["client_id"], CLIENT_ID)
        self.assertEqual(connect["username"], "unused")
        self.assertEqual((connect["keep_alive"], connect["clean_start"]), (60, True))
        self.assertEqual(connect["properties"]["session_expiry_interval"], 300)

        header, claims, signature = connect["password"].split(".")
        unb64 = lambda t: base64.urlsafe_b64decode(t + "=" * (-len(t) % 4))  # noqa: E731
        self.assertEqual(unb64(header), b'{"typ":"JWT","alg":"RS256"}')
        body = json.loads(unb64(claims), object_pairs_hook=list)
        self.assertEqual([k for k, _ in body], ["aud", "iat", "exp", "iss", "nbf", "sub"])
        values = dict(body)
        self.assertEqual(values["aud"], "1")
        self.assertIn(values["exp"] - values["iat"], (31536000, 31536001))
        self.assertEqual((values["iss"], values["nbf"], values["sub"]), (None, None, None))
        with open(os.path.join(self.dir, "signed"), "w") as f:
            f.write(f"{header}.{claims}")
        with open(os.path.join(self.dir, "signature"), "wb") as f:
            f.write(unb64(signature))
        subprocess.run(["openssl", "dgst", "-sha256", "-verify",
                        os.path.join(self.state, "rsa_public.pem"), "-signature",
                        os.path.join(self.dir, "signature"), os.path.join(self.dir, "signed")],
                       check=True, capture_output=True)

    def test_untrusted_broker_certificate(self):
        for kind in ["untrusted", "wronghost"]:
            with self.subTest(cert=kind):
                self.start_broker(cert=kind)
                d = self.start_daemon()
                d.wait_for(re.escape(" -> Retrying in 1.0s..."))
                self.assertNotIn("New client connected", self.broker.log_text().split(
                    "mosquitto version")[-1])
                code, _ = self.stop_daemon()
                self.assertEqual(code, 0)
                self.broker.stop()
                self.daemon = None


if __name__ == "__main__":
    unittest.main()
