// The scripted fake device API (tests/fixtures/api/fake_api.py) as a child
// process: answers queued in order, every request recorded.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/unit/peers.h"

namespace corvanta::test {

class FakeApi {
 public:
  FakeApi() {
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", std::string(CORVANTA_API_FIXTURES) + "/fake_api.py", "--pki",
        pki_dir().string()});
    auto line = process_->read_line(std::chrono::seconds(20));
    if (!line) throw std::runtime_error("fake API did not start");
    port_ = nlohmann::json::parse(*line).at("port").get<int>();
  }
  std::string base() const { return "https://localhost:" + std::to_string(port_); }
  // `extra`: members of the answer such as "cut_body" (fake_api.py).
  void answer(int status, const std::string& body,
              std::vector<std::pair<std::string, std::string>> headers = {},
              const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json line{{"status", status}, {"body", body}, {"headers", headers}};
    line.update(extra);
    queue(line.dump());
  }
  // `text` alone is the whole answer; the connection then ends.
  void raw(const std::string& text) { queue(nlohmann::json{{"raw", text}}.dump()); }
  void hang() { queue(R"({"hang": true})"); }
  // The next event: a request, or a hung call's "hung up".
  std::optional<nlohmann::json> request(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!events_.empty()) {
      auto event = std::move(events_.front());
      events_.pop_front();
      return event;
    }
    auto line = process_->read_line(timeout);
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line);
  }

 private:
  // Returns once the server holds the answer: a request made before that
  // would get the default one.
  void queue(const std::string& answer) {
    process_->write_line(answer);
    for (;;) {
      auto line = process_->read_line(std::chrono::seconds(10));
      if (!line) throw std::runtime_error("fake API did not queue the answer");
      auto event = nlohmann::json::parse(*line);
      if (event.value("event", "") == "queued") return;
      events_.push_back(std::move(event));
    }
  }

  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  std::deque<nlohmann::json> events_;  // read while waiting for "queued"
};

inline std::optional<std::string> header(const nlohmann::json& request, std::string_view name) {
  for (const auto& h : request.at("headers"))
    if (h[0].get<std::string>() == name) return h[1].get<std::string>();
  return std::nullopt;
}

}  // namespace corvanta::test
