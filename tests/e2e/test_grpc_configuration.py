"""The local Configuration service of the real binary: the configuration the
cloud sends through a real broker is read with Get and followed with
UpdateStream; the stop ends the open streams."""
import base64
import json
import os
import re
import signal
import subprocess
import sys
import unittest

import grpc
from google.protobuf import empty_pb2

import grpc_stubs
from test_device import config_command
from test_grpc import EDGE, DaemonCase, write_config
from test_mqtt import PREFIX, provision

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "mqtt"))
from broker import Broker  # noqa: E402

S = grpc_stubs.load()
METHOD = f"{EDGE}.Configuration.UpdateStream"
CONNECTED = re.escape(f"INFO corvanta_edge_daemon::services::grpc::service::configuration: "
                      f"New client connected to `{METHOD}`")
DISCONNECTED = f"Client disconnected from `{METHOD}`"


class LocalConfiguration(DaemonCase):
    def setUp(self):
        super().setUp()
        self.state = os.path.join(self.dir, "state")
        self.broker = None

    def tearDown(self):
        super().tearDown()
        if self.broker:
            self.broker.stop()

    def start(self, env=None):
        self.launch(["-c", write_config(self.dir), "--state-dir", self.state, "--no-heartbeat",
                     "-v"],
                    env or os.environ)
        return S.configuration_grpc.ConfigurationStub(self.channel)

    def open_stream(self, stub, count):
        """An UpdateStream whose receiver is in place once its connect line is out."""
        stream = stub.UpdateStream(empty_pb2.Empty(), timeout=60)
        self.daemon.wait_for(CONNECTED, count=count)
        return stream

    def publish(self, topic, payload):
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.plain_port),
                        "-V", "mqttv5", "-q", "1", "-t", topic, "-m", payload],
                       check=True, timeout=10)

    def stop_and_check_streams_ended(self, streams):
        self.daemon.signal(signal.SIGTERM)
        for stream in streams:
            self.assertEqual(list(stream), [])
            self.assertEqual(stream.code(), grpc.StatusCode.OK)
        # The graceful stop also waits for the client to close its connection.
        self.channel.close()
        self.channel = None
        code, err = self.daemon.finish()
        self.assertEqual((code, err), (0, ""))
        lines = self.daemon.plain_lines()
        self.assertEqual(len([l for l in lines if l.endswith(DISCONNECTED)]), len(streams), lines)
        # The streams ended at once, so the stop never needed its time-out.
        self.assertFalse(any("Force shutting down gRPC server" in l for l in lines), lines)

    def test_the_cloud_configuration_reaches_get_and_the_stream(self):
        provision(self.state)
        self.broker = Broker(os.path.join(self.dir, "broker")).start()
        stub = self.start(dict(os.environ, SSL_CERT_FILE=self.broker.ca))
        self.broker.wait_for_log(re.escape(f"{PREFIX}/config (QoS 2)"))
        self.broker.wait_for_log(re.escape(f"{PREFIX}/pfwd/tx (QoS 2)"))
        with self.assertRaises(grpc.RpcError) as e:
            stub.Get(empty_pb2.Empty(), timeout=10)
        self.assertEqual((e.exception.code(), e.exception.details()),
                         (grpc.StatusCode.NOT_FOUND, "No configuration available"))

        stream = self.open_stream(stub, 1)
        self.publish(f"{PREFIX}/config", '{"b": [1, 2.5], "a": "x"}')
        self.assertEqual(next(stream).payload, b'{"a":"x","b":[1,2.5]}')
        self.assertEqual(stub.Get(empty_pb2.Empty(), timeout=10).payload,
                         b'{"a":"x","b":[1,2.5]}')
        # The same configuration again changes nothing: the next item is the
        # command's configuration.
        self.publish(f"{PREFIX}/config", '{"a":"x","b":[1,2.5]}')
        self.daemon.wait_for(re.escape("Configuration is already up to date"))
        self.publish(f"{PREFIX}/commands", config_command(41, {"c": 3}))
        self.assertEqual(next(stream).payload, b'{"c":3}')
        self.stop_and_check_streams_ended([stream])

    def test_a_stored_configuration_without_a_cloud(self):
        os.makedirs(self.state)
        held = b'{"k":"\xc3\xa9"}'
        with open(os.path.join(self.state, "device_config.json"), "w") as f:
            json.dump({"schema": {"version": 0},
                       "config": {"type": "base64", "value": base64.b64encode(held).decode()}},
                      f)
        stub = self.start()  # unprovisioned
        self.assertEqual(stub.Get(empty_pb2.Empty(), timeout=10).payload, held)
        streams = [self.open_stream(stub, n) for n in (1, 2)]
        self.stop_and_check_streams_ended(streams)


if __name__ == "__main__":
    unittest.main()
