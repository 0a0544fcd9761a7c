/*
 * Provides the other ends of the MQTT tests: brokers as Python child processes, a cloud-side
 * client on libmosquitto, and the keys and ports they need. Brokers are driven over pipes, one
 * line per command and one per answer, and each answer is awaited up to a deadline. Trouble is
 * reported by throwing. The cloud client and the sleeper are used from several threads, so their
 * state sits behind a mutex, with a condition variable for the waiting test.
 */
#include "tests/unit/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace corvanta::test {

namespace {

const std::string kFixtures = CORVANTA_MQTT_FIXTURES;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

// A test that runs far past its waits (they are all bounded) is stuck where
// nothing bounds it, in a tear-down or a peer: the threads' stacks are
// printed before the test runner's time-out kills the process.
class HangReport : public ::testing::EmptyTestEventListener {
 public:
  static constexpr auto kAfter = 90s;
  HangReport() : thread_([this] { watch(); }) {}
  ~HangReport() override {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void OnTestStart(const ::testing::TestInfo&) override { arm(true); }
  void OnTestEnd(const ::testing::TestInfo&) override { arm(false); }

 private:
  // Sets or clears the deadline and wakes the watcher; without the wake-up it would go on sleeping
  // towards the old one.
  void arm(bool on) {
    {
      std::lock_guard lock(mu_);
      deadline_ = on ? std::optional(std::chrono::steady_clock::now() + kAfter) : std::nullopt;
    }
    cv_.notify_all();
  }
  void watch() {
    std::unique_lock lock(mu_);
    // Sleeps without limit while no test runs, otherwise until the deadline. A report clears the
    // deadline, so a stuck test is reported once.
    while (!done_) {
      if (!deadline_) {
        cv_.wait(lock);
        continue;
      }
      // The deadline may have been moved or cleared while the thread was getting the lock back, so
      // a time-out counts only if the present deadline has passed too.
      if (cv_.wait_until(lock, *deadline_) != std::cv_status::timeout || !deadline_ ||
          std::chrono::steady_clock::now() < *deadline_)
        continue;
      deadline_.reset();
      std::fprintf(stderr, "test still running after %llds: stacks follow\n",
                   static_cast<long long>(kAfter.count()));
      const std::string pid = std::to_string(getpid());
      std::vector<std::string> argv{"/usr/bin/gdb", "-p",  pid,
                                    "-batch",       "-ex", "thread apply all bt 40"};
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, 2, 1);
      pid_t gdb = -1;
      if (posix_spawn(&gdb, args[0], &actions, nullptr, args.data(), environ) == 0) {
        // The debugger can take long; with the lock held, OnTestEnd and the destructor would be
        // stuck in the meantime.
        lock.unlock();
        int status = 0;
        waitpid(gdb, &status, 0);
        lock.lock();
      }
      posix_spawn_file_actions_destroy(&actions);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool done_ = false;
  // Declared last: the thread starts in the constructor and uses the members above at once, so
  // they must be initialised before it.
  std::thread thread_;
};

// Registered before main() runs the tests; the runner owns and deletes it.
const bool kHangReport = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new HangReport);
  return true;
}();

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvanta-mqtt-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) fail("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Starts argv[0] with pipes on its standard input and output; stderr stays shared with the test.
// argv[0] must be a path, since posix_spawn does not search PATH.
ChildProcess::ChildProcess(std::vector<std::string> argv) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of children started later, where a stray copy of a write
  // end would hold back end-of-file. The copies that adddup2 makes on 0 and 1 are inherited all
  // the same.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here: while the parent held out[1], read_line() would never see
  // end-of-file.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (rc != 0) fail("cannot start " + argv[0]);
}

// Closes the child's input, asks it to end and reaps it. The output pipe stays open until then, so
// that a last line written on the way out does not meet a closed pipe.
ChildProcess::~ChildProcess() {
  if (in_ >= 0) close(in_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // A peer that does not end on SIGTERM must not hold the test for ever.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        std::fprintf(stderr, "child %d did not end on SIGTERM: killed\n", static_cast<int>(pid_));
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  if (out_ >= 0) close(out_);
}

// Returns the next line without its newline, or nothing at the time-out or at end-of-file. Bytes
// after the newline stay in buffer_ for the next call. The buffer is searched before the clock is
// checked, so a line already there is returned even with a zero time-out.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // Both a time-out and an interrupted poll go round again; the check above then decides whether
    // time is left.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

void ChildProcess::write_line(const std::string& line) {
  const std::string data = line + "\n";
  if (write(in_, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
    fail("write to fixture failed");
}

// Makes the certificates once per process, on first use, and keeps the directory until exit. dir
// must come before made, whose initialiser uses it. If the script fails, the exception leaves made
// uninitialised and the next call tries again.
const std::filesystem::path& pki_dir() {
  static TempDir dir;
  static bool made = [] {
    ChildProcess p({"/usr/bin/python3", kFixtures + "/pki.py", dir.path().string()});
    if (!p.read_line(30s)) fail("pki.py failed");
    return true;
  }();
  (void)made;
  return dir.path();
}

std::string test_ca() {
  return (pki_dir() / "ca.pem").string();
}

// Waits for the program without a time limit and returns its exit code, or -1 if a signal ended
// it.
int run_command(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
    fail("cannot start " + argv[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

ClosedPort::ClosedPort() {
  // Bound, never listening: the port stays taken and every connect is refused.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port field stays 0, so the kernel picks a free port; getsockname() then tells which one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    fail("cannot reserve a port");
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) close(fd_);
}

// Port 0 leaves the choice to the script, which answers with one JSON line holding the ports and
// the log path. Waiting for that line also keeps a test from connecting too early.
Broker::Broker(std::string cert, std::optional<std::string> password) {
  std::vector<std::string> argv{"/usr/bin/python3",
                                kFixtures + "/broker.py",
                                "--dir",
                                dir_.path().string(),
                                "--pki",
                                pki_dir().string(),
                                "--cert",
                                cert,
                                "--port",
                                "0"};
  if (password) {
    argv.push_back("--password");
    argv.push_back(*password);
  }
  process_ = std::make_unique<ChildProcess>(argv);
  auto line = process_->read_line(20s);
  if (!line) fail("broker did not start");
  auto info = nlohmann::json::parse(*line);
  port_ = info.at("tls_port").get<std::uint16_t>();
  plain_port_ = info.at("plain_port").get<int>();
  log_ = info.at("log").get<std::string>();
}

std::string Broker::log_text() const {
  std::ifstream f(log_);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool Broker::wait_log(const std::string& text, std::chrono::milliseconds timeout) const {
  // The log is a file: look again every few milliseconds, within the bound.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole log is searched from its beginning, so text from before the call counts as well.
  while (log_text().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Stops the broker but not the script, so that start() can be sent later. No answer in time also
// differs from the expected word and fails the same way.
void Broker::stop() {
  process_->write_line("stop");
  if (process_->read_line(20s) != "stopped") fail("broker did not stop");
}

void Broker::start() {
  process_->write_line("start");
  if (process_->read_line(20s) != "started") fail("broker did not start again");
}

void Broker::set_max_qos(int qos) {
  process_->write_line("max_qos " + std::to_string(qos));
  if (process_->read_line(20s) != "set") fail("broker did not take the Maximum QoS");
}

FakeBroker::FakeBroker(std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/python3",
                                kFixtures + "/fake_broker.py",
                                "--dir",
                                dir_.path().string(),
                                "--pki",
                                pki_dir().string(),
                                "--port",
                                "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<ChildProcess>(argv);
  port_ = next("listening", 20s).at("port").get<std::uint16_t>();
}

// Takes the first event of that name and leaves the others queued in order: with a, b and c
// waiting, asking for b returns b and keeps a and c. Throws if none comes in time.
nlohmann::json FakeBroker::next(const std::string& name, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->value("event", "") == name) {
        nlohmann::json e = std::move(*it);
        events_.erase(it);
        return e;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A zero wait after the deadline still hands over lines already buffered.
    auto line = process_->read_line(std::max(left, 0ms));
    if (!line) fail("fake broker: no '" + name + "' event in time");
    events_.push_back(nlohmann::json::parse(*line));
  }
}

// Unlike next(), returns and removes everything up to and including the named event: with a, b and
// c waiting, asking for b returns a and b and keeps c.
std::vector<nlohmann::json> FakeBroker::until(const std::string& name,
                                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<nlohmann::json> out;
  for (;;) {
    while (!events_.empty()) {
      out.push_back(std::move(events_.front()));
      events_.pop_front();
      if (out.back().value("event", "") == name) return out;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto line = process_->read_line(std::max(left, 0ms));
    if (!line) fail("fake broker: no '" + name + "' event in time");
    events_.push_back(nlohmann::json::parse(*line));
  }
}

// Runs on mosquitto's network thread. A refused connection has a non-zero rc and leaves connected_
// false, so the constructor's wait ends in its time-out.
void CloudClient::on_connect(mosquitto*, void* obj, int rc, int, const void*) {
  auto* self = static_cast<CloudClient*>(obj);
  std::lock_guard lock(self->mu_);
  self->connected_ = rc == 0;
  self->cv_.notify_all();
}

CloudClient::CloudClient(int port) {
  mosquitto_lib_init();
  m_ = mosquitto_new(nullptr, true, this);
  mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(m_, MOSQ_OPT_RECEIVE_MAXIMUM, 65535);
  mosquitto_connect_v5_callback_set(
      m_, [](mosquitto* m, void* obj, int rc, int flags, const mosquitto_property* p) {
        on_connect(m, obj, rc, flags, p);
      });
  mosquitto_subscribe_v5_callback_set(
      m_, [](mosquitto*, void* obj, int, int, const int*, const mosquitto_property*) {
        auto* self = static_cast<CloudClient*>(obj);
        std::lock_guard lock(self->mu_);
        ++self->subacks_;
        self->cv_.notify_all();
      });
  mosquitto_message_v5_callback_set(
      m_, [](mosquitto*, void* obj, const mosquitto_message* msg, const mosquitto_property* props) {
        auto* self = static_cast<CloudClient*>(obj);
        // mosquitto frees the message after the callback returns, so what is kept has to be
        // copied.
        Message out;
        out.topic = msg->topic;
        out.payload.assign(static_cast<const char*>(msg->payload),
                           static_cast<std::size_t>(msg->payloadlen));
        out.qos = msg->qos;
        char* ct = nullptr;
        if (mosquitto_property_read_string(props, MQTT_PROP_CONTENT_TYPE, &ct, false)) {
          out.content_type = ct;
          free(ct);
        }
        // User properties may repeat, so the list is walked entry by entry, which keeps duplicates
        // and their order. The strings read are allocated by the library and must be freed here.
        for (const mosquitto_property* p = props; p; p = mosquitto_property_next(p)) {
          if (mosquitto_property_identifier(p) != MQTT_PROP_USER_PROPERTY) continue;
          char* k = nullptr;
          char* v = nullptr;
          mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &k, &v, false);
          out.user_properties.emplace_back(k, v);
          free(k);
          free(v);
        }
        std::lock_guard lock(self->mu_);
        self->messages_.push_back(std::move(out));
        self->cv_.notify_all();
      });
  if (mosquitto_connect_bind_v5(m_, "127.0.0.1", port, 60, nullptr, nullptr) != MOSQ_ERR_SUCCESS)
    fail("cloud client cannot connect");
  // The callbacks are set before the network thread starts here, so no answer can be missed; the
  // predicate below covers a CONNACK that arrives before the wait.
  mosquitto_loop_start(m_);
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, 10s, [&] { return connected_; })) fail("cloud client got no CONNACK");
}

// The order matters: the disconnect lets the network thread finish, loop_stop() joins it, and
// after that no callback can touch this object or m_.
CloudClient::~CloudClient() {
  mosquitto_disconnect(m_);
  mosquitto_loop_stop(m_, false);
  mosquitto_destroy(m_);
}

void CloudClient::subscribe(const std::string& filter, int qos) {
  std::unique_lock lock(mu_);
  // The target is fixed before the request goes out, so a quick SUBACK still counts. The lock is
  // dropped for the call because the callback needs it. Calls must not overlap, since a SUBACK is
  // counted without looking at which request it answers.
  const int want = subacks_ + 1;
  lock.unlock();
  mosquitto_subscribe_v5(m_, nullptr, filter.c_str(), qos, 0, nullptr);
  lock.lock();
  if (!cv_.wait_for(lock, 10s, [&] { return subacks_ >= want; })) fail("no SUBACK");
}

void CloudClient::publish(const std::string& topic, const std::string& payload, int qos,
                          const std::vector<std::pair<std::string, std::string>>& user_properties) {
  mosquitto_property* props = nullptr;
  for (const auto& [k, v] : user_properties)
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, k.c_str(), v.c_str());
  const int rc = mosquitto_publish_v5(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                      payload.data(), qos, false, props);
  mosquitto_property_free_all(&props);
  if (rc != MOSQ_ERR_SUCCESS) fail("cloud publish failed");
}

// Returns a copy of what was received since the client was made, even if the wait timed out, so
// callers check the size. Messages are not removed: after 2 have come, asking for 3 waits for one
// more.
std::vector<CloudClient::Message> CloudClient::wait_messages(std::size_t n,
                                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
  return messages_;
}

// The work guard keeps run() from returning while nothing is queued; without it the threads would
// end at once.
Runtime::Runtime(int threads) : work_(ctx_.get_executor()) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) t.join();
}

RecordingSleeper::RecordingSleeper(int scale, std::size_t stop_after)
    : state_(std::make_shared<State>()) {
  state_->scale = scale;
  state_->stop_after = stop_after;
}

// The returned function holds the shared state itself, so it may outlive the RecordingSleeper.
// Each call records the delay, waits for the gate and then sleeps for a scaled time.
sdk_mqtt::Sleeper RecordingSleeper::sleeper() {
  return [s = state_](std::chrono::milliseconds delay) -> asio::awaitable<void> {
    bool block;
    {
      // The lock ends before the first co_await: the coroutine may resume on another thread, which
      // must not unlock this mutex.
      std::lock_guard lock(s->mu);
      s->delays.push_back(delay);
      // Counted after the push: with stop_after 3, the third delay and later ones block.
      block = s->delays.size() >= s->stop_after;
      s->cv.notify_all();
    }
    auto gate = s->gate.subscribe();
    while (!gate.borrow()) {
      const bool open = co_await gate.changed();
      if (!open) break;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // A blocked sleep lasts 24 hours, far longer than a test. Otherwise, with scale 100, a delay
    // of 1000 ms takes 10 ms; the division drops fractions, so 50 ms becomes 0.
    if (block)
      timer.expires_after(24h);
    else
      timer.expires_after(delay / s->scale);
    co_await timer.async_wait(asio::use_awaitable);
  };
}

std::vector<std::chrono::milliseconds> RecordingSleeper::delays() const {
  std::lock_guard lock(state_->mu);
  return state_->delays;
}

bool RecordingSleeper::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->delays.size() >= n; });
}

// The key is generated once per process; each call builds a new Security with its own fetcher on
// the same file.
sdk_mqtt::Security test_security() {
  static TempDir dir;
  static const std::string key = [] {
    const std::string path = (dir.path() / "rsa_private.pem").string();
    ChildProcess p({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                    "rsa_keygen_bits:2048", "-quiet", "-out", path});
    p.read_line(30s);  // ends at EOF, when openssl exits
    return path;
  }();
  auto built = sdk_mqtt::SecurityBuilder()
                   .project_id(1)
                   .fetcher(std::make_unique<sdk_mqtt::FileKeyFetcher>(key))
                   .build();
  if (!built) fail("security: " + built.error().display());
  return std::move(*built);
}

sdk_mqtt::ClientSettings test_settings(std::uint16_t port, std::string host) {
  sdk_mqtt::ClientSettings s{.serial_number = "abc",
                             .project_id = 1,
                             .region_id = 2,
                             .registry_id = 3,
                             .host = std::move(host),
                             .port = port,
                             .security = test_security()};
  // A clean start drops any session the broker still holds for this client; the 300-second expiry
  // then keeps the new one through a short disconnection.
  s.clean_start = true;
  s.session_expiry_secs = 300;
  s.keep_alive_secs = 60;
  return s;
}

sdk_mqtt::ConnectionStatus wait_status(Runtime& rt, const sdk_mqtt::MqttClient& client,
                                       std::function<bool(const sdk_mqtt::ConnectionStatus&)> pred,
                                       std::chrono::milliseconds timeout) {
  auto stream = sdk_mqtt::client_status_stream(client);
  // The stream and the predicate are parameters, not captures, so they live in the coroutine's
  // frame for as long as it does. Statuses that do not satisfy pred are consumed and dropped.
  return rt.run(
      [](sdk_mqtt::ClientStatusStream stream,
         std::function<bool(const sdk_mqtt::ConnectionStatus&)> pred)
          -> asio::awaitable<sdk_mqtt::ConnectionStatus> {
        for (;;) {
          auto s = co_await sdk_mqtt::next_client_status(stream);
          if (!s) throw std::runtime_error("status stream ended");
          if (pred(*s)) co_return *s;
        }
      }(std::move(stream), std::move(pred)),
      timeout);
}

}  // namespace corvanta::test
