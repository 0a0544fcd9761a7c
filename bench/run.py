#!/usr/bin/python3
"""`make bench`: the daemon measured beside the best the same libraries do on
the same machine, every pair in one run against one mosquitto broker on
loopback with TLS, printed as one table. Always exits 0 once the table is
printed: the targets are read by people, not by CI.

    bench/run.py [--build build-bench] [--quick] [--inspect DIR]

--inspect DIR keeps the connected daemon for a look from outside: it prints
its pid, copies its smaps into DIR when connected, at the peak of the load
and after it, and waits (at most 5 minutes each) for DIR/load before the
load starts and for DIR/stop before it stops the daemon, so that a profiler
can attach or a look can be taken in between.

As root it re-runs itself in a network namespace of its own, so that its
broker and daemon meet nobody else's. Every process it starts is ended
before it exits, whichever way it ends (an error, Ctrl-C, SIGTERM).
"""
import argparse
import json
import math
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "mqtt"))
from broker import Broker  # noqa: E402
from test_mqtt import PREFIX, provision  # noqa: E402

NETNS_MARK = "CORVANTA_BENCH_NETNS"
EDGE = "com.corvanta.edge.v1"
MB = 1024 * 1024
IDLE_SECONDS = 10
# Every thread of the idle connected daemon, gRPC's included, over IDLE_SECONDS.
IDLE_SWITCHES_TARGET = 30
KEEP_ALIVE_SEC = 60  # the default configuration's


def build_type(build):
    """The CMAKE_BUILD_TYPE of a build directory ("" when unset or unknown)."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


def in_own_netns():
    if os.geteuid() != 0 or os.environ.get(NETNS_MARK) or not shutil.which("unshare"):
        return
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        return
    env = dict(os.environ, **{NETNS_MARK: "1"})
    os.execvpe("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                           sys.executable, *sys.argv], env)


class LeanBroker(Broker):
    """The test broker without the per-packet debug log, which would make the
    broker the bottleneck of both sides; subscriptions are still logged."""

    def _write_config(self):
        super()._write_config()
        types = "\n".join(f"log_type {t}" for t in
                          ["error", "warning", "notice", "information", "subscribe"])
        with open(self.conf) as f:
            text = f.read()
        with open(self.conf, "w") as f:
            f.write(text.replace("log_type all", types))


def local_api_stubs():
    """grpc and the local API's stubs, checked before anything is started."""
    try:
        import grpc
        import grpc_stubs
        return grpc, grpc_stubs.load()
    except (ImportError, OSError, subprocess.CalledProcessError) as e:
        sys.exit(f"bench/run.py needs grpc for Python and protoc with its gRPC plugin: {e}")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))


MAPPING = re.compile(r"^[0-9a-f]+-[0-9a-f]+ (\S{4}) \S+ \S+ (\d+)")
MEMORY_KEYS = ("rss", "anonymous", "file", "code")


def memory(pid):
    """The RSS in kB and its parts: private (anonymous, copied-on-write pages
    of files included), file-backed (pages of the program's and libraries'
    files, which the kernel can drop and read again), and of that the code."""
    rss = anonymous = code = 0
    executable = False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = MAPPING.match(line)
            if m:
                executable = m.group(1)[2] == "x" and m.group(2) != "0"
            elif line.startswith("Rss:"):
                kb = int(line.split()[1])
                rss += kb
                code += kb if executable else 0
            elif line.startswith("Anonymous:"):
                anonymous += int(line.split()[1])
    return {"rss": rss, "anonymous": anonymous, "file": rss - anonymous, "code": code}


def context_switches(pid):
    """{thread name: voluntary + involuntary switches} of every thread of `pid`."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                text = f.read()
        except OSError:
            continue
        name = re.search(r"^Name:\s+(.*)$", text, re.M).group(1)
        n = sum(int(v) for v in re.findall(r"^(?:non)?voluntary_ctxt_switches:\s+(\d+)", text,
                                           re.M))
        out[f"{name}/{tid}"] = n
    return out


class Bench:
    """A context: the broker runs inside it, and every process started through
    `start` is ended when it is left."""

    def __init__(self, build, quick, grpc, stubs, inspect=None):
        self.bin = os.path.join(build, "src", "bin", "corvanta-edge")
        self.load = os.path.join(build, "bench", "corvanta-bench-load")
        self.empty = os.path.join(build, "bench", "corvanta-bench-empty")
        self.grpc_drop = os.path.join(build, "bench", "corvanta-bench-grpc-drop")
        self.grpc_mqtt = os.path.join(build, "bench", "corvanta-bench-grpc-mqtt")
        self.quick = quick
        self.inspect = inspect
        self.grpc = grpc
        self.S = stubs
        self.tmp = tempfile.TemporaryDirectory(prefix="corvanta-bench-")
        self.dir = self.tmp.name
        # The daemon always dials 8883 (hence the namespace of its own).
        self.broker = LeanBroker(os.path.join(self.dir, "broker"))
        self.runs = 0
        self.procs = []

    def __enter__(self):
        try:
            self.broker.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        # Each in a process group of its own, with whatever it started (the
        # load driver's daemons).
        for p in self.procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        self.procs.clear()
        self.broker.stop()
        self.tmp.cleanup()

    def start(self, argv, **kwargs):
        p = subprocess.Popen(argv, process_group=0, **kwargs)
        self.procs.append(p)
        return p

    def run(self, argv, timeout, **kwargs):
        """(exit status, standard output, standard error) of `argv`."""
        p = self.start(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       **kwargs)
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise RuntimeError(f"{' '.join(argv[:2])}: no end within {timeout} s") from None
        return p.returncode, out, err

    # --- the daemon -------------------------------------------------------

    def state_dir(self, provisioned):
        self.runs += 1
        state = os.path.join(self.dir, f"run-{self.runs}")
        os.makedirs(state)
        if provisioned:
            provision(state)
        return state

    def files(self, state):
        """The socket and the (empty) configuration of a daemon on `state`."""
        config = os.path.join(state, "config.toml")
        open(config, "w").close()
        return os.path.join(state, "edge.sock"), config

    def daemon_env(self):
        return dict(os.environ, NO_COLOR="1", SSL_CERT_FILE=self.broker.ca,
                    CORVANTA_EDGE_REBOOT_FACILITY="fake-fail")

    def spawn(self, state, *extra):
        sock, config = self.files(state)
        with open(os.path.join(state, "daemon.out"), "wb") as out:
            p = self.start([self.bin, "--grpc-uds", sock, "-c", config, "--state-dir", state,
                            *extra], stdout=out, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, env=self.daemon_env(), cwd=state)
        return p, sock

    def stop(self, p):
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def check(self, sock, service, timeout=1.0):
        with self.grpc.insecure_channel(f"unix:{sock}") as channel:
            stub = self.S.health_grpc.HealthStub(channel)
            return stub.Check(self.S.health.HealthCheckRequest(service=service),
                              timeout=timeout).status

    def wait_serving(self, p, sock, service, timeout=20.0):
        """Polls until `service` answers SERVING."""
        serving = self.S.health.HealthCheckResponse.SERVING
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if p.poll() is not None:
                raise RuntimeError(f"the daemon ended ({p.returncode})")
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(sock)
                if self.check(sock, service) == serving:
                    return
            except (OSError, self.grpc.RpcError):
                pass
            time.sleep(0.0005)
        with open(os.path.join(os.path.dirname(sock), "daemon.out"), errors="replace") as f:
            tail = "".join(f.readlines()[-15:])
        raise RuntimeError(f"{service} never answered SERVING; the daemon wrote:\n{tail}")

    # --- a look from outside (--inspect) ---------------------------------

    def snapshot(self, pid, name):
        if not self.inspect:
            return
        with open(f"/proc/{pid}/smaps") as f:
            text = f.read()
        with open(os.path.join(self.inspect, f"{name}.smaps"), "w") as f:
            f.write(text)

    def hold(self, pid, flag):
        """Waits for DIR/`flag`, at most 5 minutes."""
        if not self.inspect:
            return
        path = os.path.join(self.inspect, flag)
        print(f"daemon {pid}: waiting for {path}", file=sys.stderr, flush=True)
        deadline = time.monotonic() + 300
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.2)

    # --- rows -------------------------------------------------------------

    def startup(self):
        """Spawned and polled by the load driver, whose own start and gRPC
        set-up stay outside the time."""
        runs = 3 if self.quick else 7
        serving, version = [], []
        for _ in range(runs):
            state = self.state_dir(provisioned=False)
            sock, config = self.files(state)
            rc, out, err = self.run([self.load, "startup", "--daemon", self.bin, "--uds", sock,
                                     "--config", config, "--state", state, "--service",
                                     f"{EDGE}.Provisioning", "--log",
                                     os.path.join(state, "daemon.out")],
                                    timeout=120, env=self.daemon_env(), cwd=state)
            if rc != 0:
                raise RuntimeError(f"startup: {err.strip()}")
            row = json.loads(out)
            serving.append(row["serving_ms"])
            version.append(row["version_ms"])
        return statistics.median(serving), statistics.median(version)

    def empty_rss(self):
        p = self.start([self.empty], stdout=subprocess.PIPE)
        p.stdout.readline()
        kb = memory(p.pid)
        p.kill()
        p.wait()
        return kb

    def idle_unprovisioned_rss(self):
        state = self.state_dir(provisioned=False)
        p, sock = self.spawn(state)
        self.wait_serving(p, sock, f"{EDGE}.Provisioning")
        time.sleep(1)
        kb = memory(p.pid)
        self.stop(p)
        return kb

    def connected(self):
        state = self.state_dir(provisioned=True)
        p, sock = self.spawn(state, "--pfwd")
        self.wait_serving(p, sock, f"{EDGE}.Telemetry")
        self.broker.wait_for_log(re.escape(f" 2 {PREFIX}/pfwd/tx"), count=1)
        return p, sock

    def bare_server(self, binary, name, *args):
        """A bare Telemetry service on a socket of its own, once it listens."""
        sock = os.path.join(self.dir, f"{name}.sock")
        p = self.start([binary, sock, *map(str, args)], stdout=subprocess.PIPE,
                       stdin=subprocess.DEVNULL)
        if p.stdout.readline().strip() != b"ready":
            raise RuntimeError(f"{os.path.basename(binary)} ended ({p.wait()})")
        return p, sock

    def run_load(self, mode, *args):
        rc, out, err = self.run([self.load, mode, "--tls-port", str(self.broker.tls_port),
                                 "--plain-port", str(self.broker.plain_port), "--ca",
                                 self.broker.ca, *map(str, args)], timeout=600)
        if rc != 0:
            raise RuntimeError(f"{mode}: {err.strip()}")
        return json.loads(out)

    def all(self):
        rows = {}
        rows["startup"] = self.startup()
        rows["empty"] = self.empty_rss()
        rows["unprovisioned"] = self.idle_unprovisioned_rss()
        p, sock = self.connected()
        try:
            time.sleep(1)
            rows["connected"] = memory(p.pid)
            self.snapshot(p.pid, "connected")
            before = context_switches(p.pid)
            time.sleep(IDLE_SECONDS)
            after = context_switches(p.pid)
            rows["wakeups"] = {t: after[t] - before.get(t, 0) for t in after
                               if after[t] != before.get(t, 0)}

            # Each part at its own peak; the whole is read (cheaply) every
            # 10 ms and the parts whenever it is higher than before.
            peak = dict.fromkeys(MEMORY_KEYS, 0)
            done = threading.Event()

            def sample():
                highest = 0
                while not done.wait(0.01):
                    rss = rss_kb(p.pid)
                    if rss > highest:
                        highest = rss
                        for k, v in memory(p.pid).items():
                            peak[k] = max(peak[k], v)
                        self.snapshot(p.pid, "load")

            self.hold(p.pid, "load")
            topic = f"{PREFIX}/events"
            # Ended here or, should the second fail to start, by close().
            servers = [self.bare_server(self.grpc_drop, "bare-grpc")]
            servers.append(self.bare_server(self.grpc_mqtt, "grpc-mqtt", self.broker.tls_port,
                                            self.broker.ca, topic))
            (_, bare_sock), (_, mqtt_sock) = servers
            sampler = threading.Thread(target=sample)
            sampler.start()
            count = 5000 if self.quick else 20000
            try:
                rows["telemetry"] = self.run_load(
                    "telemetry", "--uds", sock, "--bare-grpc-uds", bare_sock, "--grpc-mqtt-uds",
                    mqtt_sock, "--topic", topic, "--count", count, "--size", 256, "--rounds",
                    2 if self.quick else 3)
            finally:
                done.set()
                sampler.join()
                for server, _ in servers:
                    self.stop(server)
            rows["load"] = peak
            self.snapshot(p.pid, "after-load")
            rows["latency"] = self.run_load("latency", "--uds", sock, "--topic",
                                            f"{PREFIX}/events",
                                            "--count", 500 if self.quick else 2000)
            rows["tunnel"] = self.run_load("tunnel", "--prefix", PREFIX,
                                           "--bytes", (1 if self.quick else 4) * MB)
            self.hold(p.pid, "stop")
        finally:
            self.stop(p)
        return rows


def table(rows):
    def verdict(ok):
        return "holds" if ok else "MISSED"

    out = []
    t = rows["telemetry"]
    bare, daemon = statistics.median(t["bare"]), statistics.median(t["daemon"])
    out.append(("streamed telemetry, msg/s (256 B, QoS 2)", f"{daemon:,.0f}",
                f"{bare:,.0f} bare publisher", f"{daemon / bare:.2f}", ">= 0.9",
                verdict(daemon / bare >= 0.9)))
    grpc_only = statistics.median(t["bare_grpc"])
    out.append(("bare gRPC server, msg/s (decode and drop)", f"{grpc_only:,.0f}",
                f"{bare:,.0f} bare publisher", f"{grpc_only / bare:.2f}", "-", ""))
    grpc_mqtt = statistics.median(t["grpc_mqtt"])
    out.append(("bare gRPC server to a bare publisher, msg/s", f"{grpc_mqtt:,.0f}",
                f"{bare:,.0f} bare publisher", f"{grpc_mqtt / bare:.2f}", "-", ""))
    lat = rows["latency"]
    added = lat["daemon_median_ms"] - lat["bare_median_ms"]
    out.append(("PublishOne latency, ms (median / p99)",
                f"{lat['daemon_median_ms']:.3f} / {lat['daemon_p99_ms']:.3f}",
                f"{lat['bare_median_ms']:.3f} / {lat['bare_p99_ms']:.3f} to PUBCOMP",
                f"{added:+.3f} ms", "<= +0.05 ms", verdict(added <= 0.05)))
    tun = rows["tunnel"]
    plain, through = statistics.median(tun["plain"]), statistics.median(tun["daemon"])
    out.append(("tunnel, MB/s echoed (TCP session)", f"{through / MB:.2f}",
                f"{plain / MB:.2f} two MQTT clients", f"{through / plain:.2f}", ">= 0.5",
                verdict(through / plain >= 0.5)))
    serving, version = rows["startup"]
    out.append(("start-up, ms exec to SERVING", f"{serving:.1f}", f"{version:.1f} --version",
                f"{serving / version:.1f}x", "<= 50 ms", verdict(serving <= 50)))
    empty = rows["empty"]["rss"]
    states = ("unprovisioned", "connected", "load")
    ratios = [rows[k]["rss"] / empty for k in states]
    out.append(("RSS, MB idle unprov. / connected / load",
                " / ".join(f"{rows[k]['rss'] / 1024:.1f}" for k in states),
                f"{empty / 1024:.1f} empty program",
                " / ".join(f"{r:.2f}" for r in ratios), "<= 1.5x",
                verdict(max(ratios) <= 1.5)))

    def parts(key):
        base = rows["empty"][key]
        return (" / ".join(f"{rows[k][key] / 1024:.1f}" for k in states),
                f"{base / 1024:.1f} empty program",
                " / ".join(f"{(rows[k][key] - base) / 1024:+.1f}" for k in states))

    added = [(rows[k]["anonymous"] - rows["empty"]["anonymous"]) / 1024 for k in states]
    out.append(("  private (anonymous), MB", *parts("anonymous"), "conn. <= +2 / load <= +4",
                verdict(added[1] <= 2 and added[2] <= 4)))
    out.append(("  file-backed, MB", *parts("file"), "-", ""))
    out.append(("    of it code, MB", *parts("code"), "-", ""))
    wake = rows["wakeups"]
    total = sum(wake.values())
    # One turn of the link's timer (a quarter of the keep-alive, 1-15 s) and
    # at most one ping with its answer fit in the window.
    pings = math.ceil(IDLE_SECONDS / KEEP_ALIVE_SEC)
    allowance = 2 * (math.ceil(IDLE_SECONDS / 15) + 2 * pings)
    own = sum(n for t, n in wake.items() if t.startswith("corvanta-edge/"))
    out.append((f"idle context switches over {IDLE_SECONDS} s", f"{total} ({own} own threads)",
                f"{allowance} keep-alive allowance", "-", f"<= {IDLE_SWITCHES_TARGET}",
                verdict(total <= IDLE_SWITCHES_TARGET)))

    head = ("row", "daemon", "baseline", "ratio", "target", "")
    widths = [max(len(str(r[i])) for r in [head, *out]) for i in range(len(head))]
    lines = [" | ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()
             for r in [head, *out]]
    lines.insert(1, "-+-".join("-" * w for w in widths))
    lines.append(f"a health Check on the same socket, median: {lat['health_median_ms']:.3f} ms")
    if wake:
        by_name = {}
        for t, n in wake.items():
            name = t.split("/")[0]
            threads, count = by_name.get(name, (0, 0))
            by_name[name] = (threads + 1, count + n)
        lines.append("idle switches by thread name: " +
                     ", ".join(f"{name} {n} ({k} threads)" if k > 1 else f"{name} {n}"
                               for name, (k, n) in sorted(by_name.items())))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--quick", action="store_true", help="fewer messages and rounds")
    ap.add_argument("--json", action="store_true", help="the raw measurements as well")
    ap.add_argument("--inspect", metavar="DIR",
                    help="keep the connected daemon for a look from outside (see above)")
    args = ap.parse_args()
    # An unoptimised daemon would make every ratio mean nothing.
    if build_type(args.build) == "Debug":
        sys.exit(f"{args.build} is a Debug build: benchmark an optimised one (make bench)")
    in_own_netns()
    grpc, stubs = local_api_stubs()
    # SIGTERM and SIGHUP end the run the way Ctrl-C does, through the
    # clean-up of what it started.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda n, _: sys.exit(128 + n))
    inspect = os.path.abspath(args.inspect) if args.inspect else None
    if inspect:
        os.makedirs(inspect, exist_ok=True)
    with Bench(os.path.abspath(args.build), args.quick, grpc, stubs, inspect) as bench:
        rows = bench.all()
    if args.json:
        print(json.dumps(rows, indent=1))
    print(table(rows))


if __name__ == "__main__":
    main()
