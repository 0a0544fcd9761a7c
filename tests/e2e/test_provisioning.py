"""Provisioning the real binary through its local API: the fake device API over
HTTPS answers the registration, the daemon writes "provisioning.json" and
connects to a real broker (always on port 8883) with the new identity."""
import collections
import json
import os
import queue
import re
import signal
import stat
import subprocess
import sys
import threading
import unittest

import grpc
import jwt

import grpc_stubs
from test_device import CloudSubscriber, config_command, reboot_command, wait_for_new_log
from test_grpc import DaemonCase
from test_mqtt import PREFIX, provision

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")
sys.path.insert(0, os.path.join(FIXTURES, "mqtt"))
import pki as pki_mod  # noqa: E402
from broker import Broker  # noqa: E402

S = grpc_stubs.load()
ACCESS_TOKEN = "access-3f1c"
CERT = {"type": "rsa", "private": {"path": "rsa_private.pem"},
        "public": {"path": "rsa_public.pem"}}


class FakeApi:
    """tests/fixtures/api/fake_api.py: answers queued in order, requests recorded."""

    def __init__(self, pki_dir):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(FIXTURES, "api", "fake_api.py"), "--pki", pki_dir],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.events = collections.deque()  # read while waiting for "queued"
        threading.Thread(target=self._read, daemon=True).start()
        self.base = f"https://localhost:{self._next()['port']}"

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)

    def _next(self, timeout=20):
        try:
            return json.loads(self.lines.get(timeout=timeout))
        except queue.Empty:
            raise AssertionError(f"nothing from the fake API within {timeout}s") from None

    def _queue(self, answer):
        """Returns once the server holds the answer: a request made before that
        would get the default one."""
        self.proc.stdin.write(json.dumps(answer) + "\n")
        self.proc.stdin.flush()
        while (event := self._next()).get("event") != "queued":
            self.events.append(event)

    def answer(self, status, body):
        self._queue({"status": status, "body": json.dumps(body)})

    def hang(self):
        """The next request is never answered."""
        self._queue({"hang": True})

    def request(self):
        """The next recorded request (each is recorded before it is answered), or the
        "hung up" of a call that was never answered."""
        event = self.events.popleft() if self.events else self._next()
        if "headers" in event:
            event["headers"] = dict(event["headers"])
        return event

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def shelf_record(serial, **extra):
    return {"id": 9, "created_at": "2024-05-01T10:00:00Z", "updated_at": "2024-05-01T10:00:00Z",
            "project_id": 1, "asset_type_id": -3, "serial_number": serial, "secret": "PEM",
            "algorithm": "RS256", **extra}


class Provisioning(DaemonCase):
    def setUp(self):
        super().setUp()
        self.state = os.path.join(self.dir, "state")
        os.makedirs(self.state)
        pki_dir = os.path.join(self.dir, "pki")
        self.ca = pki_mod.ensure_pki(pki_dir)["ca"]
        self.api = FakeApi(pki_dir)
        self.addCleanup(self.api.stop)
        self.broker = Broker(os.path.join(self.dir, "broker"), pki_dir=pki_dir).start()
        self.addCleanup(self.broker.stop)

    def start(self, more_config="", env=None, umask=-1):
        config = os.path.join(self.dir, "config.toml")
        with open(config, "w") as f:
            f.write(f'[grpc.services.provisioning]\ndefault_api_base_url = "{self.api.base}"\n' +
                    more_config)
        self.launch(["-v", "--no-heartbeat", "-c", config, "--state-dir", self.state],
                    dict(os.environ, SSL_CERT_FILE=self.ca, **(env or {})), umask=umask)
        return S.provisioning_grpc.ProvisioningStub(self.channel)

    def read(self, name):
        with open(os.path.join(self.state, name)) as f:
            return f.read()

    def assert_provisioned_as(self, serial):
        """Saved as provisioned into registry 3 of project 1, region 2, and connected."""
        self.daemon.wait_for(re.escape("Provisioning state file written: ") + ".*Provisioned")
        self.assertEqual(self.read("provisioning.json"), json.dumps({
            "schema": {"version": 0},
            "identity": {"serial": serial, "project": 1, "region": 2, "registry": 3,
                         "certificate": CERT},
            "mqtt": {"broker": {"host": "localhost", "port": self.broker.tls_port}}}, indent=2))
        mode = stat.S_IMODE(os.stat(os.path.join(self.state, "rsa_private.pem")).st_mode)
        self.assertEqual(mode, 0o600)
        self.broker.wait_for_log(r"New client connected from 127\.0\.0\.1:\d+ as " +
                                 re.escape(f"projects/1/regions/2/registries/3/devices/{serial}") +
                                 " ")
        output = "\n".join(self.daemon.lines)
        self.assertNotIn(ACCESS_TOKEN, output, "the access token must never be logged")

    def test_provision_writes_the_state_and_connects(self):
        stub = self.start()
        self.api.answer(200, {"status": "success", "data": {
            "configuration": {"ignored": True},
            "mqtt": {"host": "localhost", "port": self.broker.tls_port}}})
        stub.Provision(S.provisioning.ProvisionRequest(
            api_base_url=self.api.base, project_id=1, region_id=2, registry_id=3,
            serial_number="dev-e2e", asset_type_id=-1, access_token=ACCESS_TOKEN), timeout=30)
        sent = self.api.request()
        self.assertEqual((sent["method"], sent["target"]), ("POST", "/api/v3/provision"))
        self.assertNotIn("Authorization", sent["headers"])
        self.assertEqual(sent["body"], json.dumps({
            "project_id": 1, "region_id": 2, "registry_id": 3, "serial_number": "dev-e2e",
            "access_token": ACCESS_TOKEN, "secret": self.read("rsa_public.pem"),
            "asset_type_id": -1}, separators=(",", ":")))
        self.assert_provisioned_as("dev-e2e")

    def test_nothing_it_creates_is_writable_by_others_under_umask_0(self):
        stub = self.start(umask=0)
        self.api.answer(200, {"status": "success", "data": {
            "configuration": {}, "mqtt": {"host": "localhost", "port": self.broker.tls_port}}})
        stub.Provision(S.provisioning.ProvisionRequest(
            api_base_url=self.api.base, project_id=1, region_id=2, registry_id=3,
            serial_number="dev-umask", asset_type_id=-1, access_token=ACCESS_TOKEN), timeout=30)
        self.api.request()
        self.assert_provisioned_as("dev-umask")
        self.broker.wait_for_log(re.escape("registries/3/devices/dev-umask/config (QoS"))
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.plain_port),
                        "-V", "mqttv5", "-q", "1", "-t", "registries/3/devices/dev-umask/config",
                        "-m", '{"a": 1}'], check=True, timeout=10)
        self.daemon.wait_for(re.escape("Configuration applied successfully"))
        # The group's bits follow the umask; others never get write.
        expected = {self.sock: 0o775, "provisioning.json": 0o664, "device_config.json": 0o664,
                    "rsa_public.pem": 0o664, "rsa_private.pem": 0o600}
        for name, mode in expected.items():
            with self.subTest(name):
                st = os.stat(os.path.join(self.state, name))
                self.assertEqual(stat.S_IMODE(st.st_mode), mode)

    def test_shelf_device_connects_once_the_cloud_assigns_a_registry(self):
        stub = self.start()
        self.api.answer(201, {"status": "success", "data": shelf_record("shelf-e2e")})
        self.api.answer(200, {"status": "success", "data": shelf_record(
            "shelf-e2e", registry_id=3, mqtt_host="localhost", mqtt_port=self.broker.tls_port)})
        stub.RegisterShelfDevice(S.provisioning.RegisterShelfRequest(
            project_id=1, region_id=2, serial_number="shelf-e2e", asset_type_id=-3,
            access_token=ACCESS_TOKEN), timeout=30)
        sent = self.api.request()
        self.assertEqual((sent["method"], sent["target"]),
                         ("POST", "/api/v3/projects/1/regions/2/asset-types/-3/shelf-devices"))
        self.assertEqual(sent["headers"].get("Authorization"), f"Bearer {ACCESS_TOKEN}")
        self.daemon.wait_for(re.escape("Provisioning state file written: ") + ".*Shelf")
        poll = self.api.request()
        self.assertEqual((poll["method"], poll["target"]), (
            "GET", "/api/v3/projects/1/regions/2/asset-types/-3/shelf-devices/shelf-e2e/"
                   "registry-id"))
        scheme, token = poll["headers"]["Authorization"].split(" ", 1)
        self.assertEqual(scheme, "Bearer")
        jwt.decode(token, self.read("rsa_public.pem"), algorithms=["RS256"],
                   options={"verify_aud": False, "verify_nbf": False})
        self.daemon.wait_for(re.escape("Device provisioned to registry 3"))
        self.assert_provisioned_as("shelf-e2e")

    def test_failures_reach_the_caller_and_leave_the_device_unprovisioned(self):
        stub = self.start()
        cases = [
            (422, {"status": "error", "message": "Quota reached"},
             grpc.StatusCode.RESOURCE_EXHAUSTED, "Quota reached"),
            (200, {"status": "error", "message": "Refused"}, grpc.StatusCode.UNKNOWN,
             "Unknown error: 200 OK - Refused"),
        ]
        for http, body, code, details in cases:
            with self.subTest(http=http):
                self.api.answer(http, body)
                with self.assertRaises(grpc.RpcError) as e:
                    stub.Provision(S.provisioning.ProvisionRequest(
                        serial_number="dev-e2e", registry_id=3), timeout=30)
                self.assertEqual((e.exception.code(), e.exception.details()), (code, details))
                self.assertEqual(self.api.request()["target"], "/api/v3/provision")
        with self.assertRaises(grpc.RpcError) as e:
            stub.RegisterShelfDevice(S.provisioning.RegisterShelfRequest(serial_number="a+b"),
                                     timeout=30)
        self.assertEqual(e.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
        # The refused serial never reached the cloud: the next request is the next call's.
        self.api.answer(409, {"status": "error", "message": "Exists"})
        with self.assertRaises(grpc.RpcError) as e:
            stub.Provision(S.provisioning.ProvisionRequest(serial_number="dev-e2e"), timeout=30)
        self.assertEqual(e.exception.code(), grpc.StatusCode.ALREADY_EXISTS)
        self.assertEqual(self.api.request()["target"], "/api/v3/provision")
        self.assertFalse(os.path.exists(os.path.join(self.state, "provisioning.json")))
        self.assertFalse([l for l in self.daemon.plain_lines() if "Provisioning state" in l])

    def test_calls_hung_on_a_silent_api_leave_cloud_commands_answered(self):
        provision(self.state)
        for _ in range(3):
            self.api.hang()
        cloud = CloudSubscriber(self.broker, f"{PREFIX}/commands/+")
        self.addCleanup(cloud.close)
        # Commands published before the daemon subscribed would be lost.
        stub = wait_for_new_log(
            self.broker, re.escape(f"{PREFIX}/pfwd/tx (QoS 2)"),
            lambda: self.start("[reboot]\nenabled = true\nboot_grace_period_sec = 0\n",
                               {"CORVANTA_EDGE_REBOOT_FACILITY": "fake-ok"}))
        calls = [stub.Provision.future(S.provisioning.ProvisionRequest(
            project_id=1, region_id=2, registry_id=3, serial_number=f"dev-{i}"), timeout=120)
            for i in range(3)]
        # One call reaches the API and waits; the others wait for their turn.
        sent = self.api.request()
        self.assertEqual(sent["target"], "/api/v3/provision")
        first = calls[int(json.loads(sent["body"])["serial_number"].removeprefix("dev-"))]

        publish = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.plain_port),
                   "-V", "mqttv5", "-q", "1", "-t", f"{PREFIX}/commands"]
        # One after the other: a burst of more than 16 may lose some by design.
        for i in range(20):
            subprocess.run([*publish, "-m", config_command(100 + i, {"n": i})], check=True,
                           timeout=10)
            self.assertEqual(cloud.status(), (f"{PREFIX}/commands/{100 + i}", "success",
                                              "Configuration applied successfully"))
        subprocess.run([*publish, "-m", reboot_command(200)], check=True, timeout=10)
        self.assertEqual(cloud.status(), (f"{PREFIX}/commands/200", "ongoing", "Rebooting..."))
        self.daemon.wait_for(re.escape("Test reboot facility: graceful reboot requested"))
        with open(os.path.join(self.state, ".reboot.json")) as f:
            self.assertEqual(json.load(f), {"command_id": 200})
        self.assertFalse([c for c in calls if c.done()])

        # A call its client gives up is dropped where it stands: its connection
        # closes and the next call goes out.
        first.cancel()
        events = sorted((e["event"], e["target"]) for e in (self.api.request(),
                                                             self.api.request()))
        self.assertEqual(events, [("hung up", "/api/v3/provision"),
                                  ("request", "/api/v3/provision")])
        self.daemon.signal(signal.SIGTERM)
        self.assertEqual(self.daemon.finish(), (0, ""))


if __name__ == "__main__":
    unittest.main()
