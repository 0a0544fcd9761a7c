"""The real binary and the state directory at start."""
import json
import os
import unittest

from daemon import free_port, scratch, start_and_stop

PROVISIONED = {
    "schema": {"version": 0},
    "identity": {
        "serial": "abc", "project": 1, "region": 2, "registry": 3,
        "certificate": {"type": "rsa", "private": {"path": "rsa_private.pem"},
                        "public": {"path": "rsa_public.pem"}},
    },
    "mqtt": {"broker": {"host": "localhost", "port": 8883}},
}


def listing(path):
    return {n: os.path.getmtime(os.path.join(path, n)) for n in os.listdir(path)}


class StateAtStart(unittest.TestCase):
    def run_case(self, files):
        with scratch() as d:
            state = os.path.join(d, "state")
            os.mkdir(state)
            for name, content in files.items():
                with open(os.path.join(state, name), "w") as f:
                    f.write(content)
            before = listing(state)
            dmn, code, err = start_and_stop(
                ["--grpc-tcp", f"127.0.0.1:{free_port()}", "--state-dir", state], cwd=d)
            lines = dmn.plain_lines()
            self.assertEqual((code, err), (0, ""))
            self.assertEqual(listing(state), before, "nothing is written at start")
            return "\n".join(lines), state

    def test_missing_provisioning_file(self):
        text, _ = self.run_case({})
        self.assertIn(" WARN corvanta_edge_daemon::services::provisioning: No `provisioning.json` "
                      "file found in state directory. Please provision device to enable all "
                      "functionalities.", text)

    def test_provisioned_state_without_its_key_files(self):
        text, _ = self.run_case({"provisioning.json": json.dumps(PROVISIONED)})
        self.assertIn("ERROR corvanta_edge_daemon::services::provisioning: Invalid provisioning "
                      "state: certificate files not found.", text)
        self.assertNotIn("Failed to create MQTT client", text)  # ran unprovisioned

    def test_empty_provisioning_file(self):
        text, state = self.run_case({"provisioning.json": ""})
        path = os.path.join(state, "provisioning.json")
        self.assertIn(f"ERROR corvanta_edge_daemon::utils::store: Error loading '{path}': Error "
                      "deserializing: EOF while parsing a value at line 1 column 0\n"
                      "Loading default value.", text)

    def test_device_configuration_is_loaded_silently(self):
        doc = '{"schema": {"version": 0}, "config": {"type": "base64", "value": "AQI="}}'
        text, _ = self.run_case({"device_config.json": doc})
        self.assertNotIn("device_config", text)
        self.assertNotIn("ERROR", text)


if __name__ == "__main__":
    unittest.main()
