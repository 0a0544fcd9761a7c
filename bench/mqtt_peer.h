#pragma once
// A bare libmosquitto MQTT v5 client on the library's own thread: the
// baseline publisher and the cloud side of the benchmarks.

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace corvanta::bench {

struct PeerConfig {
  std::string id;
  std::string host = "localhost";
  int port = 0;
  std::string ca;  // empty: plain TCP
};

// Payload and the user properties of one received message.
struct Received {
  std::string_view topic;
  std::string_view payload;
  const mosquitto_property* properties;
};

class MqttPeer {
 public:
  // Both run on the library's thread; publishing from them is allowed.
  std::function<void(int mid)> on_published;
  std::function<void(const Received&)> on_message;

  explicit MqttPeer(PeerConfig config);
  ~MqttPeer();
  MqttPeer(const MqttPeer&) = delete;
  MqttPeer& operator=(const MqttPeer&) = delete;

  // Returns once the broker acknowledged the subscription.
  void subscribe(const std::string& topic, int qos = 2);
  // Returns the message id; throws when the library refuses it.
  int publish(const std::string& topic, std::string_view payload, int qos = 2,
              const mosquitto_property* properties = nullptr);

 private:
  static void connected(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
  static void published(mosquitto*, void* self, int mid, int reason, const mosquitto_property*);
  static void subscribed(mosquitto*, void* self, int mid, int count, const int* granted,
                         const mosquitto_property*);
  static void message(mosquitto*, void* self, const mosquitto_message* m,
                      const mosquitto_property* properties);

  mosquitto* m_;
  std::mutex mu_;
  std::condition_variable cv_;
  int connack_ = -1;
  std::set<int> subacks_;
};

// Waits on `cv` until `done()` holds; throws after `limit`.
void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                const std::function<bool()>& done, std::chrono::seconds limit, const char* what);

}  // namespace corvanta::bench
