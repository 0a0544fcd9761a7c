// The tests' TLS and broker peers, and their plumbing: the python fixtures (a real
// mosquitto, the scripted fake broker) as child processes, a cloud-side
// client on the broker's plain listener, and a small multi-threaded runtime.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/asio.h"
#include "sdk_mqtt/client.h"

struct mosquitto;

namespace corvanta::test {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child process with its standard input and output on pipes.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of output, or nothing when none came in time (or EOF).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  void write_line(const std::string& line);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// The test PKI shared by every test of the process (made once).
const std::filesystem::path& pki_dir();
std::string test_ca();

// Runs `argv` to its end; its exit status (-1 when it did not exit).
int run_command(std::vector<std::string> argv);

// A port of 127.0.0.1 where nothing listens, reserved while this lives: a
// connect to it is refused.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A real mosquitto: TLS on 127.0.0.1:`port()`, plain listener on `plain_port()`.
class Broker {
 public:
  explicit Broker(std::string cert = "trusted", std::optional<std::string> password = {});
  std::uint16_t port() const { return port_; }
  int plain_port() const { return plain_port_; }
  std::string log_text() const;
  // Waits (bounded) until the broker's log holds `text`.
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout = 10s) const;
  void stop();
  void start();
  // The TLS listener's Maximum QoS from the next start (2: no limit).
  void set_max_qos(int qos);

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
  int plain_port_ = 0;
  std::string log_;
};

// The scripted fake broker on a port of its own; its events are JSON objects.
class FakeBroker {
 public:
  explicit FakeBroker(std::vector<std::string> args = {});
  std::uint16_t port() const { return port_; }
  // The next event named `name` (earlier ones of other names stay queued).
  nlohmann::json next(const std::string& name, std::chrono::milliseconds timeout = 15s);
  // Every event in order up to and including the next one named `name`.
  std::vector<nlohmann::json> until(const std::string& name,
                                    std::chrono::milliseconds timeout = 15s);
  void command(const std::string& line) { process_->write_line(line); }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::deque<nlohmann::json> events_;
  std::uint16_t port_ = 0;
};

// A plain MQTT v5 client on the broker's second listener, run by the
// library's own thread.
class CloudClient {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    int qos = 0;
    std::optional<std::string> content_type;
    std::vector<std::pair<std::string, std::string>> user_properties;
  };

  explicit CloudClient(int port);
  ~CloudClient();
  void subscribe(const std::string& filter, int qos = 2);
  void publish(const std::string& topic, const std::string& payload, int qos = 2,
               const std::vector<std::pair<std::string, std::string>>& user_properties = {});
  // Waits until `n` messages in all have arrived; returns every one so far.
  std::vector<Message> wait_messages(std::size_t n, std::chrono::milliseconds timeout = 15s);

 private:
  static void on_connect(mosquitto*, void*, int, int, const void*);
  mosquitto* m_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  int subacks_ = 0;
  std::vector<Message> messages_;
};

// One io_context run by a few threads, each task on its own strand: the
// daemon's runtime of old, where tasks on two strands still share one loop
// (the daemon gives each worker a loop of its own: runtime/workers.h).
class Runtime {
 public:
  explicit Runtime(int threads = 2);
  ~Runtime();

  template <class T>
  struct Task {
    asio::strand<asio::io_context::executor_type> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
    std::future<T> result;

    void cancel() {
      asio::post(strand, [s = signal] { s->emit(asio::cancellation_type::terminal); });
    }
    bool ready() const { return result.wait_for(0s) == std::future_status::ready; }
    bool wait(std::chrono::milliseconds timeout = 15s) const {
      return result.wait_for(timeout) == std::future_status::ready;
    }
  };

  template <class T>
  Task<T> spawn(asio::awaitable<T> a) {
    auto strand = asio::make_strand(ctx_);
    auto signal = std::make_shared<asio::cancellation_signal>();
    {
      // The spawned operation touches its slot after the future is ready:
      // signals live as long as the runtime's threads.
      std::lock_guard lock(signals_mu_);
      signals_.push_back(signal);
    }
    auto fut = asio::co_spawn(strand, std::move(a),
                              asio::bind_cancellation_slot(signal->slot(), asio::use_future));
    return Task<T>{strand, signal, std::move(fut)};
  }

  // Runs `a` to its end (bounded); throws when it does not end in time.
  template <class T>
  T run(asio::awaitable<T> a, std::chrono::milliseconds timeout = 20s) {
    auto task = spawn(std::move(a));
    if (!task.wait(timeout)) {
      task.cancel();
      task.wait(5s);
      throw std::runtime_error("task did not finish in time");
    }
    return task.result.get();
  }

  asio::io_context& context() { return ctx_; }

 private:
  // Declared after the context they belong to, so gone before it.
  asio::io_context ctx_;
  std::mutex signals_mu_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Records the delays asked for; sleeps `delay / scale` and blocks (until
// cancelled) once `stop_after` delays were recorded.
class RecordingSleeper {
 public:
  explicit RecordingSleeper(int scale = 1000, std::size_t stop_after = SIZE_MAX);
  sdk_mqtt::Sleeper sleeper();
  std::vector<std::chrono::milliseconds> delays() const;
  // Waits until at least `n` delays were recorded.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 20s) const;
  // While held, a sleep does not end (the event loop does not retry).
  void hold() { state_->gate.send(false); }
  void release() { state_->gate.send(true); }

 private:
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::chrono::milliseconds> delays;
    int scale;
    std::size_t stop_after;
    runtime::watch::Sender<bool> gate{runtime::watch::channel<bool>(true).first};
  };
  std::shared_ptr<State> state_;
};

// Token settings over an RSA key made once per process.
sdk_mqtt::Security test_security();

// The daemon's settings for project 1, region 2, registry 3, serial "abc",
// with the broker at `host`:`port`.
sdk_mqtt::ClientSettings test_settings(std::uint16_t port, std::string host = "localhost");

// Waits (bounded) until the client's status satisfies `pred`; returns it.
sdk_mqtt::ConnectionStatus wait_status(Runtime& rt, const sdk_mqtt::MqttClient& client,
                                       std::function<bool(const sdk_mqtt::ConnectionStatus&)> pred,
                                       std::chrono::milliseconds timeout = 15s);

}  // namespace corvanta::test
