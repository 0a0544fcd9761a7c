"""The real binary: command line, log layout, start and orderly stop."""
import os
import re
import signal
import unittest

from daemon import LINE, Daemon, free_port, run, scratch, start_and_stop

START_LINES = [
    "starting commands dispatcher service...",
    "starting gRPC server service...",
    "starting provisioning service...",
    "starting mqtt service...",
]
STOP_LINES = [
    "commands dispatcher service stopped.",
    "gRPC server service stopped.",
    "provisioning service stopped.",
    "mqtt service stopped.",
]


# The parser's own wording of an excluded pair.
EXCLUDED = " excludes "


class CommandLine(unittest.TestCase):
    # (arguments, exit status, text expected on stdout, text expected on stderr)
    CASES = [
        (["--heartbeat", "--no-heartbeat"], 2, None, EXCLUDED),
        (["--no-heartbeat", "--heartbeat"], 2, None, EXCLUDED),
        (["--no-heartbeat", "--heartbeat-interval", "5"], 2, None, EXCLUDED),
        (["--heartbeat-interval", "5", "--no-heartbeat"], 2, None, EXCLUDED),
        (["--pfwd", "--no-pfwd"], 2, None, EXCLUDED),
        (["--no-pfwd", "--pfwd"], 2, None, EXCLUDED),
        (["--grpc-tcp", "127.0.0.1:1", "--grpc-uds", "s"], 2, None, EXCLUDED),
        (["--grpc-uds", "s", "--grpc-tcp", "127.0.0.1:1"], 2, None, EXCLUDED),
        (["-v", "-q"], 2, None, EXCLUDED),
        (["-q", "update-config", "-v"], 2, None, EXCLUDED),
        (["--grpc-tcp", "localhost:80"], 2, None, "invalid socket address syntax"),
        (["--grpc-tcp", "127.0.0.1"], 2, None, "invalid socket address syntax"),
        (["--heartbeat-interval", "0"], 2, None, "heartbeat-interval"),
        (["--heartbeat-interval", "-1"], 2, None, "heartbeat-interval"),
        (["--heartbeat-interval", "18446744073709551616"], 2, None, "heartbeat-interval"),
        (["--heartbeat-interval", "307445734561825861"], 2, None, "heartbeat-interval"),
        (["--heartbeat-interval", "5x"], 2, None, "heartbeat-interval"),
        (["--config", "a", "--config", "b"], 2, None, "config"),
        (["--bogus"], 2, None, "For more information, try '--help'."),
        (["frobnicate"], 2, None, "Usage:"),
        (["--version"], 0, "corvanta-edge 1.9.1\n", ""),
        (["-V"], 0, "corvanta-edge 1.9.1\n", ""),
        (["--help"], 0, "See also \"--grpc-uds\" to instead specify a Unix Domain Socket.", ""),
        (["-h"], 0, "The TCP socket the gRPC server will binds to", ""),
        (["help"], 0, "update-config", ""),
        (["help", "update-config"], 0, "adding any missing fields", ""),
        (["update-config", "--help"], 0, "adding any missing fields", ""),
        (["update-config", "-h"], 0, "adding any missing fields", ""),
        (["help", "frobnicate"], 2, None, "frobnicate"),
        # Accepted lines end quickly through update-config.
        (["-vv", "update-config"], 0, "Configuration file updated successfully.", ""),
        (["-v", "-v", "update-config"], 0, "Configuration file updated successfully.", ""),
        (["update-config", "-v"], 0, "Configuration file updated successfully.", ""),
        (["--heartbeat", "--heartbeat-interval", "5", "update-config"], 0,
         "cli override: heartbeat.interval '5 min'", ""),
        (["--grpc-tcp", "[::1]:8080", "update-config"], 0, "cli override: socket '[::1]:8080'", ""),
        (["--heartbeat-interval", "307445734561825860", "update-config"], 0,
         "cli override: heartbeat.interval '307445734561825860 min'", ""),
    ]

    def test_table(self):
        for args, code, out, err in self.CASES:
            with self.subTest(args=args), scratch() as d:
                got_code, got_out, got_err = run(args, cwd=d)
                self.assertEqual(got_code, code, f"stdout={got_out!r} stderr={got_err!r}")
                if out is not None:
                    self.assertIn(out, got_out)
                if err:
                    self.assertIn(err, got_err)
                if code == 0:
                    self.assertEqual(got_err, "")
                if code == 2:
                    self.assertEqual(got_out, "")  # nothing is logged before parsing

    def test_long_help_differs_from_short_help(self):
        with scratch() as d:
            _, short, _ = run(["-h"], cwd=d)
            _, long, _ = run(["--help"], cwd=d)
        self.assertNotIn("Example values", short)
        self.assertIn('Example values: "127.0.0.1:8080", "0.0.0.0:1234".', long)
        self.assertIn("More details at: <", long)

    def test_ipv6_override_is_written_in_brackets(self):
        with scratch() as d:
            code, _, _ = run(["--grpc-tcp", "[::1]:8080", "update-config"], cwd=d)
            self.assertEqual(code, 0)
            with open(os.path.join(d, "config.toml")) as f:
                self.assertIn('tcp = "[::1]:8080"', f.read())


class Lifecycle(unittest.TestCase):
    def start(self, d, env=None, stdout_path=None, extra=()):
        port = free_port()
        args = ["--grpc-tcp", f"127.0.0.1:{port}", *extra]
        return Daemon(args, cwd=d, env=env, stdout_path=stdout_path)

    def stop_and_check(self, sig, received):
        with scratch() as d:
            dmn = self.start(d)
            try:
                for line in START_LINES:
                    dmn.wait_for(re.escape(line) + "$")
                dmn.signal(sig)
                dmn.wait_for(re.escape(received) + "$")
                code, err = dmn.finish()
            finally:
                dmn.kill()
            self.assertEqual(code, 0)
            self.assertEqual(err, "")
            lines = dmn.plain_lines()
            for line in lines:
                self.assertRegex(line, LINE, "log layout")
            messages = [LINE.match(l).group("message") for l in lines]
            for line in START_LINES + STOP_LINES:
                self.assertEqual(messages.count(line), 1, line)
            # Nothing of the supervisor: no child service runs while unprovisioned.
            self.assertFalse([m for m in messages if "cloud config" in m])
            first_stop = min(messages.index(s) for s in STOP_LINES)
            self.assertLess(messages.index(received), first_stop)
            self.assertIn("Config file not found, creating it...", messages)
            targets = {LINE.match(l).group("message"): LINE.match(l).group("target") for l in lines}
            self.assertEqual(targets[received], "corvanta_edge_daemon::app_core")
            self.assertEqual(targets["starting mqtt service..."], "corvanta_edge_daemon::services")
            self.assertEqual(targets["Config file not found, creating it..."], "corvanta_edge")

    def test_sigterm(self):
        self.stop_and_check(signal.SIGTERM, "SIGTERM received.")

    def test_sigint(self):
        self.stop_and_check(signal.SIGINT, "Ctrl+C received.")

    def test_output_reader_gone_costs_lines_not_the_daemon(self):
        with scratch() as d:
            dmn = self.start(d)
            try:
                dmn.wait_for("starting mqtt service")
                dmn.proc.stdout.close()
                # Every line from here on meets a pipe without a reader.
                dmn.signal(signal.SIGTERM)
                code = dmn.proc.wait(timeout=20)
                err = dmn.proc.stderr.read().decode("utf-8", "replace")
            finally:
                dmn.kill()
            self.assertEqual(code, 0)
            self.assertEqual(err, "")

    def test_colours_follow_no_color_with_stdout_a_file(self):
        for value, coloured in (("1", False), ("", True)):
            with self.subTest(NO_COLOR=value), scratch() as d:
                env = dict(os.environ, NO_COLOR=value)
                out = os.path.join(d, "stdout.log")
                dmn, code, _ = start_and_stop(["--grpc-tcp", f"127.0.0.1:{free_port()}"], cwd=d,
                                              env=env, stdout_path=out)
                self.assertEqual(code, 0)
                raw = "\n".join(dmn.lines)
                self.assertEqual("\x1b[" in raw, coloured)

    def test_test_switches_are_warned_of_at_start(self):
        facility, minute = "CORVANTA_EDGE_REBOOT_FACILITY", "CORVANTA_EDGE_TEST_MINUTE_MS"
        # (switches set, beside the stand-in facility every test run gets)
        for extra in ({}, {minute: "1000"}):
            with self.subTest(extra=extra), scratch() as d:
                env = {k: v for k, v in os.environ.items() if k != minute}
                env.update(extra)
                dmn, code, _ = start_and_stop(["--grpc-tcp", f"127.0.0.1:{free_port()}"], cwd=d,
                                              env=env)
                self.assertEqual(code, 0)
                named = [m.group("message").split(" ")[2]
                         for m in map(LINE.match, dmn.plain_lines())
                         if m and m.group("level") == " WARN" and
                         m.group("message").startswith("Test switch ")]
                self.assertEqual(named, [facility, *extra])

    def test_state_dir_naming_a_file(self):
        with scratch() as d:
            path = os.path.join(d, "not-a-dir")
            open(path, "w").close()
            code, out, err = run(["--state-dir", path, "--grpc-tcp", f"127.0.0.1:{free_port()}"],
                                 cwd=d)
            self.assertEqual(code, 1)
            self.assertEqual(
                err, 'Error: "Invalid path for `state_dir`: `' + path +
                '`. The path either does not exist or is not a directory."\n')
            self.assertNotIn("starting", out)
            self.assertTrue(os.path.exists(os.path.join(d, "config.toml")))


if __name__ == "__main__":
    unittest.main()
