"""Python stubs of the local API, health and reflection, generated at test time
from the repository's .proto files, and small helpers for gRPC calls."""
import importlib
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PROTO_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "proto"))
PROTOS = ["qos", "actions", "configuration", "provisioning", "states", "telemetry", "update",
          "health", "reflection_v1alpha", "cloud_actions"]

_out = None


def load():
    """Generates the stubs once per process; returns a namespace of modules."""
    global _out
    if _out is None:
        _out = tempfile.mkdtemp(prefix="corvanta-stubs-")
        files = [os.path.join(PROTO_DIR, f"{p}.proto") for p in PROTOS]
        subprocess.run(["protoc", f"-I{PROTO_DIR}", "-I/usr/include", f"--python_out={_out}",
                        f"--grpc_python_out={_out}",
                        "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin", *files],
                       check=True)
        sys.path.insert(0, _out)

    class Stubs:
        pass

    s = Stubs()
    for p in PROTOS:
        setattr(s, p, importlib.import_module(f"{p}_pb2"))
        setattr(s, p + "_grpc", importlib.import_module(f"{p}_pb2_grpc"))
    return s


def target_of(uds_path=None, tcp=None):
    return f"unix:{uds_path}" if uds_path else tcp


def raw_unary(channel, path, payload=b"", timeout=10, **kw):
    """A unary call with the request given as bytes; returns (code, details, response bytes)."""
    import grpc
    call = channel.unary_unary(path, request_serializer=None, response_deserializer=None)
    try:
        return grpc.StatusCode.OK, "", call(payload, timeout=timeout, **kw)
    except grpc.RpcError as e:
        return e.code(), e.details() or "", None


def h2_call(uds_path, path, body=None, headers=(), timeout=10):
    """One HTTP/2 request on the daemon's Unix socket, framed by hand: `body`
    None sends the headers alone (no message). `headers` are sent as given,
    unchecked, in place of the default ones they name. Returns the response
    and trailer headers merged into one dict, names and values as text."""
    import socket

    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.connect(uds_path)
    conn, stream = _open_request(path, headers, end_stream=body is None)
    if body is not None:
        conn.send_data(stream, body, end_stream=True)
    sock.sendall(conn.data_to_send())
    got = {"body": b""}
    done = False
    while not done:
        chunk = sock.recv(65536)
        if not chunk:
            break
        done = _fold(conn, conn.receive_data(chunk), got)
        sock.sendall(conn.data_to_send())
    sock.close()
    return got


def _open_request(path, headers=(), end_stream=False):
    """A client connection with the headers of one request queued: `headers`
    are sent as given, unchecked, in place of the default ones they name."""
    import h2.config
    import h2.connection
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(
        client_side=True, validate_outbound_headers=False))
    conn.initiate_connection()
    stream = conn.get_next_available_stream_id()
    given = {k for k, _ in headers}
    defaults = [(":method", "POST"), (":scheme", "http"), (":path", path),
                (":authority", "localhost"), ("content-type", "application/grpc"),
                ("te", "trailers")]
    conn.send_headers(stream, [h for h in defaults if h[0] not in given] + list(headers),
                      end_stream=end_stream)
    return conn, stream


def _fold(conn, events, got):
    """Folds the events into `got` (headers and trailers by name, the body);
    true once the stream ended or was reset."""
    import h2.events
    done = False
    for ev in events:
        if isinstance(ev, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
            for k, v in ev.headers:
                got[k.decode() if isinstance(k, bytes) else k] = (
                    v.decode() if isinstance(v, bytes) else v)
        elif isinstance(ev, h2.events.DataReceived):
            got["body"] += ev.data
            conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        if isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
            done = True
    return done


def h2_unread_stream(connect, path, message, backlog=1 << 16, timeout=10):
    """A client that never reads its answers: it grants the server the
    largest windows HTTP/2 allows, sends `message` on one stream of `path` as
    often as the stream's first window takes, and reads nothing after the
    server's settings. `connect` opens the socket. Returns the socket once
    at least `backlog` bytes of answers wait in it unread."""
    import fcntl
    import select
    import struct
    import termios
    import time
    import h2.events
    import h2.settings

    sock = connect()
    sock.settimeout(timeout)
    conn, stream = _open_request(path)
    largest = 2**31 - 1
    conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: largest})
    conn.increment_flow_control_window(largest - conn.inbound_flow_control_window)
    sock.sendall(conn.data_to_send())
    settled = False
    while not settled:
        events = conn.receive_data(sock.recv(65536))
        settled = any(isinstance(ev, h2.events.RemoteSettingsChanged) for ev in events)
        sock.sendall(conn.data_to_send())
    framed = frame(message)
    while conn.local_flow_control_window(stream) >= len(framed):
        size = min(conn.local_flow_control_window(stream), conn.max_outbound_frame_size)
        conn.send_data(stream, framed * (size // len(framed)))
    # Woken by each arrival (edge-triggered), never by what already waits.
    poller = select.epoll()
    poller.register(sock, select.EPOLLIN | select.EPOLLET)
    sock.sendall(conn.data_to_send())
    deadline = time.monotonic() + timeout

    def unread():
        return struct.unpack("i", fcntl.ioctl(sock, termios.FIONREAD, bytes(4)))[0]

    while unread() < backlog:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"only {unread()} bytes of answers within {timeout}s")
        poller.poll(left)
    poller.close()
    return sock


def frame(message):
    """One uncompressed gRPC message frame."""
    return b"\x00" + len(message).to_bytes(4, "big") + message


def h2_oversized_call(connect, path, declared, timeout=60):
    """One request whose only message declares `declared` bytes, its body
    sent as fast as flow control lets until the server answers (or all of it
    is sent). `connect` opens the socket. Returns (headers and trailers merged
    as in h2_call, the bytes of the message sent)."""
    import select
    import h2.events

    sock = connect()
    sock.settimeout(timeout)
    conn, stream = _open_request(path)
    # As gRPC's clients do, the body waits for the server's settings.
    sock.sendall(conn.data_to_send())
    got, sent, done, settled = {"body": b""}, 0, False, False
    while not (settled or done):
        events = conn.receive_data(sock.recv(65536))
        settled = any(isinstance(ev, h2.events.RemoteSettingsChanged) for ev in events)
        done = _fold(conn, events, got)
        sock.sendall(conn.data_to_send())
    message = b"\x00" + declared.to_bytes(4, "big")
    total = len(message) + declared
    zeros = bytes(16384)
    while not done:
        batch = 0
        while sent < total and batch < (1 << 20):
            n = min(conn.local_flow_control_window(stream), conn.max_outbound_frame_size,
                    len(zeros), total - sent)
            if n <= 0:
                break
            head = message[sent:sent + n]
            data = head + zeros[:n - len(head)]
            conn.send_data(stream, data, end_stream=sent + n == total)
            sent += n
            batch += n
        sock.sendall(conn.data_to_send())
        more = sent < total and conn.local_flow_control_window(stream) > 0
        readable, _, _ = select.select([sock], [], [], 0 if more else timeout)
        if not readable:
            if more:
                continue
            raise TimeoutError("no answer from the server")
        data = sock.recv(65536)
        if not data:
            break
        done = _fold(conn, conn.receive_data(data), got)
        sock.sendall(conn.data_to_send())
    sock.close()
    return got, sent - 5
