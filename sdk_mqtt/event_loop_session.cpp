#include "sdk_mqtt/event_loop_session.h"

#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/io_error.h"
#include "base/log.h"

namespace corvanta::sdk_mqtt::detail {

namespace {

constexpr std::string_view kLibraryTarget = "mosquitto";
constexpr std::string_view kTarget = "corvanta_sdk_mqtt::client";

// Reason codes from 0x80 on are failures.
constexpr int kFirstFailure = 0x80;

// An acknowledgement that refuses `what` (the library only logs it at DEBUG).
void log_refusal(std::string_view what, int mid, int reason_code) {
  base::log::error(kTarget, "{}",
                   connection_error::reason_code_text(
                       fmt::format("The broker refused {} (message id {}): ", what, mid),
                       static_cast<std::uint8_t>(reason_code)));
}

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

Session& session_of(void* obj) {
  return *static_cast<Session*>(obj);
}

std::optional<UserProperties> user_properties_of(const mosquitto_property* props) {
  if (!props) return std::nullopt;
  UserProperties out;
  for (const mosquitto_property* p = props; p; p = mosquitto_property_next(p)) {
    if (mosquitto_property_identifier(p) != MQTT_PROP_USER_PROPERTY) continue;
    char* name = nullptr;
    char* value = nullptr;
    if (mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, false)) {
      out.emplace_back(name ? name : "", value ? value : "");
    }
    free(name);
    free(value);
  }
  return out;
}

// A resumed session can hold publications above the QoS this broker now takes
// (a broker restarted with a lower Maximum QoS): sent again as they are, each
// would be refused with DISCONNECT 0x9B on every connection. Before the library
// sends them again, each goes at the broker's maximum, or is dropped when that
// is 0. One the broker has PUBREC'd already only needs its PUBREL.
void fit_inflight_to(Session& s, mosquitto* m, QoS maximum) {
  const int most = static_cast<int>(maximum);
  for (auto it = s.inflight.begin(); it != s.inflight.end();) {
    auto& [mid, o] = *it;
    // Both refuse a message whose PUBLISH the broker has acknowledged.
    if (o.qos > maximum && maximum == QoS::AtMostOnce &&
        mosquitto_publish_discard(m, mid) == MOSQ_ERR_SUCCESS) {
      base::log::error(kTarget,
                       "Dropped MQTT publish to \"{}\" ({} bytes): it was in flight at QoS {}, "
                       "and the broker takes QoS 0 at most",
                       o.topic, o.payload_bytes, static_cast<int>(o.qos));
      it = s.inflight.erase(it);
      continue;
    }
    if (o.qos > maximum && maximum != QoS::AtMostOnce &&
        mosquitto_publish_lower_qos(m, mid, most) == MOSQ_ERR_SUCCESS) {
      base::log::warn(kTarget,
                      "The broker takes QoS {} at most: the publish to \"{}\" in flight at QoS {} "
                      "is sent again at QoS {}",
                      most, o.topic, static_cast<int>(o.qos), most);
      o.qos = maximum;
    }
    ++it;
  }
}

void on_connect(mosquitto* m, void* obj, int rc, int flags, const mosquitto_property* props) {
  Session& s = session_of(obj);
  if (rc != 0) {
    // A refusal is the error that ends this connection, not an event.
    s.refused = static_cast<std::uint8_t>(rc);
    return;
  }
  s.connack = true;
  std::uint16_t receive_maximum = 0;
  if (mosquitto_property_read_int16(props, MQTT_PROP_RECEIVE_MAXIMUM, &receive_maximum, false))
    s.broker_receive_maximum = receive_maximum;
  std::uint16_t keep_alive = 0;
  if (mosquitto_property_read_int16(props, MQTT_PROP_SERVER_KEEP_ALIVE, &keep_alive, false))
    s.server_keep_alive = keep_alive;
  std::uint8_t maximum_qos = 2;
  if (mosquitto_property_read_byte(props, MQTT_PROP_MAXIMUM_QOS, &maximum_qos, false))
    s.broker_maximum_qos = maximum_qos;
  s.session_present = (flags & 0x01) != 0;
  fit_inflight_to(s, m, static_cast<QoS>(std::min<std::uint8_t>(maximum_qos, 2)));
  s.events.emplace_back(IncomingPacket::connack(0, s.session_present));
}

void on_message(mosquitto*, void* obj, const mosquitto_message* msg,
                const mosquitto_property* props) {
  Session& s = session_of(obj);
  IncomingPacket p = IncomingPacket::publish(msg->topic ? std::string(msg->topic) : std::string(),
                                             std::string(static_cast<const char*>(msg->payload),
                                                         static_cast<std::size_t>(msg->payloadlen)),
                                             user_properties_of(props));
  p.qos = static_cast<std::uint8_t>(msg->qos);
  p.retain = msg->retain;
  p.packet_id = static_cast<std::uint16_t>(msg->mid);
  s.event_bytes += p.payload.size();
  s.event_bytes_peak = std::max(s.event_bytes_peak, s.event_bytes);
  s.events.emplace_back(std::move(p));
}

void on_publish(mosquitto*, void* obj, int mid, int reason_code, const mosquitto_property*) {
  Session& s = session_of(obj);
  auto it = s.inflight.find(mid);
  // QoS 0 publishes were announced when they were handed over.
  if (it == s.inflight.end()) return;
  // Also a PUBREC that refuses a QoS 2 message: the exchange ends there.
  if (reason_code >= kFirstFailure)
    log_refusal("the message on " + it->second.topic, mid, reason_code);
  IncomingPacket p;
  p.kind = it->second.qos == QoS::AtLeastOnce ? PacketKind::PubAck : PacketKind::PubComp;
  p.packet_id = static_cast<std::uint16_t>(mid);
  p.reason_code = static_cast<std::uint8_t>(reason_code);
  s.inflight.erase(it);
  s.events.emplace_back(std::move(p));
}

void on_subscribe(mosquitto*, void* obj, int mid, int count, const int* granted,
                  const mosquitto_property*) {
  Session& s = session_of(obj);
  // Each SUBSCRIBE carries one filter; a refusal is logged and not retried.
  const auto filter = s.subscribing.extract(mid);
  IncomingPacket p;
  p.kind = PacketKind::SubAck;
  p.packet_id = static_cast<std::uint16_t>(mid);
  for (int i = 0; i < count; ++i) {
    p.reason_codes.push_back(static_cast<std::uint8_t>(granted[i]));
    if (granted[i] < kFirstFailure) continue;
    log_refusal("the subscription to " + (filter ? filter.mapped() : "an unknown topic filter"),
                mid, granted[i]);
  }
  s.events.emplace_back(std::move(p));
}

void on_unsubscribe(mosquitto*, void* obj, int mid, const mosquitto_property*) {
  IncomingPacket p;
  p.kind = PacketKind::UnsubAck;
  p.packet_id = static_cast<std::uint16_t>(mid);
  session_of(obj).events.emplace_back(std::move(p));
}

void on_disconnect(mosquitto*, void* obj, int rc, const mosquitto_property*) {
  // The first report is the one that ended the connection: with messages in
  // flight, or packets left in the same TLS record, the library reads on past
  // a broker's DISCONNECT and reports the closed socket once more, as 0.
  Session& s = session_of(obj);
  if (!s.disconnect_rc) s.disconnect_rc = rc;
}

void on_log(mosquitto*, void* obj, int level, const char* text) {
  Session& s = session_of(obj);
  using base::log::Level;
  Level l = Level::Debug;
  if (level & MOSQ_LOG_ERR)
    l = Level::Error;
  else if (level & MOSQ_LOG_WARNING)
    l = Level::Warn;
  else if (level & (MOSQ_LOG_NOTICE | MOSQ_LOG_INFO))
    l = Level::Info;
  else if (level & MOSQ_LOG_WEBSOCKETS)
    l = Level::Trace;
  const std::string_view line = text ? text : "";
  constexpr std::string_view kOpenSsl = "OpenSSL Error[";
  const bool tls_error = line.starts_with(kOpenSsl);
  // The library logs each packet at DEBUG: build nothing for a level that is off.
  if (!tls_error && !base::log::enabled(l)) return;
  std::string message(line);
  // The library never prints the password, but a token in a log line would
  // be a leak at any level: make sure.
  if (!s.password.empty()) {
    for (std::size_t at; (at = message.find(s.password)) != std::string::npos;)
      message.replace(at, s.password.size(), "[redacted]");
  }
  if (tls_error) {
    std::lock_guard lock(s.log_mu);
    if (s.tls_error.empty()) {
      const auto colon = message.find("]: ");
      s.tls_error = colon == std::string::npos ? message : message.substr(colon + 3);
    }
  }
  if (!base::log::enabled(l)) return;
  base::log::emit(l, nullptr, kLibraryTarget, message);
}

}  // namespace

std::size_t publish_packet_bytes(const PublishRequest& p) {
  auto varint_bytes = [](std::size_t n) {
    std::size_t bytes = 1;
    for (; n >= 128; n /= 128) ++bytes;
    return bytes;
  };
  std::size_t properties = 0;
  if (p.content_type) properties += 1 + 2 + p.content_type->size();
  for (const auto& [k, v] : p.user_properties) properties += 1 + 2 + k.size() + 2 + v.size();
  const std::size_t remaining = 2 + p.topic.size() + (p.qos == QoS::AtMostOnce ? 0 : 2) +
                                varint_bytes(properties) + properties + p.payload.size();
  return 1 + varint_bytes(remaining) + remaining;
}

std::string library_text(int rc) {
  return mosquitto_strerror(rc);
}

std::string io_text(int err) {
  return base::IoError::from_errno(err).display();
}

asio::awaitable<void> throw_if_cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

std::expected<std::shared_ptr<Session>, std::string> new_session(const ConnectOptions& options) {
  init_library();
  auto session = std::make_shared<Session>();
  session->password = options.password;
  session->m = mosquitto_new(options.client_id.c_str(), options.clean_start, session.get());
  if (!session->m) return std::unexpected(io_text(errno));
  mosquitto* m = session->m;

  auto check = [](int rc, std::string_view what) -> std::expected<void, std::string> {
    if (rc != MOSQ_ERR_SUCCESS)
      return std::unexpected(fmt::format("{}: {}", what, library_text(rc)));
    return {};
  };
  std::expected<void, std::string> r;
  if (!(r = check(mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5),
                  "protocol version")))
    return std::unexpected(r.error());
  // The system trust store (OpenSSL's default paths, which honour
  // SSL_CERT_FILE) and host-name verification; there is no way to turn
  // verification off. Without SSL_CTX_WITH_DEFAULTS = 0 the library refuses
  // the second connect on the same handle (it then reuses its SSL_CTX).
  if (!(r = check(mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1), "TLS trust store")))
    return std::unexpected(r.error());
  if (!(r = check(mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0), "TLS context")))
    return std::unexpected(r.error());
  if (!(r = check(mosquitto_tls_insecure_set(m, false), "TLS verification")))
    return std::unexpected(r.error());
  if (!(r = check(mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1), "TCP_NODELAY")))
    return std::unexpected(r.error());
  // The library enforces its Receive Maximum (20 by default) and drops the
  // connection when the broker overshoots it; 65535 is the protocol's
  // "no limit".
  if (!(r = check(mosquitto_int_option(m, MOSQ_OPT_RECEIVE_MAXIMUM, 65535), "receive maximum")))
    return std::unexpected(r.error());
  if (!(r = check(mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, options.inflight_limit),
                  "send maximum")))
    return std::unexpected(r.error());
  if (!(r = check(mosquitto_username_pw_set(m, options.username.c_str(), options.password.c_str()),
                  "credentials")))
    return std::unexpected(r.error());
  if (options.last_will) {
    const LastWill& w = *options.last_will;
    if (!(r = check(
              mosquitto_will_set_v5(m, w.topic.c_str(), static_cast<int>(w.payload.size()),
                                    w.payload.data(), static_cast<int>(w.qos), w.retain, nullptr),
              "last will")))
      return std::unexpected(r.error());
  }

  mosquitto_log_callback_set(m, on_log);
  mosquitto_connect_v5_callback_set(m, on_connect);
  mosquitto_message_v5_callback_set(m, on_message);
  mosquitto_publish_v5_callback_set(m, on_publish);
  mosquitto_subscribe_v5_callback_set(m, on_subscribe);
  mosquitto_unsubscribe_v5_callback_set(m, on_unsubscribe);
  mosquitto_disconnect_v5_callback_set(m, on_disconnect);

  // There is no asynchronous connect that takes CONNECT properties. The
  // synchronous one stores them on the handle before it checks its other
  // arguments, and every later connect_async sends the stored ones: so it
  // is called with a keep-alive the library refuses, which stores the
  // properties and returns without connecting.
  mosquitto_property* props = nullptr;
  if (options.session_expiry_secs)
    mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                 *options.session_expiry_secs);
  if (options.max_packet_size)
    mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, *options.max_packet_size);
  if (props) {
    const int rc = mosquitto_connect_bind_v5(m, options.host.c_str(), options.port,
                                             /*keepalive=*/1, nullptr, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_INVAL)
      return std::unexpected(fmt::format("storing CONNECT properties: {}", library_text(rc)));
  }
  return session;
}

}  // namespace corvanta::sdk_mqtt::detail
