#include "src/services/grpc/connection_relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>

#include <grpcpp/server_posix.h>

#include "base/log.h"
#include "base/memory.h"
#include "src/services/grpc/texts.h"

namespace corvanta::daemon {

namespace {

constexpr std::string_view kAcceptFailed = "Failed to accept a connection, retrying: {}";
constexpr std::string_view kAtCap =
    "Too many local connections ({} open): the longest idle ones are closed to make room for new "
    "ones, new ones while none is idle";

// How long a client told to go away may still send (a call it started as the
// GOAWAY went is refused, and its library retries it elsewhere) before its
// connection is closed, if it does not close it first; also what a GOAWAY
// may take to reach a client that does not read.
constexpr std::chrono::milliseconds kGoAwayGrace{1'000};
// A connection told to make room holds its descriptors until it has closed
// (up to the grace): at most a sixteenth of the cap more are open meanwhile,
// and a new one beyond that is closed at once.
constexpr std::size_t kBeyondCapShare = 16;
// Peaks of fewer connections leave little to give back.
constexpr std::size_t kTrimAfterConnections = 64;
// gRPC frees its side of an ended connection on its own threads, a little
// after ours has gone: the heap is trimmed this much later.
constexpr std::chrono::milliseconds kTrimDelay{1'000};

using Local = asio::local::stream_protocol;
using Client = asio::generic::stream_protocol::socket;
using Clock = std::chrono::steady_clock;
// Since when no stream has been open on a connection; nothing while one is,
// or once the connection is going away.
using IdleSince = std::optional<Clock::time_point>;

constexpr std::size_t kReadBytes = 32 * 1024;
// A reader pauses while this much waits to be written either way.
constexpr std::size_t kHighWater = 64 * 1024;

// Wakes every waiter: a timer that never expires, cancelled.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}
  void notify() { timer_.cancel(); }
  asio::awaitable<void> wait() {
    auto op = timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(op);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }

 private:
  asio::steady_timer timer_;
};

// What waits to be written to one socket.
struct Outbox {
  explicit Outbox(const asio::any_io_executor& ex) : wake(ex) {}
  std::string queued;
  bool writing = false;
  Signal wake;
  bool idle() const { return queued.empty() && !writing; }
  void take(std::string& from) {
    if (from.empty()) return;
    if (queued.empty()) {
      queued.swap(from);
    } else {
      queued += from;
    }
    from.clear();
    wake.notify();
  }
};

// One connection; everything below runs on the connection task's strand.
struct Relay {
  Relay(const asio::any_io_executor& ex, Client c, Local::socket g,
        std::shared_ptr<const MethodTable> methods, runtime::watch::Sender<IdleSince> idle)
      : client(std::move(c)),
        grpc(std::move(g)),
        guard(std::move(methods)),
        to_client(ex),
        to_grpc(ex),
        drained(ex),
        idle_since(std::move(idle)) {}

  Client client;
  Local::socket grpc;
  WireGuard guard;
  Outbox to_client;
  Outbox to_grpc;
  Signal drained;
  // Told to go away: gRPC's side is done with, the client's is still read.
  bool closing = false;
  // For the accept loop, which closes the longest idle at the cap.
  runtime::watch::Sender<IdleSince> idle_since;
  bool busy = false;  // as last told

  void hand_over() {
    send(client, to_client, guard.to_client());
    send(grpc, to_grpc, guard.to_grpc());
    if (closing || guard.streams_open() == busy) return;
    busy = !busy;
    idle_since.send(busy ? IdleSince{} : IdleSince{Clock::now()});
  }

  // Written at once while nothing waits before it (the sockets do not
  // block); what the socket does not take goes to its writer.
  template <class Socket>
  static void send(Socket& socket, Outbox& box, std::string& bytes) {
    if (bytes.empty()) return;
    if (box.idle()) {
      error_code ec;
      const std::size_t n = socket.write_some(asio::buffer(bytes), ec);
      if (!ec) bytes.erase(0, n);
      if (bytes.empty()) return;
    }
    box.take(bytes);
  }

  // Tells the client to go away, at once where it was found idle: a stream
  // it opens from here on is refused.
  void go_away() {
    if (closing) return;
    closing = true;
    idle_since.send(IdleSince{});
    guard.go_away();
    hand_over();
  }

  asio::awaitable<void> room() {
    while (to_client.queued.size() > kHighWater || to_grpc.queued.size() > kHighWater)
      co_await drained.wait();
  }
};

template <class Socket>
asio::awaitable<void> write_loop(Socket& socket, Outbox& box, Signal& drained) {
  std::string sending;
  for (;;) {
    while (box.queued.empty()) co_await box.wake.wait();
    sending.swap(box.queued);
    box.writing = true;
    auto op = asio::async_write(socket, asio::buffer(sending), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(op);
    box.writing = false;
    sending.clear();
    drained.notify();
    if (ec) co_return;
  }
}

// One side's bytes through the guard until that side ends or sends what the
// guard cannot follow. When gRPC's side ends (gRPC closes the connection
// after its GOAWAY), what it wrote still reaches the client first; gRPC's
// side is `flush_at_end`'s.
template <class Socket>
asio::awaitable<void> pump(Relay& r, Socket& from, void (WireGuard::*feed)(std::string_view),
                           Outbox* flush_at_end) {
  std::array<char, kReadBytes> buffer;
  for (;;) {
    auto op = from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(op);
    if (ec) break;
    if (r.closing && flush_at_end) continue;
    (r.guard.*feed)(std::string_view(buffer.data(), n));
    if (r.guard.broken()) co_return;
    r.hand_over();
    co_await r.room();
  }
  if (!flush_at_end) co_return;
  // Told to go away, the client's end or the grace ends the connection.
  if (r.closing) co_await runtime::sleep_for(kGoAwayGrace);
  while (!flush_at_end->idle()) co_await r.drained.wait();
}

// Goes away once no stream has been open for a whole `idle` period (looked
// at once a period, so the connection was idle for one to two periods).
asio::awaitable<void> idle_for(Relay& r, std::chrono::milliseconds idle) {
  std::uint64_t seen = r.guard.streams_opened();
  for (;;) {
    co_await runtime::sleep_for(idle);
    const std::uint64_t opened = r.guard.streams_opened();
    if (!r.guard.streams_open() && opened == seen) break;
    seen = opened;
  }
  r.go_away();
}

// Goes away when the accept loop asks for room while no stream is open; one
// that a stream opened on meanwhile stays.
asio::awaitable<void> asked_for_room(Relay& r, runtime::watch::Receiver<std::uint64_t>& asked) {
  for (;;) {
    const bool open = co_await asked.changed();
    if (!open) {
      // The accept loop has ended: no one asks again.
      const auto ex = co_await asio::this_coro::executor;
      Signal never(ex);
      co_await never.wait();
    }
    if (!r.guard.streams_open()) break;
  }
  r.go_away();
}

// Once idle or asked for room, the client is told to go away; the connection
// is closed when the client closes it or the grace ends, the client's
// streams opened meanwhile refused.
asio::awaitable<void> go_away_when_idle(Relay& r, std::chrono::milliseconds idle,
                                        runtime::watch::Receiver<std::uint64_t>& asked) {
  auto idling = idle_for(r, idle);
  auto asking = asked_for_room(r, asked);
  co_await runtime::race(std::move(idling), std::move(asking));
  co_await runtime::sleep_for(kGoAwayGrace);
}

asio::awaitable<std::monostate> relay_connection(Client client, Local::socket grpc,
                                                 std::shared_ptr<const MethodTable> methods,
                                                 std::chrono::milliseconds idle,
                                                 runtime::watch::Sender<IdleSince> idle_since,
                                                 runtime::watch::Receiver<std::uint64_t> asked) {
  const auto ex = co_await asio::this_coro::executor;
  Relay r(ex, std::move(client), std::move(grpc), std::move(methods), std::move(idle_since));
  error_code ignored;
  r.client.non_blocking(true, ignored);
  r.grpc.non_blocking(true, ignored);
  auto from_client = pump(r, r.client, &WireGuard::from_client, nullptr);
  auto from_grpc = pump(r, r.grpc, &WireGuard::from_grpc, &r.to_client);
  auto writing_client = write_loop(r.client, r.to_client, r.drained);
  auto writing_grpc = write_loop(r.grpc, r.to_grpc, r.drained);
  auto idling = go_away_when_idle(r, idle, asked);
  co_await runtime::race(std::move(from_client), std::move(from_grpc), std::move(writing_client),
                         std::move(writing_grpc), std::move(idling));
  co_return std::monostate{};
}

bool out_of_resources(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// What the accept loop holds of an open connection.
struct Served {
  runtime::watch::Receiver<IdleSince> idle_since;
  runtime::watch::Sender<std::uint64_t> room;  // asks it to go away when idle
  IdleSince asked;                             // the idle time it was asked at
};

// The open connections by task id, shared by the accept loop and the reaper
// (both on one strand).
struct OpenConnections {
  std::unordered_map<std::uint64_t, Served> served;
  std::size_t peak = 0;  // since the heap was last trimmed
};

// The connection's other end goes to gRPC; the relay becomes a task.
std::expected<void, error_code> hand_over(Client client, grpc::Server& server,
                                          const std::shared_ptr<const MethodTable>& methods,
                                          ConnectionTasks& connections,
                                          std::chrono::milliseconds idle, OpenConnections& open) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0)
    return std::unexpected(error_code(errno, boost::system::system_category()));
  error_code ec;
  const int family = client.local_endpoint(ec).protocol().family();
  if (!ec && (family == AF_INET || family == AF_INET6)) {
    const int on = 1;
    ::setsockopt(client.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  const auto ex = runtime::task_executor(client.get_executor());
  Local::socket grpc_end(ex, Local(), pair[1]);
  grpc::AddInsecureChannelFromFd(&server, pair[0]);
  auto [idle_tx, idle_rx] = runtime::watch::channel<IdleSince>(Clock::now());
  auto [room_tx, room_rx] = runtime::watch::channel<std::uint64_t>(0);
  const auto task =
      connections.spawn(relay_connection(std::move(client), std::move(grpc_end), methods, idle,
                                         std::move(idle_tx), std::move(room_rx)));
  open.served.emplace(task.id().value, Served{std::move(idle_rx), std::move(room_tx), {}});
  open.peak = std::max(open.peak, open.served.size());
  return {};
}

// Asks the connection idle longest to go away; false when every one holds a
// stream or was asked already. A scan of the open ones: it runs only when
// an accept finds the cap reached, and watches are read under their locks,
// each connection being on a strand of its own.
bool make_room(OpenConnections& open) {
  Served* oldest = nullptr;
  IdleSince since;
  for (auto& [id, s] : open.served) {
    const IdleSince idle = s.idle_since.borrow();
    if (idle && idle != s.asked && (!since || *idle < *since)) {
      since = idle;
      oldest = &s;
    }
  }
  if (!oldest) return false;
  oldest->asked = since;
  oldest->room.send_if_modified([](std::uint64_t& asks) {
    ++asks;
    return true;
  });
  return true;
}

asio::awaitable<void> accept_loop(ListenAcceptor& acceptor, grpc::Server& server,
                                  const std::shared_ptr<const MethodTable>& methods,
                                  ConnectionTasks& connections, const ConnectionLimits& limits,
                                  OpenConnections& open,
                                  runtime::watch::Sender<std::uint64_t>& spawned,
                                  runtime::watch::Receiver<std::uint64_t>& ended) {
  using namespace std::chrono_literals;
  std::chrono::milliseconds pause{0};
  std::uint64_t count = 0;
  const std::size_t beyond = std::max<std::size_t>(1, limits.most_open / kBeyondCapShare);
  bool at_cap = false;
  for (;;) {
    auto accept = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    auto [ec, client] = co_await std::move(accept);
    if (ec == asio::error::operation_aborted) co_return;
    const bool full = open.served.size() >= limits.most_open;
    if (!ec && full) {
      if (!at_cap) base::log::warn(texts::kServerTarget, kAtCap, open.served.size());
      at_cap = true;
      // The newest goes when none is idle: a client holding a stream keeps it.
      if (open.served.size() >= limits.most_open + beyond || !make_room(open)) continue;
    }
    if (!ec) {
      auto handed =
          hand_over(std::move(client), server, methods, connections, limits.idle_close, open);
      if (handed) {
        pause = 0ms;
        if (!full) at_cap = false;
        spawned.send(++count);
        continue;
      }
      ec = handed.error();
    }
    if (!out_of_resources(ec)) continue;
    if (pause == 0ms) {
      base::log::warn(texts::kServerTarget, kAcceptFailed, ec.message());
      pause = 10ms;
    } else {
      pause = std::min<std::chrono::milliseconds>(pause * 2, 1s);
    }
    // A connection that ends frees descriptors: try again then.
    auto waiting = runtime::sleep_for(pause);
    auto freed = ended.changed();
    co_await runtime::race(std::move(waiting), std::move(freed));
  }
}

// Collects the ended connections, telling the accept loop of each. Each
// connection's buffers go back to the heap when it ends, where glibc keeps
// them: once the open connections are down to half a peak or fewer, the
// trimmer is told.
asio::awaitable<void> reap(ConnectionTasks& connections, OpenConnections& open,
                           runtime::watch::Receiver<std::uint64_t>& spawned,
                           runtime::watch::Sender<std::uint64_t>& ended,
                           runtime::watch::Sender<std::uint64_t>& trim) {
  std::uint64_t count = 0;
  std::uint64_t trims = 0;
  for (;;) {
    auto exit = co_await connections.join_next();
    if (exit) {
      open.served.erase(exit->id.value);
      const std::size_t left = open.served.size();
      if (open.peak >= kTrimAfterConnections && left <= open.peak / 2) {
        open.peak = left;
        trim.send(++trims);
      }
      ended.send(++count);
      continue;
    }
    const bool open = co_await spawned.changed();
    if (!open) co_return;
  }
}

// Hands the heap's free pages back to the system a while after each request;
// requests made meanwhile are served by one more trim.
asio::awaitable<void> trim_heap(runtime::watch::Receiver<std::uint64_t>& requests) {
  for (;;) {
    const bool open = co_await requests.changed();
    if (!open) co_return;
    co_await runtime::sleep_for(kTrimDelay);
    base::memory::release_free_pages();
  }
}

}  // namespace

ConnectionLimits connection_limits(std::size_t open_files) {
  const std::size_t left = open_files - std::min(kReservedDescriptors, open_files / 2);
  return ConnectionLimits{std::min(kMostConnections, left / kDescriptorsPerConnection), kIdleClose};
}

asio::awaitable<void> serve_connections(ListenAcceptor& acceptor, grpc::Server& server,
                                        std::shared_ptr<const MethodTable> methods,
                                        ConnectionTasks& connections, ConnectionLimits limits) {
  auto [spawned_tx, spawned_rx] = runtime::watch::channel<std::uint64_t>(0);
  auto [ended_tx, ended_rx] = runtime::watch::channel<std::uint64_t>(0);
  auto [trim_tx, trim_rx] = runtime::watch::channel<std::uint64_t>(0);
  OpenConnections open;
  auto accepting =
      accept_loop(acceptor, server, methods, connections, limits, open, spawned_tx, ended_rx);
  auto reaping = reap(connections, open, spawned_rx, ended_tx, trim_tx);
  auto trimming = trim_heap(trim_rx);
  co_await runtime::race(std::move(accepting), std::move(reaping), std::move(trimming));
}

}  // namespace corvanta::daemon
