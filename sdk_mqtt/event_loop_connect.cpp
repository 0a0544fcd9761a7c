// Making the connection: the broker's name resolved, then one connect per
// address family in the resolver's order, all within the connect time-out.
#include <mosquitto.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <type_traits>
#include <vector>

#include "runtime/blocking_pool.h"
#include "sdk_mqtt/event_loop.h"
#include "sdk_mqtt/event_loop_session.h"

namespace corvanta::sdk_mqtt {

namespace {

using detail::io_text;
using detail::library_text;
using detail::throw_if_cancelled;

// The library keeps the first address whose connect starts, and an
// unanswered one is only found out later. Its bind address restricts a
// connect to one family, so each family gets an attempt of its own.
const char* any_address(int family) {
  return family == AF_INET6 ? "::" : "0.0.0.0";
}

// The families of the name's addresses in the resolver's order, or the
// resolver's error code.
std::expected<std::vector<int>, int> resolve_families(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
    return std::unexpected(rc);
  std::vector<int> families;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (std::find(families.begin(), families.end(), a->ai_family) == families.end())
      families.push_back(a->ai_family);
  }
  freeaddrinfo(found);
  return families;
}

// `job`'s result from the blocking pool, or nothing when `deadline` came
// first (the job then runs on by itself).
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> on_pool_until(
    asio::steady_timer& timer, std::chrono::steady_clock::time_point deadline, F job) {
  using namespace asio::experimental::awaitable_operators;
  timer.expires_at(deadline);
  auto raced = co_await (runtime::spawn_blocking(std::move(job)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_await throw_if_cancelled();
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

}  // namespace

asio::awaitable<void> EventLoop::connect() {
  // A connect abandoned at its time-out may still be resolving on the pool;
  // the handle is its until it returns.
  if (busy_) {
    while (!busy_->borrow()) {
      const bool open = co_await busy_->changed();
      if (!open) break;
    }
    busy_.reset();
  }
  detach();
  session_->reset_connection();
  // The state stays Idle until the socket is attached, so that a cancelled
  // connect leaves the loop to connect anew.
  state_ = State::Idle;
  families_.clear();
  connect_deadline_ = std::chrono::steady_clock::now() + options_.connect_timeout;

  auto resolve = [host = options_.host] { return resolve_families(host); };
  auto resolved = co_await on_pool_until(*timer_, connect_deadline_, std::move(resolve));
  if (!resolved) {
    fail(connection_error::Timeout{});
    co_return;
  }
  auto& families = *resolved;
  if (!families) {
    fail(connection_error::Resolve{gai_strerror(families.error())});
    co_return;
  }
  if (families->empty()) {
    fail(connection_error::Resolve{gai_strerror(EAI_NONAME)});
    co_return;
  }
  families_.assign(families->begin(), families->end());
  co_await connect_next_family();
}

asio::awaitable<void> EventLoop::connect_next_family() {
  next_family_ = false;
  for (;;) {
    detach();
    state_ = State::Idle;
    const int family = families_.front();
    families_.pop_front();
    // An unanswered address leaves time for the families after it.
    const auto now = std::chrono::steady_clock::now();
    attempt_deadline_ = now + (connect_deadline_ - now) / static_cast<int>(families_.size() + 1);

    // getaddrinfo() runs inside the library's connect: keep it off the event
    // loop. Nothing else touches the handle meanwhile.
    auto [done_tx, done_rx] = runtime::watch::channel<bool>(false);
    auto job = [session = session_, host = options_.host, port = options_.port,
                keep_alive = options_.keep_alive_secs, bind = any_address(family),
                done = std::move(done_tx)]() mutable -> std::pair<int, int> {
      errno = 0;
      const int rc = mosquitto_connect_bind_async(session->m, host.c_str(), port, keep_alive, bind);
      const int err = errno;
      done.send(true);
      return {rc, err};
    };
    // Until the call has returned (also when this wait is given up).
    busy_ = std::move(done_rx);
    const auto called = co_await on_pool_until(*timer_, connect_deadline_, std::move(job));
    if (!called) {
      fail(connection_error::Timeout{});
      co_return;
    }
    busy_.reset();
    const auto [rc, err] = *called;
    if (rc == MOSQ_ERR_ERRNO && !families_.empty()) continue;  // refused at once
    if (rc != MOSQ_ERR_SUCCESS) {
      switch (rc) {
        case MOSQ_ERR_EAI:
          fail(connection_error::Resolve{gai_strerror(err)});
          break;
        case MOSQ_ERR_ERRNO:
          fail(connection_error::Io{io_text(err)});
          break;
        case MOSQ_ERR_TLS: {
          std::string text = session_->take_tls_error();
          fail(connection_error::Tls{text.empty() ? library_text(rc) : text});
          break;
        }
        default:
          fail(connection_error::Library{library_text(rc)});
      }
      co_return;
    }
    const int fd = mosquitto_socket(session_->m);
    if (fd < 0) {
      fail(connection_error::Closed{});
      co_return;
    }
    attach(fd);
    state_ = State::Connecting;
    co_return;
  }
}

bool EventLoop::try_next_family() {
  if (families_.empty()) return false;
  detach();
  state_ = State::Idle;
  next_family_ = true;
  return true;
}

}  // namespace corvanta::sdk_mqtt
