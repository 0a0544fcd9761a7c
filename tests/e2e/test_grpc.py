"""The real binary's local gRPC API: routing, health, reflection and the stop
sequence, without a broker (the device is unprovisioned)."""
import os
import re
import resource
import signal
import socket
import stat
import subprocess
import threading
import time
import unittest

import grpc

import grpc_stubs
from daemon import Daemon, free_port, sanitized, scratch

S = grpc_stubs.load()
UNIMPLEMENTED = grpc.StatusCode.UNIMPLEMENTED
LIMIT = 4194304

EDGE = "com.corvanta.edge.v1"
SERVICES = ["grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection",
            f"{EDGE}.Provisioning", f"{EDGE}.Actions", f"{EDGE}.Telemetry",
            f"{EDGE}.Configuration", f"{EDGE}.StatesEvent", f"{EDGE}.FirmwareUpdate"]
UNPROVISIONED = ("Mqtt client is unavailable: "
                 "The device must be provisioned before invoking this route.")
OK = (grpc.StatusCode.OK, "")
GUARDED = (grpc.StatusCode.UNAVAILABLE, UNPROVISIONED)
SERIAL_EMPTY = (grpc.StatusCode.INVALID_ARGUMENT, "Serial number cannot be empty")
# A stream with nothing to send yet.
WAITS = (grpc.StatusCode.DEADLINE_EXCEEDED, "Deadline Exceeded")
# Every method: path, kind (unary, client, server, bidi) and what its handler
# answers an empty request on an unprovisioned device.
METHODS = [
    ("/grpc.health.v1.Health/Check", "unary", OK),
    ("/grpc.health.v1.Health/Watch", "server", OK),
    ("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", "bidi", OK),
    (f"/{EDGE}.Provisioning/Provision", "unary", SERIAL_EMPTY),
    (f"/{EDGE}.Provisioning/RegisterShelfDevice", "unary", SERIAL_EMPTY),
    (f"/{EDGE}.Actions/Subscribe", "server", GUARDED),
    (f"/{EDGE}.Actions/UpdateStatus", "unary", GUARDED),
    (f"/{EDGE}.Telemetry/Publish", "client", GUARDED),
    (f"/{EDGE}.Telemetry/PublishOne", "unary", GUARDED),
    (f"/{EDGE}.Configuration/Get", "unary",
     (grpc.StatusCode.NOT_FOUND, "No configuration available")),
    (f"/{EDGE}.Configuration/UpdateStream", "server", WAITS),
    (f"/{EDGE}.StatesEvent/PublishJson", "unary", GUARDED),
    (f"/{EDGE}.FirmwareUpdate/Subscribe", "server", WAITS),
    (f"/{EDGE}.FirmwareUpdate/UpdateStatus", "unary", GUARDED),
]


def call_any(channel, path, kind, timeout=5):
    """One call of any kind with an empty request; returns (code, details)."""
    try:
        if kind == "unary":
            channel.unary_unary(path)(b"", timeout=timeout)
        elif kind == "client":
            channel.stream_unary(path)(iter([]), timeout=timeout)
        elif kind == "server":
            for _ in channel.unary_stream(path)(b"", timeout=timeout):
                break
        else:
            for _ in channel.stream_stream(path)(iter([]), timeout=timeout):
                break
        return grpc.StatusCode.OK, ""
    except grpc.RpcError as e:
        return e.code(), e.details() or ""


def telemetry(payload=b"", sub_topic="", qos=None):
    r = S.telemetry.TelemetryRequest(payload=payload, sub_topic=sub_topic)
    if qos is not None:
        r.qos = qos
    return r


def write_config(directory, timeout=None):
    path = os.path.join(directory, "config.toml")
    with open(path, "w") as f:
        if timeout is not None:
            f.write(f"[grpc.server]\nforce_shutdown_timeout_sec = {timeout}\n")
    return path


class DaemonCase(unittest.TestCase):
    """A scratch directory; the daemon and the channel a test opens are closed after it."""

    def setUp(self):
        self.tmp = scratch()
        self.dir = self.tmp.name
        self.sock = os.path.join(self.dir, "edge.sock")
        self.daemon = None
        self.channel = None

    def tearDown(self):
        if self.channel:
            self.channel.close()
        if self.daemon:
            self.daemon.kill()
        self.tmp.cleanup()

    def launch(self, args, env, umask=-1):
        """Starts the daemon on the Unix socket and waits until it answers."""
        self.daemon = Daemon(["--grpc-uds", self.sock, *args], cwd=self.dir,
                             env=dict(env, NO_COLOR="1"), umask=umask)
        self.daemon.wait_for("starting gRPC server service")
        self.channel = grpc.insecure_channel(f"unix:{self.sock}")
        grpc.channel_ready_future(self.channel).result(timeout=10)
        return self.daemon

    def health(self, name):
        stub = S.health_grpc.HealthStub(self.channel)
        return stub.Check(S.health.HealthCheckRequest(service=name), timeout=5).status

    def wait_health(self, name, status):
        deadline = time.monotonic() + 15
        while True:
            try:
                if self.health(name) == status:
                    return
            except grpc.RpcError:
                pass
            if time.monotonic() > deadline:
                self.fail(f"{name!r} never became {status}")
            time.sleep(0.05)


class LocalApi(DaemonCase):
    """One daemon on a Unix socket, unprovisioned."""

    def start(self, *extra, timeout=None):
        return self.launch(["-c", write_config(self.dir, timeout), "--state-dir", self.dir,
                            *extra], os.environ)

    def test_every_method_reaches_its_handler(self):
        self.start()
        for path, kind, answer in METHODS:
            with self.subTest(path=path):
                self.assertEqual(call_any(self.channel, path, kind), answer)
        for path in [f"/{EDGE}.Telemetry/Nope", "/foo.Bar/Baz",
                     "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                     f"/{EDGE}.telemetry/PublishOne"]:
            with self.subTest(path=path):
                got = grpc_stubs.h2_call(self.sock, path, grpc_stubs.frame(b""))
                self.assertEqual((got.get("grpc-status"), got.get("grpc-message", "")), ("12", ""))
                self.assertEqual(got["body"], b"")

    def test_request_decoding_and_limits(self):
        self.start()
        publish_one = f"/{EDGE}.Telemetry/PublishOne"
        # A payload field that makes the whole message exactly `size` bytes.
        def message(size):
            body = size - 1 - 4  # tag, 4-byte length
            return b"\x0a" + bytes([0x80 | (body & 0x7f), 0x80 | ((body >> 7) & 0x7f),
                                    0x80 | ((body >> 14) & 0x7f), body >> 21]) + b"x" * body
        cases = [
            ("exactly the limit", message(LIMIT), grpc.StatusCode.UNAVAILABLE, UNPROVISIONED),
            ("one byte over", message(LIMIT + 1), grpc.StatusCode.OUT_OF_RANGE,
             "Error, decoded message length too large: found 4194305 bytes, "
             "the limit is: 4194304 bytes"),
            ("malformed", b"\x0a\x05ab", grpc.StatusCode.INTERNAL,
             "failed to decode Protobuf message: TelemetryRequest.payload: buffer underflow"),
            ("wrong wire type", b"\x18\x00\x1a\x00", grpc.StatusCode.INTERNAL,
             "failed to decode Protobuf message: TelemetryRequest.qos: "
             "invalid wire type: LengthDelimited (expected Varint)"),
            ("empty message", b"", grpc.StatusCode.UNAVAILABLE, UNPROVISIONED),
        ]
        for name, payload, code, details in cases:
            with self.subTest(name):
                got = grpc_stubs.raw_unary(self.channel, publish_one, payload)
                self.assertEqual(got[:2], (code, details))

        # No message at all; gzip refused; identity accepted.
        got = grpc_stubs.h2_call(self.sock, publish_one)
        self.assertEqual((got.get("grpc-status"), got.get("grpc-message")),
                         ("13", "Missing request message."))
        got = grpc_stubs.h2_call(self.sock, publish_one, grpc_stubs.frame(b""),
                                 headers=[("grpc-encoding", "identity")])
        self.assertEqual(got.get("grpc-status"), "14")
        gz = grpc.insecure_channel(f"unix:{self.sock}", compression=grpc.Compression.Gzip)
        try:
            code, _, _ = grpc_stubs.raw_unary(gz, publish_one, b"\x0a\x01a")
            self.assertEqual(code, UNIMPLEMENTED)
        finally:
            gz.close()

    def test_client_stream_frames_are_decoded_as_they_come(self):
        self.start()
        # Unprovisioned: UNAVAILABLE before any message is read, even with none.
        stub = S.telemetry_grpc.TelemetryStub(self.channel)
        with self.assertRaises(grpc.RpcError) as e:
            stub.Publish(iter([]), timeout=5)
        self.assertEqual((e.exception.code(), e.exception.details()),
                         (grpc.StatusCode.UNAVAILABLE, UNPROVISIONED))

    def test_server_streams_send_their_headers_as_they_open(self):
        self.start()
        for path in [f"/{EDGE}.Configuration/UpdateStream", f"/{EDGE}.FirmwareUpdate/Subscribe"]:
            with self.subTest(path=path):
                call = self.channel.unary_stream(path)(b"", timeout=10)
                # Returns when the headers come, or when the call ends at its deadline.
                call.initial_metadata()
                self.assertTrue(call.is_active(), "no headers before the first message")
                call.cancel()

    def test_header_values_cannot_forge_log_lines(self):
        """gRPC's messages quote the values of request headers it cannot parse:
        whatever a value holds, each message stays one line, its control
        characters (ESC, CR, LF, C1) escaped."""
        from daemon import LINE
        d = self.start()
        forged = ("2026-12-16T06:45:33.123 ERROR corvanta_edge_daemon::services::grpc::server: "
                  "forged")
        # C1 controls: NEL and CSI in UTF-8, and CSI as a lone byte.
        value = b"v\x1b[31m\r\n" + forged.encode() + b"\xc2\x85\xc2\x9b\x9b"
        escaped = "v\\u{1b}[31m\\r\\n" + forged + "\\u{85}\\u{9b}\\x9b"
        path = f"/{EDGE}.Configuration/Get"
        for name in ["grpc-encoding", "grpc-timeout", "content-type", "te"]:
            # Each is answered; a message quoting it was logged before the answer.
            got = grpc_stubs.h2_call(self.sock, path, grpc_stubs.frame(b""),
                                     headers=[(name, value)])
            self.assertIn("grpc-status", got)
        self.assertEqual(call_any(self.channel, path, "unary")[0], grpc.StatusCode.NOT_FOUND)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.finish()[0], 0)
        quoting = [l for l in d.lines if "forged" in l]
        self.assertTrue(quoting, "no message quoted a value")
        for line in quoting:
            self.assertIn(escaped, line)
        for line in d.lines:
            self.assertRegex(line, LINE)
            self.assertFalse(line.startswith(forged), line)
            self.assertNotRegex(line, "[\x00-\x1f\x7f\x80-\x9f\ufffd]")

    def test_health_of_an_unprovisioned_device(self):
        self.start()
        serving = S.health.HealthCheckResponse.SERVING
        not_serving = S.health.HealthCheckResponse.NOT_SERVING
        self.wait_health(f"{EDGE}.Telemetry", not_serving)
        for name in ["", f"{EDGE}.Actions", f"{EDGE}.Telemetry", f"{EDGE}.Configuration",
                     f"{EDGE}.StatesEvent", f"{EDGE}.FirmwareUpdate"]:
            self.assertEqual(self.health(name), not_serving, name)
        self.assertEqual(self.health(f"{EDGE}.Provisioning"), serving)
        stub = S.health_grpc.HealthStub(self.channel)
        for method in [stub.Check, lambda r, timeout: next(stub.Watch(r, timeout=timeout))]:
            with self.assertRaises(grpc.RpcError) as e:
                method(S.health.HealthCheckRequest(service="nope"), timeout=5)
            self.assertEqual((e.exception.code(), e.exception.details()),
                             (grpc.StatusCode.NOT_FOUND, "service not registered"))

    def test_reflection_lists_the_services_and_serves_commented_files(self):
        self.start()
        from google.protobuf import descriptor_pb2
        stub = S.reflection_v1alpha_grpc.ServerReflectionStub(self.channel)
        R = S.reflection_v1alpha.ServerReflectionRequest
        answers = list(stub.ServerReflectionInfo(iter([
            R(list_services=""),
            R(file_containing_symbol=f"{EDGE}.Telemetry"),
            R(file_by_filename="health.proto"),
            R(file_containing_symbol="google.protobuf.FileDescriptorProto"),
        ]), timeout=10))
        self.assertEqual(sorted(s.name for s in answers[0].list_services_response.service),
                         sorted(SERVICES))
        files = [descriptor_pb2.FileDescriptorProto.FromString(b)
                 for b in answers[1].file_descriptor_response.file_descriptor_proto]
        self.assertEqual(files[0].name, "telemetry.proto")
        self.assertIn("google/protobuf/empty.proto", [f.name for f in files])
        comments = [l.leading_comments for l in files[0].source_code_info.location]
        self.assertIn(" Corvanta Veda's telemetry service.\n", comments)
        health = answers[2].file_descriptor_response.file_descriptor_proto
        # The standard set is 545 bytes: one file of 542.
        self.assertEqual([len(b) for b in health], [542])
        # Schemas linked into the process but not registered stay unknown.
        self.assertEqual(answers[3].error_response.error_code, grpc.StatusCode.NOT_FOUND.value[0])


def proc_status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def settle_descriptors(pid, quiet=0.25, bound=5):
    """Waits until the count of `pid`'s open descriptors has not changed for
    `quiet` seconds (at most `bound`): a connection that a client closed is let
    go of on the daemon's own time."""
    deadline = time.monotonic() + bound
    count, since = None, time.monotonic()
    while time.monotonic() < deadline:
        now = len(os.listdir(f"/proc/{pid}/fd"))
        if now != count:
            count, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
        time.sleep(0.02)


def cpu_seconds(pid):
    """utime + stime of the whole process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


TOO_LARGE = ("Error, decoded message length too large: found {} bytes, "
             "the limit is: 4194304 bytes")
MIB = 1 << 20


class HostileClients(DaemonCase):
    """Clients that send what no well-behaved one does, through raw HTTP/2."""

    def start(self, *extra):
        return self.launch(["-c", write_config(self.dir), "--state-dir", self.dir, *extra],
                           os.environ)

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.sock)
        return s

    def test_every_oversized_request_gets_out_of_range(self):
        self.start()
        cases = [
            (f"/{EDGE}.Telemetry/PublishOne", LIMIT + 1, "11", TOO_LARGE.format(LIMIT + 1)),
            (f"/{EDGE}.Telemetry/PublishOne", 8 * MIB + 1, "11", TOO_LARGE.format(8 * MIB + 1)),
            (f"/{EDGE}.Telemetry/PublishOne", 128 * MIB, "11", TOO_LARGE.format(128 * MIB)),
            (f"/{EDGE}.Configuration/UpdateStream", 8 * MIB + 1, "11",
             TOO_LARGE.format(8 * MIB + 1)),
            ("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", 8 * MIB + 1, "11",
             TOO_LARGE.format(8 * MIB + 1)),
            # The handler answers before it reads a message, as it does for any.
            (f"/{EDGE}.Telemetry/Publish", 8 * MIB + 1, "14", UNPROVISIONED),
        ]
        for path, declared, status, message in cases:
            with self.subTest(path=path, declared=declared):
                got, _ = grpc_stubs.h2_oversized_call(self.connect, path, declared)
                self.assertEqual((got.get("grpc-status"), got.get("grpc-message")),
                                 (status, message))

    def test_oversized_requests_are_refused_without_being_held(self):
        self.start()
        pid = self.daemon.proc.pid
        publish_one = f"/{EDGE}.Telemetry/PublishOne"
        serving = S.health.HealthCheckResponse.SERVING
        self.wait_health(f"{EDGE}.Provisioning", serving)
        # Warm: the daemon has served such a refusal once.
        grpc_stubs.h2_oversized_call(self.connect, publish_one, 128 * MIB)
        before = proc_status_kb(pid, "VmRSS")
        answers = []

        def client():
            answers.append(grpc_stubs.h2_oversized_call(self.connect, publish_one, 128 * MIB,
                                                        timeout=120))

        clients = [threading.Thread(target=client) for _ in range(20)]
        for c in clients:
            c.start()
        # The other calls go on meanwhile.
        self.assertEqual(self.health(f"{EDGE}.Provisioning"), serving)
        for c in clients:
            c.join(timeout=180)
        grown_kb = proc_status_kb(pid, "VmHWM") - before
        self.assertEqual(len(answers), 20)
        for got, _ in answers:
            self.assertEqual((got.get("grpc-status"), got.get("grpc-message")),
                             ("11", TOO_LARGE.format(128 * MIB)))
        # Under AddressSanitizer the footprint is the sanitizer's (shadow, quarantine).
        if "ASAN_OPTIONS" not in os.environ:
            self.assertLess(grown_kb, 16 * 1024)

    def test_compressed_requests_are_refused(self):
        self.start()
        publish_one = f"/{EDGE}.Telemetry/PublishOne"
        msg = b"\x0a\x01a"

        def flagged(flag):
            return bytes([flag]) + len(msg).to_bytes(4, "big") + msg

        unsupported = "Content is compressed with `{}` which isn't supported"
        no_encoding = ("protocol error: received message with compressed-flag but no "
                       "grpc-encoding was specified")
        cases = [
            # path, headers, body: grpc-status, grpc-message, grpc-accept-encoding
            (publish_one, [("grpc-encoding", "gzip")], grpc_stubs.frame(msg),
             ("12", unsupported.format("gzip"), "identity")),
            (publish_one, [("grpc-encoding", "deflate")], grpc_stubs.frame(msg),
             ("12", unsupported.format("deflate"), "identity")),
            (publish_one, [("grpc-encoding", "br")], grpc_stubs.frame(msg),
             ("12", unsupported.format("br"), "identity")),
            (publish_one, [], flagged(1), ("13", no_encoding, None)),
            (publish_one, [("grpc-encoding", "identity")], flagged(1), ("13", no_encoding, None)),
            (publish_one, [], flagged(2),
             ("13", "protocol error: received message with invalid compression flag: 2 "
              "(valid flags are 0 and 1), while sending request", None)),
            # The encoding is refused before the handler runs, so before the
            # guard of an unprovisioned device answers; a header with no body too.
            (f"/{EDGE}.Telemetry/Publish", [("grpc-encoding", "gzip")], None,
             ("12", unsupported.format("gzip"), "identity")),
            (publish_one, [("grpc-encoding", "identity")], grpc_stubs.frame(msg),
             ("14", UNPROVISIONED, None)),
        ]
        for path, headers, body, want in cases:
            with self.subTest(path=path, headers=headers, body=body):
                got = grpc_stubs.h2_call(self.sock, path, body, headers=headers)
                self.assertEqual((got.get("grpc-status"), got.get("grpc-message"),
                                  got.get("grpc-accept-encoding")), want)


class DescriptorExhaustion(unittest.TestCase):
    """Both socket forms under an open-file limit of 64."""

    def setUp(self):
        self.tmp = scratch()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_serving_goes_on_once_descriptors_are_free(self):
        # UBSan proves a vtable readable by writing it into a pipe of its own:
        # with no descriptor free, every vptr check it has not cached fails as
        # "object has invalid vptr" and aborts the daemon. The plain build is
        # checked.
        if sanitized():
            self.skipTest("the sanitizer's vptr check needs descriptors of its own")
        port = free_port()
        sock = os.path.join(self.dir, "edge.sock")
        forms = [("uds", ["--grpc-uds", sock], f"unix:{sock}", socket.AF_UNIX, sock),
                 ("tcp", ["--grpc-tcp", f"127.0.0.1:{port}"], f"127.0.0.1:{port}",
                  socket.AF_INET, ("127.0.0.1", port))]
        for name, args, target, family, address in forms:
            with self.subTest(name):
                d = Daemon([*args, "-c", write_config(self.dir), "--state-dir", self.dir],
                           cwd=self.dir, env=dict(os.environ, NO_COLOR="1"))
                self.addCleanup(d.kill)
                d.wait_for("starting gRPC server service")

                def check(timeout):
                    with grpc.insecure_channel(target) as ch:
                        grpc.channel_ready_future(ch).result(timeout=timeout)
                        return S.health_grpc.HealthStub(ch).Check(
                            S.health.HealthCheckRequest(service=""), timeout=timeout).status

                check(10)
                # Descriptors freed once the limit is reached would let one more
                # connection in and start a second episode.
                settle_descriptors(d.proc.pid)
                resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE, (64, 64))
                held = []
                try:
                    for _ in range(40):  # the backlog keeps what is not accepted
                        s = socket.socket(family, socket.SOCK_STREAM)
                        s.connect(address)
                        held.append(s)
                    d.wait_for("WARN corvanta_edge_daemon::services::grpc::server: Failed to "
                               "accept a connection, retrying: Too many open files")
                    used = cpu_seconds(d.proc.pid)
                    # A new connection waits in the backlog meanwhile.
                    with self.assertRaises(grpc.FutureTimeoutError):
                        check(2)
                    self.assertLess(cpu_seconds(d.proc.pid) - used, 0.5)
                    # Retried all along, told once.
                    d._read_some(0)
                    warnings = [l for l in d.plain_lines() if "Failed to accept" in l]
                    self.assertEqual(len(warnings), 1, warnings)
                finally:
                    for s in held:
                        s.close()
                self.assertIn(check(10), (S.health.HealthCheckResponse.SERVING,
                                          S.health.HealthCheckResponse.NOT_SERVING))
                d.kill()


class Stopping(unittest.TestCase):
    """The stop sequence and the socket forms."""

    def setUp(self):
        self.tmp = scratch()
        self.dir = self.tmp.name
        self.sock = os.path.join(self.dir, "edge.sock")
        self.env = dict(os.environ, NO_COLOR="1")

    def tearDown(self):
        self.tmp.cleanup()

    def daemon(self, *extra, timeout=None, uds=True):
        args = ["-c", write_config(self.dir, timeout), "--state-dir", self.dir, *extra]
        if uds:
            args += ["--grpc-uds", self.sock]
        d = Daemon(args, cwd=self.dir, env=self.env)
        self.addCleanup(d.kill)
        return d

    def ready(self, target=None):
        ch = grpc.insecure_channel(target or f"unix:{self.sock}")
        self.addCleanup(ch.close)
        grpc.channel_ready_future(ch).result(timeout=10)
        return ch

    def test_graceful_stop_removes_the_socket(self):
        d = self.daemon("-v")
        self.ready()
        d.signal(signal.SIGTERM)
        code, _ = d.finish()
        self.assertEqual(code, 0)
        lines = d.plain_lines()
        info = [l for l in lines if l.endswith("INFO corvanta_edge_daemon::services::grpc::server: "
                                               "Stopping gRPC server (timeout: 3s)...")
                or "Stopping gRPC server" in l]
        self.assertEqual(len(info), 1, lines)
        self.assertIn(" INFO corvanta_edge_daemon::services::grpc::server: "
                      "Stopping gRPC server (timeout: 3s)...", info[0])
        removal = [l for l in lines if "Removing UDS file: " in l]
        self.assertEqual(len(removal), 1, lines)
        self.assertTrue(removal[0].endswith(
            f"DEBUG corvanta_edge_daemon::services::grpc::server: Removing UDS file: {self.sock}"))
        self.assertFalse(any("Force shutting down" in l for l in lines))
        self.assertFalse(os.path.exists(self.sock))

    def test_an_open_stream_holds_the_stop_until_the_time_out(self):
        for timeout in [1, 0]:
            with self.subTest(timeout=timeout):
                if os.path.exists(self.sock):
                    os.unlink(self.sock)
                d = self.daemon(timeout=timeout)
                ch = self.ready()
                watch = S.health_grpc.HealthStub(ch).Watch(
                    S.health.HealthCheckRequest(service=""), timeout=30)
                next(watch)
                d.signal(signal.SIGTERM)
                d.wait_for(re.escape(f"Stopping gRPC server (timeout: {timeout}s)..."))
                started = time.monotonic()
                d.wait_for("WARN corvanta_edge_daemon::services::grpc::server: "
                           "Force shutting down gRPC server")
                waited = time.monotonic() - started
                code, _ = d.finish()
                self.assertEqual(code, 0)
                lines = d.plain_lines()
                stop = next(i for i, l in enumerate(lines) if "Stopping gRPC server" in l)
                warn = next(i for i, l in enumerate(lines) if "Force shutting down" in l)
                self.assertLess(stop, warn)
                self.assertFalse(any("Removing UDS file" in l for l in lines))
                # The forced end leaves the file for the next start.
                self.assertTrue(os.path.exists(self.sock))
                if timeout:
                    self.assertGreater(waited, 0.5)
                ch.close()

    def test_a_client_that_reads_nothing_cannot_hold_the_stop(self):
        # Its answers fill every buffer on the way, gRPC's writes among them.
        timeout = 1
        port = free_port()
        forms = [("uds", [], f"unix:{self.sock}", socket.AF_UNIX, self.sock, True),
                 ("tcp", ["--grpc-tcp", f"127.0.0.1:{port}"], f"127.0.0.1:{port}",
                  socket.AF_INET, ("127.0.0.1", port), False)]
        request = S.reflection_v1alpha.ServerReflectionRequest(
            file_containing_symbol=f"{EDGE}.Telemetry").SerializeToString()
        for name, args, target, family, address, uds in forms:
            with self.subTest(name):
                d = self.daemon(*args, timeout=timeout, uds=uds)
                self.ready(target)

                def connected(family=family, address=address):
                    s = socket.socket(family, socket.SOCK_STREAM)
                    s.connect(address)
                    return s

                client = grpc_stubs.h2_unread_stream(
                    connected, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                    request)
                self.addCleanup(client.close)
                d.signal(signal.SIGTERM)
                try:
                    code, _ = d.finish(timeout=timeout + 1)
                except subprocess.TimeoutExpired:
                    self.fail(f"still running {timeout + 1}s after SIGTERM:\n{d.tail()}")
                self.assertEqual(code, 0)
                lines = d.plain_lines()
                stop = [i for i, l in enumerate(lines) if l.endswith(
                    f" INFO corvanta_edge_daemon::services::grpc::server: "
                    f"Stopping gRPC server (timeout: {timeout}s)...")]
                warn = [i for i, l in enumerate(lines) if l.endswith(
                    " WARN corvanta_edge_daemon::services::grpc::server: "
                    "Force shutting down gRPC server")]
                ended = [i for i, l in enumerate(lines) if "gRPC server service stopped." in l]
                self.assertEqual((len(stop), len(warn), len(ended)), (1, 1, 1), lines)
                self.assertLess(stop[0], warn[0])
                self.assertLess(warn[0], ended[0])

    def test_a_time_out_beyond_the_clock_waits_for_the_graceful_end(self):
        d = self.daemon("-v", timeout=10000000000)
        ch = self.ready()
        watch = S.health_grpc.HealthStub(ch).Watch(S.health.HealthCheckRequest(service=""),
                                                   timeout=30)
        next(watch)
        d.signal(signal.SIGTERM)
        d.wait_for(re.escape("Stopping gRPC server (timeout: 10000000000s)..."))
        # The open stream holds the stop; its end lets it finish gracefully.
        self.assertIsNone(d.proc.poll())
        watch.cancel()
        code, _ = d.finish()
        self.assertEqual(code, 0)
        lines = d.plain_lines()
        self.assertFalse(any("Force shutting down" in l for l in lines), lines)
        self.assertTrue(any("Removing UDS file: " in l for l in lines), lines)
        self.assertFalse(os.path.exists(self.sock))

    def test_a_stale_socket_is_replaced(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(self.sock)
        s.close()  # the file stays, nothing listens
        d = self.daemon()
        ch = self.ready()
        S.health_grpc.HealthStub(ch).Check(S.health.HealthCheckRequest(service=""), timeout=5)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.finish()[0], 0)

    def test_what_else_is_in_the_way_is_removed(self):
        def regular_file(path):
            with open(path, "w") as f:
                f.write("left here")

        # What is at the socket path; the daemon serves, or ends with the
        # removal's error.
        cases = [("regular file", regular_file, None),
                 ("empty directory", os.mkdir, "Is a directory (os error 21)")]
        for name, make, error in cases:
            with self.subTest(name):
                path = os.path.join(self.dir, name.replace(" ", "-"))
                make(path)
                d = self.daemon("--grpc-uds", path, uds=False)
                if error:
                    code, _ = d.finish()
                    self.assertEqual(code, 1)
                    d.wait_for(re.escape(f"gRPC server error: Io error in gRPC server: {error}. "
                                         "Terminating..."))
                    self.assertTrue(os.path.isdir(path))
                    continue
                ch = self.ready(f"unix:{path}")
                S.health_grpc.HealthStub(ch).Check(S.health.HealthCheckRequest(service=""),
                                                   timeout=5)
                self.assertTrue(stat.S_ISSOCK(os.lstat(path).st_mode))
                d.signal(signal.SIGTERM)
                self.assertEqual(d.finish()[0], 0)
                self.assertFalse(os.path.exists(path))

    def test_a_tcp_address_in_use_is_a_transport_error(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            port = s.getsockname()[1]
            d = self.daemon("--grpc-tcp", f"127.0.0.1:{port}", uds=False)
            code, _ = d.finish()
        self.assertEqual(code, 1)
        d.wait_for(re.escape("gRPC server error: Transport error in gRPC server: "
                             "transport error. Terminating..."))


if __name__ == "__main__":
    unittest.main()
