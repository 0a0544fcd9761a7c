/*
 * Runs a libmosquitto client whose network traffic is handled on a thread started in the
 * constructor. Broker replies to connect and subscribe cross threads through state under one
 * mutex: static callbacks record them and notify, and the caller blocks in wait_until until they
 * show up. Completed publishes and incoming messages go straight to the user's handlers on the
 * library's thread, without that mutex.
 */
#include "bench/mqtt_peer.h"

#include <fmt/format.h>

#include <stdexcept>

namespace corvanta::bench {

namespace {

void check(int rc, const char* what) {
  if (rc != MOSQ_ERR_SUCCESS)
    throw std::runtime_error(fmt::format("{}: {}", what, mosquitto_strerror(rc)));
}

// Used as a function-local static, so the first peer built initialises the library once, even if
// several threads build peers together.
struct LibraryInit {
  LibraryInit() { mosquitto_lib_init(); }
};

}  // namespace

void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                const std::function<bool()>& done, std::chrono::seconds limit, const char* what) {
  // The predicate is tested before sleeping, so an answer recorded before the wait began still
  // counts.
  if (!cv.wait_for(lock, limit, done))
    throw std::runtime_error(fmt::format("{}: no answer within {}s", what, limit.count()));
}

MqttPeer::MqttPeer(PeerConfig config) {
  static LibraryInit init;
  m_ = mosquitto_new(config.id.c_str(), true, this);
  if (!m_) throw std::runtime_error("mosquitto_new failed");
  check(mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5), "protocol");
  check(mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1), "nodelay");
  // The library enforces its default of 20 and drops the link when the
  // broker overshoots it under a burst.
  check(mosquitto_int_option(m_, MOSQ_OPT_RECEIVE_MAXIMUM, 65535), "receive maximum");
  if (!config.ca.empty())
    check(mosquitto_tls_set(m_, config.ca.c_str(), nullptr, nullptr, nullptr, nullptr), "tls");
  mosquitto_connect_v5_callback_set(m_, &MqttPeer::connected);
  mosquitto_publish_v5_callback_set(m_, &MqttPeer::published);
  mosquitto_subscribe_v5_callback_set(m_, &MqttPeer::subscribed);
  mosquitto_message_v5_callback_set(m_, &MqttPeer::message);
  check(mosquitto_connect_bind_v5(m_, config.host.c_str(), config.port, 60, "0.0.0.0", nullptr),
        "connect");
  check(mosquitto_loop_start(m_), "loop");
  std::unique_lock lock(mu_);
  // connack_ starts at -1, so a refusal code ends the wait as well as success; only 0 passes the
  // test below.
  wait_until(
      lock, cv_, [&] { return connack_ >= 0; }, std::chrono::seconds(10), "CONNACK");
  if (connack_ != 0) throw std::runtime_error(fmt::format("CONNACK {}", connack_));
}

MqttPeer::~MqttPeer() {
  mosquitto_disconnect(m_);
  // Without force this joins the thread, which ends because of the disconnect above; no callback
  // can then touch the peer while it is destroyed.
  mosquitto_loop_stop(m_, false);
  mosquitto_destroy(m_);
}

void MqttPeer::subscribe(const std::string& topic, int qos) {
  int mid = 0;
  check(mosquitto_subscribe_v5(m_, &mid, topic.c_str(), qos, 0, nullptr), "subscribe");
  // The SUBACK may arrive before this lock is taken; its id stays in the set, so the wait ends at
  // once. Called from a handler, this would block the very thread that delivers the SUBACK.
  std::unique_lock lock(mu_);
  wait_until(
      lock, cv_, [&] { return subacks_.contains(mid); }, std::chrono::seconds(10), "SUBACK");
}

int MqttPeer::publish(const std::string& topic, std::string_view payload, int qos,
                      const mosquitto_property* properties) {
  int mid = 0;
  check(mosquitto_publish_v5(m_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, false, properties),
        "publish");
  // The library's thread may run on_published for this id before the caller has received it.
  return mid;
}

void MqttPeer::connected(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
  auto* peer = static_cast<MqttPeer*>(self);
  std::lock_guard lock(peer->mu_);
  peer->connack_ = rc;
  peer->cv_.notify_all();
}

void MqttPeer::published(mosquitto*, void* self, int mid, int, const mosquitto_property*) {
  auto* peer = static_cast<MqttPeer*>(self);
  if (peer->on_published) peer->on_published(mid);
}

void MqttPeer::subscribed(mosquitto*, void* self, int mid, int, const int*,
                          const mosquitto_property*) {
  auto* peer = static_cast<MqttPeer*>(self);
  std::lock_guard lock(peer->mu_);
  peer->subacks_.insert(mid);
  peer->cv_.notify_all();
}

void MqttPeer::message(mosquitto*, void* self, const mosquitto_message* m,
                       const mosquitto_property* properties) {
  auto* peer = static_cast<MqttPeer*>(self);
  if (!peer->on_message) return;
  // The views point into the library's message, so a handler must copy whatever it keeps after
  // returning.
  peer->on_message(Received{
      m->topic, std::string_view(static_cast<const char*>(m->payload), std::size_t(m->payloadlen)),
      properties});
}

}  // namespace corvanta::bench
