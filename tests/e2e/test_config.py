"""The real binary and its configuration file: creation, update-config, reading errors."""
import os
import re
import shutil
import unittest

from daemon import ANSI, LINE, free_port, run, scratch, start_and_stop

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_TOML = os.path.join(HERE, "..", "fixtures", "config", "default.toml")


def plain(out):
    return ANSI.sub("", out)


def messages(out):
    return [LINE.match(l).group("message") for l in plain(out).splitlines() if LINE.match(l)]


def as_nobody(args):
    """Runs as an unprivileged user when we are root, so that file modes count."""
    if os.geteuid() == 0 and shutil.which("setpriv"):
        return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"], args
    return [], args


class ConfigFile(unittest.TestCase):
    def test_first_start_creates_the_defaults(self):
        with scratch() as d:
            code, out, _ = run(["--grpc-tcp", f"127.0.0.1:{free_port()}", "update-config"], cwd=d)
            self.assertEqual(code, 0)
            self.assertEqual(messages(out)[0], "Config file not found, creating it...")
            with open(os.path.join(d, "config.toml")) as got:
                # Created with the defaults, then rewritten with the override.
                self.assertIn('tcp = "127.0.0.1:', got.read())
        with scratch() as d:
            _, code, _ = start_and_stop(["--grpc-uds", os.path.join(d, "s")], cwd=d)
            self.assertEqual(code, 0)
            with open(os.path.join(d, "config.toml")) as got, open(DEFAULT_TOML) as want:
                self.assertEqual(got.read(), want.read())

    def test_update_config_with_an_override(self):
        with scratch() as d:
            path = os.path.join(d, "config.toml")
            with open(path, "w") as f:
                f.write("# my device\n[mqtt]\nkeep_alive_sec = 30 # short\n")
            code, out, err = run(["--no-pfwd", "update-config"], cwd=d)
            self.assertEqual((code, err), (0, ""))
            self.assertEqual(messages(out), [
                "cli override: pfwd.enable 'false'",
                f"Updating the configuration file: {path}",
                "Configuration file updated successfully.",
            ])
            with open(path) as f:
                text = f.read()
            self.assertIn("[pfwd]\nenabled = false\n", text)
            self.assertIn("keep_alive_sec = 30\n", text)
            self.assertNotIn("#", text)
            self.assertEqual(text.count("\n"), 28)

    def test_update_config_never_overwrites_an_unparsable_file(self):
        with scratch() as d:
            path = os.path.join(d, "config.toml")
            original = b"[mqtt]\nkeep_alive_sec = 30\nkeep_alive_sec = 31\n"
            with open(path, "wb") as f:
                f.write(original)
            code, out, err = run(["update-config"], cwd=d)
            self.assertEqual(code, 1)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), original)
            errors = [l for l in plain(out).splitlines() if " ERROR " in l]
            self.assertTrue(errors[0].endswith(f"Error loading '{path}': Error deserializing: "
                                               "TOML parse error at line 3, column 1"), errors)
            self.assertTrue(any("could not be loaded" in l for l in errors), errors)
            self.assertTrue(err.startswith("Error: "))

    def test_update_config_on_a_read_only_file(self):
        with scratch() as d:
            os.chmod(d, 0o777)
            path = os.path.join(d, "config.toml")
            with open(path, "w") as f:
                f.write("[pfwd]\nenabled = true\n")
            os.chmod(path, 0o444)
            prefix, args = as_nobody(["update-config"])
            if os.geteuid() == 0 and not prefix:
                self.skipTest("root without setpriv: file modes do not apply")
            import subprocess
            from daemon import BIN
            p = subprocess.run([*prefix, BIN, *args], cwd=d, capture_output=True, timeout=20,
                               stdin=subprocess.DEVNULL)
            out = plain(p.stdout.decode())
            self.assertEqual(p.returncode, 1, out)
            self.assertIn("Error while updating the config file: IO error: ", out)
            with open(path) as f:
                self.assertEqual(f.read(), "[pfwd]\nenabled = true\n")

    def test_a_zero_heartbeat_interval_is_refused_and_the_defaults_run(self):
        with scratch() as d:
            path = os.path.join(d, "config.toml")
            with open(path, "w") as f:
                f.write("[heartbeat]\nenabled = true\ninterval_min = 0\n")
            dmn, code, _ = start_and_stop(["--grpc-tcp", f"127.0.0.1:{free_port()}", "-v"], cwd=d)
            self.assertEqual(code, 0)
            text = "\n".join(dmn.plain_lines())
            self.assertRegex(text, r"ERROR corvanta_edge_daemon::utils::store: Error loading '" +
                             re.escape(path) + "'")
            self.assertIn("interval_min", text)
            self.assertIn("Loading default value.", text)
            with open(path) as f:  # never rewritten at start
                self.assertEqual(f.read(), "[heartbeat]\nenabled = true\ninterval_min = 0\n")


if __name__ == "__main__":
    unittest.main()
