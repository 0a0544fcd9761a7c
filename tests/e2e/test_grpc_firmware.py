"""Firmware updates from the cloud to a local update agent and its progress
back, on the real binary with a real mosquitto broker (port 8883)."""
import json
import os
import re
import signal
import subprocess
import unittest

import grpc
from google.protobuf import empty_pb2

import grpc_stubs
import test_grpc_cloud
from test_grpc_cloud import Broker, Subscriber
from test_mqtt import PREFIX

S = grpc_stubs.load()
U = S.update
TARGET = "corvanta_edge_daemon::services::grpc::service::firmware_update"
METHOD = "com.corvanta.edge.v1.FirmwareUpdate.Subscribe"


def firmware(cmd_id, serial, version, metadata):
    return {"device_command_id": cmd_id, "command_short_name": "firmware-update",
            "parameters": {"target_device": {"serial_number": serial},
                           "version": {"id": version, "name": f"fw-{version}",
                                       "identifier": f"v{version}",
                                       "configuration_file_url": [f"https://files/{version}"],
                                       "configuration": metadata}}}


def status(text, message):
    return json.dumps({"status": text, "message": message}, separators=(",", ":")).encode()


class FirmwareUpdates(test_grpc_cloud.CloudCase):
    def start_batching(self):
        self.broker = Broker(os.path.join(self.dir, "broker")).start()
        config = os.path.join(self.dir, "config.toml")
        with open(config, "w") as f:
            f.write("[grpc.services.firmware_update]\nbatch_timeout_ms = 200\n")
        env = dict(os.environ, SSL_CERT_FILE=self.broker.ca)
        self.launch(["-c", config, "--state-dir", self.state, "--no-heartbeat"], env)
        self.connected()

    def publish_commands(self, commands):
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.plain_port),
                        "-V", "mqttv5", "-q", "1", "-t", f"{PREFIX}/commands",
                        "-m", json.dumps(commands)], check=True, timeout=10)

    def test_updates_reach_the_agent_and_its_reports_the_cloud(self):
        self.start_batching()
        cloud = Subscriber(self.broker, f"{PREFIX}/commands/+")
        self.addCleanup(cloud.stop)
        stub = S.update_grpc.FirmwareUpdateStub(self.channel)
        stream = stub.Subscribe(empty_pb2.Empty(), timeout=60)
        self.daemon.wait_for(re.escape(f"{TARGET}: New client connected to `{METHOD}`"))

        self.publish_commands([firmware(41, "dev-a", 6, {"k": 1}),
                               firmware(42, "dev-b", 5, None)])
        request = next(stream)
        self.assertEqual([(u.name, u.identifier, list(u.target_devices), list(u.urls))
                          for u in request.updates],
                         [("fw-5", "v5", ["dev-b"], ["https://files/5"]),
                          ("fw-6", "v6", ["dev-a"], ["https://files/6"])])
        self.assertEqual(dict(request.updates[1].metadata), {"k": 1.0})
        self.assertEqual(len(request.updates[0].metadata.fields), 0)

        R = U.FirmwareUpdateResponse
        stub.UpdateStatus(R(id=request.id, serial_numbers=["dev-a"],
                            ongoing=R.OngoingStatus(progress=50), message="downloading"),
                          timeout=10)
        stub.UpdateStatus(R(id=request.id, serial_numbers=["dev-a"], success=R.SuccessStatus()),
                          timeout=10)
        with self.assertRaises(grpc.RpcError) as e:
            stub.UpdateStatus(R(id=request.id, serial_numbers=["dev-a"],
                                success=R.SuccessStatus()), timeout=10)
        self.assertEqual((e.exception.code(), e.exception.details()),
                         (grpc.StatusCode.INVALID_ARGUMENT,
                          "No command ID matching serial number 'dev-a' found."))

        # One group whose metadata does not convert: the other group still
        # reaches the agent and the cloud hears of the failing one.
        self.publish_commands([firmware(43, "dev-c", 7, {}), firmware(44, "dev-d", 8, 5)])
        request = next(stream)
        self.assertEqual([(u.name, list(u.target_devices)) for u in request.updates],
                         [("fw-7", ["dev-c"])])
        error = "Could not decode metadata: invalid type: integer `5`, expected a map."
        self.assertEqual(cloud.messages(3), [
            (2, f"{PREFIX}/commands/41", status("ongoing", "50% - downloading")),
            (2, f"{PREFIX}/commands/41", status("success", "100%")),
            (2, f"{PREFIX}/commands/44", status("failure", error)),
        ])
        self.daemon.wait_for(re.escape(
            f"ERROR {TARGET}: Failed to convert update command to proto message: {error}"))

        self.daemon.signal(signal.SIGTERM)
        with self.assertRaises(StopIteration):
            next(stream)
        code, _ = self.daemon.finish()
        self.assertEqual(code, 0)
        disconnected = [l for l in self.daemon.plain_lines()
                        if f"Client disconnected from `{METHOD}`" in l]
        self.assertEqual(len(disconnected), 1, disconnected)


if __name__ == "__main__":
    unittest.main()
