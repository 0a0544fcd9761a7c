"""The local Actions service against a real mosquitto broker over TLS (port 8883): cloud
actions reaching open Subscribe streams, and UpdateStatus publishing the cloud response."""
import json
import os
import re
import signal
import subprocess
import time
import unittest

import grpc
from google.protobuf import empty_pb2

import grpc_stubs
from test_faults import CloudClient
from test_grpc_cloud import Broker, CloudCase, Subscriber
from test_mqtt import PREFIX
from test_traffic import stored_bytes, stored_config

S = grpc_stubs.load()
C = S.cloud_actions
R = S.actions.ActionResponse
TARGET = "corvanta_edge_daemon::services::grpc::service::actions::client_action"
METHOD = "com.corvanta.edge.v1.Actions.Subscribe"
CONNECTED = f"INFO {TARGET}: New client connected to `{METHOD}`"
DISCONNECTED = f"INFO {TARGET}: Client disconnected from `{METHOD}`"
LAGGED = rf"ERROR {re.escape(TARGET)}: Error while processing action requests: channel lagged by \d+$"
# The link giving up holding the cloud's messages back for a receiver.
GAVE_UP = "A receiver of cloud messages took none for"


def fields(request):
    return (request.id, list(request.target_devices), request.version, request.type,
            request.payload)


class Actions(CloudCase):
    def setUp(self):
        super().setUp()
        self.broker = Broker(os.path.join(self.dir, "broker")).start()
        self.start("--no-heartbeat")
        self.connected()
        self.stub = S.actions_grpc.ActionsStub(self.channel)
        self.streams = 0

    def cloud_action(self, request):
        """The cloud publishes one action on the device's actions topic."""
        path = os.path.join(self.dir, "action.bin")
        with open(path, "wb") as f:
            f.write(request.SerializeToString())
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.plain_port),
                        "-V", "mqttv5", "-q", "1", "-t", f"{PREFIX}/actions", "-f", path],
                       check=True, timeout=10)

    def subscribe(self):
        """A Subscribe stream, once the daemon reads the client's messages for it."""
        call = self.stub.Subscribe(empty_pb2.Empty(), timeout=60)
        self.streams += 1
        self.daemon.wait_for(re.escape(CONNECTED), count=self.streams)
        return call

    def test_client_actions_reach_the_streams_open_when_they_come(self):
        first = self.subscribe()
        self.cloud_action(C.ActionRequest(id=1, client_action=C.ClientAction(type=9)))
        self.assertEqual(fields(next(first)), (1, [], 0, 9, b""))
        # Action 1 was broadcast before this stream opened.
        second = self.subscribe()
        download = C.CloudToDeviceRequest(file_path="/tmp/firmware.bin",
                                          url="https://files.example.com/firmware.bin",
                                          size=3, hash="abc")
        self.cloud_action(C.ActionRequest(
            id=2, target_devices=["abc"],
            file_transfer_action=C.FileTransferAction(download=download)))
        self.cloud_action(C.ActionRequest(
            id=3, target_devices=["a", "b"],
            client_action=C.ClientAction(version=1, type=2, payload=b"\x00\x01\xff")))
        for stream in [first, second]:
            self.assertEqual(fields(next(stream)), (3, ["a", "b"], 1, 2, b"\x00\x01\xff"))
        # The file transfer was decoded, and left out by the streams.
        self.assertFalse([l for l in self.daemon.plain_lines()
                          if "Error while handling MQTT event" in l])

        # SIGTERM: both streams end with OK, each logs its end once.
        self.daemon.signal(signal.SIGTERM)
        self.assertEqual(list(first), [])
        self.assertEqual(list(second), [])
        self.assertEqual((first.code(), second.code()), (grpc.StatusCode.OK, grpc.StatusCode.OK))
        code, _ = self.daemon.finish()
        self.assertEqual(code, 0)
        lines = self.daemon.plain_lines()
        self.assertEqual(len([l for l in lines if l.endswith(DISCONNECTED)]), 2, lines)
        self.assertFalse([l for l in lines if "Force shutting down" in l], lines)

    def test_a_client_that_never_reads_holds_back_no_configuration(self):
        stalled = self.subscribe()
        cloud = CloudClient(self.broker, "actions-cloud")
        self.addCleanup(cloud.close)
        # Enough to fill the stream's HTTP/2 windows, so that its writes wait
        # on the client, and the broadcast's ring behind them.
        action = lambda n: C.ActionRequest(  # noqa: E731
            id=n, client_action=C.ClientAction(payload=b"x" * 32768)).SerializeToString()
        for n in range(1, 301):
            cloud.client.publish(f"{PREFIX}/actions", action(n), qos=1)
        config = {"after": "actions"}
        cloud.publish(f"{PREFIX}/config", json.dumps(config))
        # Applied while the stream still waits, not once the link has given
        # up holding messages back for it (20 s).
        deadline = time.monotonic() + 60
        while stored_config(self.state) != stored_bytes(config):
            self.assertLess(time.monotonic(), deadline, "the configuration was never applied")
            time.sleep(0.05)
        self.assertEqual([l for l in self.daemon.current_lines() if GAVE_UP in l], [])

        # The stream lost the oldest, says so, and goes on to the newest.
        cloud.publish(f"{PREFIX}/actions", action(1000))
        ids = []
        for request in stalled:
            ids.append(request.id)
            if request.id == 1000:
                break
        self.assertEqual(ids, sorted(ids))
        self.assertLess(len(ids), 301, "the stream lost actions")
        self.daemon.wait_for(LAGGED)
        self.assertEqual([l for l in self.daemon.plain_lines() if GAVE_UP in l], [])

    def test_update_status_publishes_the_cloud_response(self):
        sub = Subscriber(self.broker, f"{PREFIX}/actions/+/response")
        self.addCleanup(sub.stop)
        for request in [R(id=12, deferred=R.DeferredStatus()),
                        R(id=3, ongoing=R.OngoingStatus(progress=0)),
                        R(id=3, ongoing=R.OngoingStatus(progress=50))]:
            self.stub.UpdateStatus(request, timeout=10)
        refused = [
            (R(id=4), "Failed to parse action response: The response status can't be empty."),
            (R(id=4, success=R.SuccessStatus(), qos=5),
             "QoS is invalid: unknown enumeration value 5"),
        ]
        for request, details in refused:
            with self.assertRaises(grpc.RpcError) as e:
                self.stub.UpdateStatus(request, timeout=10)
            self.assertEqual((e.exception.code(), e.exception.details()),
                             (grpc.StatusCode.INVALID_ARGUMENT, details))
        # The broker passes a QoS 2 message on once its PUBREL arrives, so a
        # later QoS 1 one could overtake it: order holds within one QoS only.
        responses = f"{PREFIX}/actions"
        self.assertEqual(sub.messages(3), [
            (2, f"{responses}/12/response", b"\x22\x00"),
            (2, f"{responses}/3/response", b"\x1a\x00"),
            (2, f"{responses}/3/response", b"\x1a\x02\x08\x32"),
        ])
        self.stub.UpdateStatus(R(id=7, failure=R.FailureStatus(), serial_numbers=["a", "b"],
                                 message="no room", payload=b"\x01", qos=1), timeout=10)
        self.assertEqual(sub.messages(4)[3:], [
            (1, f"{responses}/7/response", b"\x12\x00\x6a\x01a\x6a\x01b\x72\x07no room\x7a\x01\x01"),
        ])


if __name__ == "__main__":
    unittest.main()
