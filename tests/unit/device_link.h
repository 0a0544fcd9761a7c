// A cloud link without a broker for the device-service tests: a real client
// handle whose request channel, message broadcast and connection status the
// test holds the other ends of.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "runtime/runtime.h"
#include "sdk_mqtt/client.h"
#include "sdk_mqtt/client_fwd.h"
#include "tests/unit/log_capture.h"

namespace corvanta::test {

// A fresh directory named after the running test.
inline std::filesystem::path fresh_test_dir(const std::string& prefix) {
  const auto dir = std::filesystem::temp_directory_path() /
                   (prefix + "-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

struct Publication {
  std::string topic;
  std::string payload;
  bool operator==(const Publication&) const = default;
};

inline void PrintTo(const Publication& p, std::ostream* os) {
  *os << p.topic << " " << p.payload;
}

struct DeviceLink {
  runtime::mpsc::Receiver<sdk_mqtt::Request> requests;
  runtime::broadcast::Sender<sdk_mqtt::SharedCloudMessage> messages;
  runtime::watch::Sender<sdk_mqtt::ConnectionStatus> status;
  sdk_mqtt::ClientPtr client;

  // Registry 3, serial "abc", connected; `capacity` requests queue at most.
  static DeviceLink make(std::size_t capacity = 64) {
    auto [req_tx, req_rx] = runtime::mpsc::channel<sdk_mqtt::Request>(capacity);
    auto msg_tx = runtime::broadcast::channel<sdk_mqtt::SharedCloudMessage>(50).first;
    auto [st_tx, st_rx] = runtime::watch::channel<sdk_mqtt::ConnectionStatus>(
        sdk_mqtt::ConnectionStatus::connected());
    auto client =
        std::make_shared<sdk_mqtt::MqttClient>("abc", 1, 2, 3, req_tx, nullptr, msg_tx, st_rx);
    return DeviceLink{std::move(req_rx), std::move(msg_tx), std::move(st_tx), std::move(client)};
  }

  // The publications queued so far, without waiting.
  std::vector<Publication> take_published() {
    std::vector<Publication> out;
    while (auto r = requests.try_recv()) {
      if (auto* p = std::get_if<sdk_mqtt::PublishRequest>(&*r))
        out.push_back({p->topic, p->payload});
    }
    return out;
  }

  // Waits for the next publication.
  asio::awaitable<Publication> next_published() {
    for (;;) {
      auto r = requests.try_recv();
      if (r) {
        if (auto* p = std::get_if<sdk_mqtt::PublishRequest>(&*r))
          co_return Publication{p->topic, p->payload};
        continue;
      }
      const bool open = co_await requests.ready();
      if (!open) throw std::runtime_error("request channel closed");
    }
  }
};

inline std::string status_payload(const std::string& status, const std::string& message) {
  nlohmann::ordered_json j;
  j["status"] = status;
  j["message"] = message;
  return j.dump();
}

inline Publication command_status(std::uint64_t id, const std::string& status,
                                  const std::string& message) {
  return {"registries/3/devices/abc/commands/" + std::to_string(id),
          status_payload(status, message)};
}

// Cancels every task of `tasks` and waits for their ends, so that none is
// left parked on a channel that outlives the test's event loop.
template <class T>
asio::awaitable<void> stop_all(runtime::TaskSet<T>& tasks) {
  tasks.abort_all();
  for (;;) {
    auto end = co_await tasks.join_next();
    if (!end) co_return;
  }
}

// Polls `done()` (bounded) without blocking its worker: what the task under
// test was handed by the caller runs on that worker.
template <class Done>
asio::awaitable<bool> wait_until(Done done,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) co_return true;
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await runtime::sleep_for(std::chrono::milliseconds(5));
  }
}

// Waits until a message of `target` in the captured log equals `text`.
inline asio::awaitable<bool> wait_logged(
    const test::LogCapture& cap, std::string target, std::string text,
    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto logged = [&cap, target = std::move(target), text = std::move(text)] {
    for (const auto& m : cap.messages(target))
      if (m == text) return true;
    return false;
  };
  return wait_until(std::move(logged), timeout);
}

}  // namespace corvanta::test
