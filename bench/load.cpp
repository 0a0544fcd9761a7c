// Load drivers of `make bench`, each side by side with its baseline in one
// process so that machine noise cancels in the ratio:
//   telemetry  a Publish stream of the daemon vs a bare QoS 2 publisher (and
//              vs a bare gRPC server that drops each message, and one that
//              hands each to a bare publisher, if given)
//   latency    PublishOne call-to-answer vs the bare publish-to-PUBCOMP
//   tunnel     a port-forwarding TCP session vs two plain MQTT clients
//   startup    exec to SERVING on the local API vs exec to exit of --version
// Each prints one JSON object on standard output for bench/run.py.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/mqtt_peer.h"
#include "health.grpc.pb.h"
#include "telemetry.grpc.pb.h"

namespace corvanta::bench {
namespace {

namespace edge = com::corvanta::edge::v1;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Read from the steady clock, so a change of the system time during a run cannot distort a rate or
// a latency.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The options after the mode name, as pairs of name and value. Names are stored with their dashes
// and the lookups add "--" themselves, so callers pass "uds", not "--uds".
class Args {
 public:
  Args(int argc, char** argv) {
    // Starts behind the program and the mode. A last name without a value is not stored, and a
    // repeated name keeps its last value.
    for (int i = 2; i + 1 < argc; i += 2) values_[argv[i]] = argv[i + 1];
  }
  std::string text(const std::string& name) const {
    auto it = values_.find("--" + name);
    if (it == values_.end()) throw std::runtime_error("missing --" + name);
    return it->second;
  }
  std::string text(const std::string& name, const std::string& fallback) const {
    return values_.contains("--" + name) ? text(name) : fallback;
  }
  // std::stoi throws on text that does not start with a number or does not fit an int, which ends
  // the run through main's handler. It stops at the first other character, so "256k" reads as 256.
  int number(const std::string& name, int fallback) const {
    return values_.contains("--" + name) ? std::stoi(text(name)) : fallback;
  }

 private:
  std::map<std::string, std::string> values_;
};

// The end that connects with a CA, so --ca must be given. Peers connected at the same time need
// different ids: an MQTT broker drops the older of two connections that share one.
PeerConfig device_side(const Args& args, std::string id) {
  return {.id = std::move(id), .port = args.number("tls-port", 8883), .ca = args.text("ca")};
}

PeerConfig cloud_side(const Args& args, std::string id) {
  return {.id = std::move(id), .host = "127.0.0.1", .port = args.number("plain-port", 0), .ca = {}};
}

// A gRPC channel connects only when it is first used. Waiting here, for up to 10 seconds, keeps
// the connection set-up out of the times that callers start to measure afterwards.
std::shared_ptr<grpc::Channel> local_api(const std::string& uds) {
  auto channel = grpc::CreateChannel("unix:" + uds, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + seconds(10)))
    throw std::runtime_error("the local API does not answer");
  return channel;
}

// Asks for exactly-once delivery, which is QoS 2 in MQTT, so that the daemon's side pays for the
// same handshake as the bare publisher.
edge::TelemetryRequest telemetry_request(std::size_t size) {
  edge::TelemetryRequest request;
  request.set_payload(std::string(size, 'x'));
  request.set_qos(edge::QOS_EXACTLY_ONCE);
  return request;
}

// Messages per second of a bare publisher keeping `window` QoS 2 messages in
// flight, the same limit the daemon's link keeps.
double bare_rate(const Args& args, const std::string& topic, int count, int window) {
  const std::string payload(args.number("size", 256), 'x');
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  // Counts the messages claimed, not those completed; atomic because both the loop below and the
  // callback claim from it without holding `mu`.
  std::atomic<int> sent = 0;
  // Last, so that its thread ends before what its callbacks touch.
  MqttPeer peer(device_side(args, "bench-bare-publisher"));
  // Each completion claims the next message, which keeps the window full until the count runs out.
  // With count 5 and window 2 the loop sends two messages, the first three completions send the
  // others, and the last two claim 6 and 7 and send nothing.
  peer.on_published = [&](int) {
    if (++sent <= count) peer.publish(topic, payload);
    std::lock_guard lock(mu);
    if (++done == count) cv.notify_all();
  };
  const auto start = Clock::now();
  // Completions can arrive while this loop still runs and claim messages too, so the shared
  // counter decides whether to send, not the loop's own index.
  for (int i = 0; i < std::min(window, count); ++i)
    if (++sent <= count) peer.publish(topic, payload);
  std::unique_lock lock(mu);
  wait_until(
      lock, cv, [&] { return done >= count; }, seconds(300), "bare publisher");
  return count / seconds_since(start);
}

// The answer comes once the last message is queued for the link, so up to
// its window and its request channel (30 messages) may still be on the way:
// well under 1 % of a run.
double stream_rate(const Args& args, const std::string& uds, int count) {
  auto stub = edge::Telemetry::NewStub(local_api(uds));
  const auto request = telemetry_request(args.number("size", 256));
  grpc::ClientContext context;
  google::protobuf::Empty answer;
  const auto start = Clock::now();
  auto writer = stub->Publish(&context, &answer);
  // Write() blocks while the stream's flow control holds it back, so a slow server slows this
  // loop. It returns false once the stream has ended; Finish() then delivers the status.
  for (int i = 0; i < count && writer->Write(request); ++i) {
  }
  writer->WritesDone();
  const grpc::Status status = writer->Finish();
  if (!status.ok()) throw std::runtime_error("Publish: " + status.error_message());
  return count / seconds_since(start);
}

// Takes a copy, so sorting leaves the caller's order alone. For an even count it returns the upper
// of the two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The nearest-rank percentile, always a value that was measured. With 200 samples it is the 198th
// smallest; with 50, 49.5 rounds up to 50 and the result is the largest.
double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const auto at = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(v.size())));
  return v[std::max<std::size_t>(at, 1) - 1];
}

// The format applies to each element. An empty vector gives "[]", which is what telemetry() prints
// for a server that was not given.
std::string json_list(const std::vector<double>& v) {
  return fmt::format("[{:.6g}]", fmt::join(v, ", "));
}

// Rounds alternate between the two sides.
int telemetry(const Args& args) {
  const int count = args.number("count", 20000);
  const int rounds = args.number("rounds", 3);
  const std::string topic = args.text("topic");
  const std::string bare_grpc_uds = args.text("bare-grpc-uds", "");
  const std::string grpc_mqtt_uds = args.text("grpc-mqtt-uds", "");
  std::vector<double> bare, daemon, bare_grpc, grpc_mqtt;
  for (int r = 0; r < rounds; ++r) {
    // Each round adds one rate per side, so the printed lists line up by round. Every bare run
    // builds a new publisher and every stream run a new channel.
    bare.push_back(bare_rate(args, topic, count, args.number("window", 20)));
    daemon.push_back(stream_rate(args, args.text("uds"), count));
    if (!bare_grpc_uds.empty()) bare_grpc.push_back(stream_rate(args, bare_grpc_uds, count));
    if (!grpc_mqtt_uds.empty()) grpc_mqtt.push_back(stream_rate(args, grpc_mqtt_uds, count));
  }
  fmt::print(R"({{"bare": {}, "daemon": {}, "bare_grpc": {}, "grpc_mqtt": {}}})"
             "\n",
             json_list(bare), json_list(daemon), json_list(bare_grpc), json_list(grpc_mqtt));
  return 0;
}

std::vector<double> bare_latencies(const Args& args, const std::string& topic, int count) {
  const std::string payload(args.number("size", 256), 'x');
  std::mutex mu;
  std::condition_variable cv;
  int completed = 0;
  // Declared after the mutex, the condition and the counter its callback uses, so it is destroyed
  // before them, also when the wait below throws.
  MqttPeer peer(device_side(args, "bench-bare-latency"));
  peer.on_published = [&](int) {
    std::lock_guard lock(mu);
    ++completed;
    cv.notify_all();
  };
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    peer.publish(topic, payload);
    std::unique_lock lock(mu);
    // One message is in flight at a time: message 0 waits until `completed` is 1, message 1 until
    // it is 2. The time therefore covers the whole handshake and the wake-up of this thread.
    wait_until(
        lock, cv, [&] { return completed > i; }, seconds(10), "PUBCOMP");
    out.push_back(seconds_since(start) * 1e3);
  }
  return out;
}

// A call is answered once its message is queued for the link, before the
// broker's PUBREC.
std::vector<double> call_latencies(const Args& args, int count) {
  auto stub = edge::Telemetry::NewStub(local_api(args.text("uds")));
  const auto request = telemetry_request(args.number("size", 256));
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    // A ClientContext serves a single call, so each pass makes its own, before the clock starts.
    grpc::ClientContext context;
    google::protobuf::Empty answer;
    const auto start = Clock::now();
    const grpc::Status status = stub->PublishOne(&context, request, &answer);
    // Taken before the status is looked at, so the check costs no measured time. A failed call
    // throws, and its sample is dropped with the whole list.
    out.push_back(seconds_since(start) * 1e3);
    if (!status.ok()) throw std::runtime_error("PublishOne: " + status.error_message());
  }
  return out;
}

// The local API alone, without the link: where a PublishOne's time goes.
std::vector<double> health_latencies(const Args& args, int count) {
  auto stub = grpc::health::v1::Health::NewStub(local_api(args.text("uds")));
  grpc::health::v1::HealthCheckRequest request;
  // A health service answers NOT_FOUND for a name it does not know, which would end the run below.
  // Whether the answer says SERVING is not looked at here.
  request.set_service("com.corvanta.edge.v1.Telemetry");
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    grpc::ClientContext context;
    grpc::health::v1::HealthCheckResponse answer;
    const auto start = Clock::now();
    const grpc::Status status = stub->Check(&context, request, &answer);
    out.push_back(seconds_since(start) * 1e3);
    if (!status.ok()) throw std::runtime_error("Check: " + status.error_message());
  }
  return out;
}

int latency(const Args& args) {
  const int count = args.number("count", 2000);
  const int rounds = args.number("rounds", 2);
  std::vector<double> bare, daemon, health;
  for (int r = 0; r < rounds; ++r) {
    // `count` is the total over all rounds. With the defaults, each round takes 1000 samples of
    // both publish paths and 250 health checks; the integer divisions drop a remainder. The
    // samples of all rounds are pooled before the median and the percentile are taken.
    auto b = bare_latencies(args, args.text("topic"), count / rounds);
    bare.insert(bare.end(), b.begin(), b.end());
    auto d = call_latencies(args, count / rounds);
    daemon.insert(daemon.end(), d.begin(), d.end());
    auto h = health_latencies(args, count / rounds / 4);
    health.insert(health.end(), h.begin(), h.end());
  }
  fmt::print(R"({{"bare_median_ms": {:.4f}, "bare_p99_ms": {:.4f}, )"
             R"("daemon_median_ms": {:.4f}, "daemon_p99_ms": {:.4f}, "health_median_ms": {:.4f}}})"
             "\n",
             median(bare), p99(bare), median(daemon), p99(daemon), median(health));
  return 0;
}

// --- start-up -------------------------------------------------------------

// Spawns `argv` with this process's environment and directory, its output
// into `log` (or nowhere).
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string out = log.empty() ? "/dev/null" : log;
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order they were added, so this one must follow the opening of standard
  // output: only then does standard error go to the same file.
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which outlive the call. posix_spawn wants
  // non-const pointers but does not write through them.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno. It does not search PATH, so
  // argv[0] has to be a usable path.
  const int rc = posix_spawn(&pid, args[0], &files, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) throw std::runtime_error(fmt::format("cannot start {}", argv[0]));
  return pid;
}

// Tells whether something listens on the socket, by a plain connect that is closed at once. It
// says nothing about the gRPC service behind it.
bool accepts(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // One byte less than the field holds, so the terminating NUL of the zeroed address stays in
  // place.
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The client's own cost stays out of the time: gRPC is initialised before
// the clock starts, and a refused connect is retried at once.
int startup(const Args& args) {
  const std::string uds = args.text("uds");
  const std::string daemon = args.text("daemon");
  const std::string service = args.text("service");
  // Nothing needs to listen on this name, since the channel is never used. Held until the function
  // returns, it keeps gRPC from shutting down and starting again between the short-lived stubs of
  // the loop.
  const auto keep_grpc_up =
      grpc::CreateChannel("unix:" + uds + ".none", grpc::InsecureChannelCredentials());
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(service);

  const auto start = Clock::now();
  const pid_t pid = spawn(
      {daemon, "--grpc-uds", uds, "-c", args.text("config"), "--state-dir", args.text("state")},
      args.text("log"));
  // Stays negative if SERVING is never seen before the deadline.
  double serving = -1;
  for (const auto deadline = start + seconds(20); Clock::now() < deadline;) {
    // WNOHANG gives 0 while the daemon runs and its pid once it has ended, so an early exit is
    // reported at once instead of after 20 seconds.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) throw std::runtime_error("the daemon ended");
    // Tried before gRPC because a channel whose connect was refused backs off before it tries
    // again, and that pause would count as start-up time.
    if (!accepts(uds)) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    auto stub = grpc::health::v1::Health::NewStub(
        grpc::CreateChannel("unix:" + uds, grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    // Bounds a single check, so a daemon that accepts but does not answer cannot hold the loop far
    // beyond its own deadline.
    context.set_deadline(std::chrono::system_clock::now() + seconds(1));
    grpc::health::v1::HealthCheckResponse answer;
    if (stub->Check(&context, request, &answer).ok() &&
        answer.status() == grpc::health::v1::HealthCheckResponse::SERVING) {
      serving = seconds_since(start) * 1e3;
      break;
    }
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // Thrown only after the daemon has been signalled and waited for, so this failure leaves no
  // process behind.
  if (serving < 0) throw std::runtime_error(service + " never answered SERVING");

  const auto version_start = Clock::now();
  const pid_t version = spawn({daemon, "--version"}, "");
  int status = 0;
  ::waitpid(version, &status, 0);
  const double version_ms = seconds_since(version_start) * 1e3;
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("--version failed");
  fmt::print(R"({{"serving_ms": {:.3f}, "version_ms": {:.3f}}})"
             "\n",
             serving, version_ms);
  return 0;
}

// --- tunnel ---------------------------------------------------------------

// The local end of the forwarded port: echoes every byte.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left at zero, so the kernel picks a free one; getsockname() below reads it back
    // for port().
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("echo server");
    port_ = ntohs(a.sin_port);
    // The threads are detached and take the descriptors by value, so they do not touch this object
    // and may outlive it.
    std::thread([fd = fd_] {
      for (;;) {
        const int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0) return;
        std::thread([conn] {
          char buf[65536];
          // write() may take fewer bytes than asked, so the inner loop goes on from `at` until the
          // whole piece is echoed.
          for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;)
            for (ssize_t at = 0, w; at < n; at += w)
              if ((w = ::write(conn, buf + at, std::size_t(n - at))) <= 0) return;
          ::close(conn);
        }).detach();
      }
    }).detach();
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// Writes seven bits per byte, lowest first, with the top bit set on each byte but the last: 300
// becomes 0xAC 0x02, and 0 a single zero byte.
std::string varint(std::uint64_t n) {
  std::string out;
  for (; n >= 0x80; n >>= 7) out.push_back(static_cast<char>(n | 0x80));
  out.push_back(static_cast<char>(n));
  return out;
}

// Removes the bytes it reads from the front of `in`, so calls in a row walk through a message.
// 0xAC 0x02 gives 44 + (2 << 7) = 300. Input that ends early gives the bits read so far.
std::uint64_t read_varint(std::string_view& in) {
  std::uint64_t v = 0;
  for (int shift = 0; !in.empty(); shift += 7) {
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= std::uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}

// Length of field 1 (the data of a tx frame).
std::size_t data_length(std::string_view payload) {
  std::size_t total = 0;
  while (!payload.empty()) {
    // The low three bits of a key are the wire type, the rest is the field number: 0x0a is type 2,
    // field 1. A varint field is skipped by reading it; every other type is taken to carry a
    // length, so the frames may hold only these two kinds.
    const auto key = read_varint(payload);
    if ((key & 7) == 0) {
      read_varint(payload);
      continue;
    }
    const auto n = std::min<std::size_t>(read_varint(payload), payload.size());
    if (key >> 3 == 1) total += n;
    payload.remove_prefix(n);
  }
  return total;
}

// Returns the last value stored under `wanted`, or an empty string when there is none or the list
// is null.
std::string user_property(const mosquitto_property* props, const char* wanted) {
  std::string out;
  for (const mosquitto_property* p = props; p; p = mosquitto_property_next(p)) {
    char* name = nullptr;
    char* value = nullptr;
    if (mosquitto_property_identifier(p) == MQTT_PROP_USER_PROPERTY &&
        mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, false)) {
      // libmosquitto allocates both strings for the caller, so the value is copied out before they
      // are freed.
      if (std::string_view(name) == wanted) out = value;
      free(name);
      free(value);
    }
  }
  return out;
}

// Sends `total` bytes in `chunk`s through `send` with at most `window` bytes
// not yet back; returns bytes per second once all came back.
struct Echoed {
  std::mutex mu;
  std::condition_variable cv;
  // Bytes that have come back so far, guarded by `mu`. The peers' callbacks add to it while pump()
  // waits on it.
  std::size_t back = 0;
  void add(std::size_t n) {
    std::lock_guard lock(mu);
    back += n;
    cv.notify_all();
  }
};

double pump(Echoed& echoed, std::size_t total, std::size_t chunk, std::size_t window,
            const std::function<void(std::string_view)>& send) {
  const std::string data(chunk, 'd');
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < total;) {
    {
      // The lock ends with this block, before send(), so that echoes can be counted while a chunk
      // goes out.
      std::unique_lock lock(echoed.mu);
      // Room for a full chunk is needed even when the last piece is shorter. With 16 KiB chunks
      // and a 256 KiB window, the 17th chunk waits until one has come back; `window` must
      // therefore be at least `chunk`.
      wait_until(
          lock, echoed.cv, [&] { return sent - echoed.back + chunk <= window; }, seconds(60),
          "tunnel window");
    }
    const auto n = std::min(chunk, total - sent);
    send(std::string_view(data).substr(0, n));
    sent += n;
  }
  std::unique_lock lock(echoed.mu);
  // Sending ends before the last echoes arrive, so the clock runs on until every byte is back.
  wait_until(
      lock, echoed.cv, [&] { return echoed.back >= total; }, seconds(60), "tunnel end");
  return static_cast<double>(total) / seconds_since(start);
}

// Owns a libmosquitto property list and frees it at the end of its life. A copy would free the
// same list twice, so it is built in place and only `list` is handed on.
struct Properties {
  mosquitto_property* list = nullptr;
  Properties(const std::string& usid, const char* op) {
    mosquitto_property_add_string_pair(&list, MQTT_PROP_USER_PROPERTY, "usid", usid.c_str());
    mosquitto_property_add_string_pair(&list, MQTT_PROP_USER_PROPERTY, "v", "1");
    mosquitto_property_add_string_pair(&list, MQTT_PROP_USER_PROPERTY, "op", op);
  }
  ~Properties() { mosquitto_property_free_all(&list); }
};

// Each session has an id of its own, as the cloud gives.
double daemon_tunnel(const Args& args, int session, std::size_t total, std::size_t chunk,
                     std::size_t window) {
  EchoServer echo;
  const std::string prefix = args.text("prefix");
  // The round number fills the last twelve hex digits, so round 1 ends in 000000000001.
  const std::string usid = fmt::format("5b0f7c1e-8d2a-4c3b-9e6f-{:012x}", session);
  Echoed echoed;
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false;
  MqttPeer cloud(cloud_side(args, "bench-pfwd-cloud"));
  cloud.on_message = [&](const Received& m) {
    const auto op = user_property(m.properties, "op");
    if (op == "tx") {
      echoed.add(data_length(m.payload));
    } else {
      std::lock_guard lock(mu);
      // Any status message counts as opened, whatever it carries, and later messages of another
      // kind do not take that back.
      opened = opened || op == "status";
      cv.notify_all();
    }
  };
  // Subscribed before the session is opened: a broker does not hold ordinary messages for a client
  // that has not subscribed yet, so the status could be missed.
  cloud.subscribe(prefix + "/pfwd/rx");
  const std::string to_device = prefix + "/pfwd/tx";
  // 0x08 is the key of field 1 as a varint, here the echo server's port: 40000 is sent as 0x08
  // 0xC0 0xB8 0x02. The temporary property list lives until publish() has returned.
  cloud.publish(to_device, "\x08" + varint(echo.port()), 2, Properties(usid, "open").list);
  {
    std::unique_lock lock(mu);
    wait_until(
        lock, cv, [&] { return opened; }, seconds(10), "session status");
  }
  // One list serves all data frames and has to outlive pump().
  const Properties tx(usid, "tx");
  const double rate = pump(echoed, total, chunk, window, [&](std::string_view data) {
    // 0x0a is the key of field 1 with a length, the same field that data_length() adds up on the
    // way back. A 16384-byte chunk gets the length bytes 0x80 0x80 0x01. Only the data counts
    // towards the rate, not this framing.
    cloud.publish(to_device, "\x0a" + varint(data.size()) + std::string(data), 2, tx.list);
  });
  cloud.publish(to_device, "", 2, Properties(usid, "close").list);
  return rate;
}

// The same bytes through the same broker between two plain clients; the
// device-side one answers in pieces of the daemon's read size, over TLS.
double plain_tunnel(const Args& args, std::size_t total, std::size_t chunk, std::size_t window) {
  const std::string up = "bench/tunnel/up";
  const std::string down = "bench/tunnel/down";
  Echoed echoed;
  MqttPeer device(device_side(args, "bench-plain-device"));
  MqttPeer cloud(cloud_side(args, "bench-plain-cloud"));
  constexpr std::size_t kPiece = 2048;
  device.on_message = [&](const Received& m) {
    // A 16 KiB chunk goes back as eight messages. The last piece may be shorter, as substr() stops
    // at the end of the payload.
    for (std::size_t at = 0; at < m.payload.size(); at += kPiece)
      device.publish(down, m.payload.substr(at, kPiece));
  };
  cloud.on_message = [&](const Received& m) { echoed.add(m.payload.size()); };
  device.subscribe(up);
  cloud.subscribe(down);
  return pump(echoed, total, chunk, window,
              [&](std::string_view data) { cloud.publish(up, data); });
}

int tunnel(const Args& args) {
  // By default 4 MiB go through in 256 chunks, with at most 16 of them on the way.
  const auto total = std::size_t(args.number("bytes", 4 << 20));
  const auto chunk = std::size_t(args.number("chunk", 16 << 10));
  const auto window = std::size_t(args.number("window", 256 << 10));
  const int rounds = args.number("rounds", 2);
  std::vector<double> plain, daemon;
  for (int r = 0; r < rounds; ++r) {
    plain.push_back(plain_tunnel(args, total, chunk, window));
    // The round serves as the session number, which gives every session of this run its own id.
    daemon.push_back(daemon_tunnel(args, r, total, chunk, window));
  }
  fmt::print(R"({{"plain": {}, "daemon": {}}})"
             "\n",
             json_list(plain), json_list(daemon));
  return 0;
}

}  // namespace
}  // namespace corvanta::bench

int main(int argc, char** argv) {
  using namespace corvanta::bench;
  const std::map<std::string, int (*)(const Args&)> modes = {
      {"telemetry", telemetry}, {"latency", latency}, {"tunnel", tunnel}, {"startup", startup}};
  if (argc < 2 || !modes.contains(argv[1])) {
    std::cerr << "usage: corvanta-bench-load telemetry|latency|tunnel|startup --key value...\n";
    return 2;
  }
  try {
    // Each mode prints its JSON only after all its measurements, so a run that throws leaves
    // standard output empty and ends with 1; wrong usage ends with 2.
    return modes.at(argv[1])(Args(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "corvanta-bench-load: " << e.what() << "\n";
    return 1;
  }
}
