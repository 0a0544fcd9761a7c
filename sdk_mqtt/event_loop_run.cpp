// Driving a client's event loop: connection errors retried with back-off,
// the status kept, events handed to the client's broadcast.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "sdk_mqtt/client_detail.h"
#include "sdk_mqtt/event_loop.h"

namespace corvanta::sdk_mqtt {

namespace {

// Two nested loops drive the client: the inner one polls until it has an event or a final refusal,
// the outer one passes each event to the client's messages and starts over. A retried error stays
// inside the inner loop and shows only as a status, a log line and the flag returned with the next
// event. Ending or cancelling the outer coroutine closes the request channel.
constexpr std::string_view kTarget = "corvanta_sdk_mqtt::client";

}  // namespace

std::optional<std::chrono::milliseconds> Backoff::next_delay() {
  using namespace std::chrono_literals;
  ++attempts_;
  // Successive calls give 1, 2, 4, 8, 16, 32 and then 60 s, as 64 is capped.
  current_ = current_ ? std::min<std::chrono::milliseconds>(*current_ * 2, 60s) : 1000ms;
  return current_;
}

Sleeper real_sleeper() {
  return [](std::chrono::milliseconds delay) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  };
}

asio::awaitable<std::expected<PolledEvent, ConnectionError>> mqtt_event_loop_poll(
    MqttClient& client, Backoff& backoff, const Sleeper& sleeper) {
  detail::EventLoopCell& cell = client.event_loop();
  bool after_retry = false;
  for (;;) {
    // Declared outside the locked block, so the mutex is released before the back-off sleep and is
    // not held through it.
    std::optional<std::expected<Event, ConnectionError>> r;
    {
      co_await cell.mutex.lock();
      runtime::AsyncMutex::Unlock unlock{cell.mutex};
      r = co_await cell.loop->poll();
    }
    if (*r) {
      PolledEvent polled{std::move(**r), after_retry};
      co_return std::move(polled);
    }
    if (is_final_refusal(r->error())) co_return std::unexpected(std::move(r->error()));
    const auto delay = backoff.next_delay();
    if (!delay) co_return std::unexpected(std::move(r->error()));
    after_retry = true;
    const std::string text = r->error().display();
    set_client_status(client, ConnectionStatus::failed(text));
    base::log::error(kTarget, "Error while polling MQTT event loop: {}\n -> Retrying in {:.1f}s...",
                     text, static_cast<double>(delay->count()) / 1000.0);
    co_await sleeper(*delay);
  }
}

asio::awaitable<std::expected<void, MqttSdkError>> run_event_loop(
    std::shared_ptr<MqttClient> client, Sleeper sleeper) {
  // Once nobody drives this client, a publisher waiting for room would wait
  // for ever: fail it, and every later one, at once.
  struct CloseRequests {
    // The reference stays valid in the destructor: the coroutine's `client` parameter outlives its
    // locals, also on cancellation.
    MqttClient& client;
    ~CloseRequests() { client.event_loop().loop->close_requests(); }
  } close_requests{*client};

  for (;;) {
    // A new one for each event, so any event received puts the next delay back to 1 s.
    Backoff backoff;
    auto event = co_await mqtt_event_loop_poll(*client, backoff, sleeper);
    if (!event) {
      const std::string text = event.error().display();
      set_client_status(*client, ConnectionStatus::failed(text));
      co_return std::unexpected(mqtt_sdk_error::Connection{InnerError{text, debug(event.error())}});
    }
    set_client_status(*client, ConnectionStatus::connected());
    if (event->after_retry) base::log::info(kTarget, "MQTT connection restored");
    // A failure here costs only this event; the connection and the loop go on.
    if (auto handled = handle_mqtt_event(client->messages(), std::move(event->event)); !handled)
      base::log::error(kTarget, "Error while handling MQTT event: {}", handled.error());
  }
}

}  // namespace corvanta::sdk_mqtt
