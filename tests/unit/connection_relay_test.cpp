// The local connections between clients and gRPC: how many may be open, and
// when an idle one is closed. Raw sockets stand for clients that send
// nothing, or that hold a stream of their own frames; gRPC channels for
// clients that call.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "src/services/grpc/connection_relay.h"
#include "src/services/grpc/health.h"
#include "src/services/grpc/hpack.h"
#include "src/services/grpc/texts.h"
#include "tests/unit/local_server.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/peers.h"

namespace corvanta::daemon {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
const std::string kEmptySettings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string out;
  for (const int shift : {16, 8, 0}) out.push_back(static_cast<char>(payload.size() >> shift));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (const int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(stream >> shift));
  out.append(payload);
  return out;
}

// A health Watch of the server as a whole: its stream stays open.
std::string watch_request(std::uint32_t stream) {
  std::string block;
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{":method", "POST"},
                                                        {":scheme", "http"},
                                                        {":path", "/grpc.health.v1.Health/Watch"},
                                                        {":authority", "localhost"},
                                                        {"content-type", "application/grpc"},
                                                        {"te", "trailers"}})
    hpack::encode_literal(block, name, value);
  return frame(0x1, 0x4, stream, block) + frame(0x0, 0x1, stream, std::string(5, '\0'));
}

std::shared_ptr<grpc::Channel> own_channel(const std::string& path) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
  return grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), args);
}

// A health Check that waits for the channel to connect: a connection refused
// at the cap while the one told to make room is still being closed (its
// grace, then the accept loop seeing it end) is made again.
grpc::Status check(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext context;
  context.set_wait_for_ready(true);
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::health::v1::HealthCheckRequest request;
  grpc::health::v1::HealthCheckResponse answer;
  return stub->Check(&context, request, &answer);
}

asio::awaitable<void> serve_on(int listen_fd, grpc::Server& server, ConnectionLimits limits) {
  const auto ex = co_await asio::this_coro::executor;
  ListenAcceptor acceptor(ex, asio::generic::stream_protocol(AF_UNIX, 0), listen_fd);
  ConnectionTasks connections(ex);
  auto methods = std::make_shared<const MethodTable>();
  co_await serve_connections(acceptor, server, methods, connections, limits);
}

// One client connection that sends the preface and nothing else.
struct RawClient {
  explicit RawClient(const std::string& path) : fd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string hello = std::string(kPreface) + kEmptySettings;
    // A refused one may be closed before this is sent.
    ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  }
  ~RawClient() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // One read of what the server sends, waiting up to `wait`: how much came,
  // 0 at the server's end, nothing when nothing came.
  std::optional<std::size_t> read_some(std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return 0;
    received.append(buffer, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
  // Everything the server sends until it closes (bounded); false when it
  // did not close in time.
  bool read_to_end(std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      if (read_some(left) == 0u) return true;
    }
  }
  void send(std::string_view bytes) {
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads until the server has sent a frame of `type` (bounded).
  bool read_until(char type) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (frame_types().find(type) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (read_some(100ms) == 0u) return false;
    }
    return true;
  }
  // Whether the server's first frames come before its end (bounded).
  bool served() {
    for (int i = 0; i < 150; ++i) {
      const auto n = read_some(100ms);
      if (n) return *n > 0;
    }
    ADD_FAILURE() << "neither served nor closed";
    return false;
  }
  // The type of each frame the server sent, after what it sent first.
  std::string frame_types() const { return types_of(received); }
  static std::string types_of(std::string_view frames) {
    std::string out;
    for (std::size_t at = 0; at + 9 <= frames.size();) {
      const auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(frames[at + i]); };
      out.push_back(static_cast<char>('0' + u(3)));
      at += 9 + ((std::size_t{u(0)} << 16) | (std::size_t{u(1)} << 8) | u(2));
    }
    return out;
  }
  // Waits until a frame of `type` has come and is still unread (bounded).
  bool unread(char type) {
    for (const auto until = std::chrono::steady_clock::now() + 15s;
         std::chrono::steady_clock::now() < until;) {
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0 && types_of({buffer, static_cast<std::size_t>(n)}).find(type) != std::string::npos)
        return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  int fd;
  std::string received;
};

class ConnectionRelay : public ::testing::Test {
 protected:
  ConnectionRelay()
      : dir_(std::filesystem::temp_directory_path() / ("relay-test-" + std::to_string(::getpid()))),
        path_((dir_ / "edge.sock").string()) {
    std::filesystem::create_directories(dir_);
    auto [table, reporter] = new_health_table();
    table_ = table;
    reporter_.emplace(std::move(reporter));
    health_.emplace(rt_.context().get_executor(), table_);
    server_.emplace(std::vector<grpc_bridge::AsyncService*>{&*health_});
  }
  ~ConnectionRelay() override {
    if (serving_) {
      serving_->cancel();
      EXPECT_TRUE(serving_->wait());
    }
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  void serve(ConnectionLimits limits) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 64), 0);
    serving_.emplace(rt_.spawn(serve_on(fd, server_->server(), limits)));
  }

  std::size_t refusal_warnings() const {
    std::size_t n = 0;
    for (const auto& r : log_.records())
      if (r.level == base::log::Level::Warn && r.message.starts_with("Too many local connections"))
        ++n;
    return n;
  }

  test::LogCapture log_;
  test::Runtime rt_{2};
  std::filesystem::path dir_;
  std::string path_;
  std::shared_ptr<HealthTable> table_;
  std::optional<HealthReporter> reporter_;
  std::optional<HealthRoute> health_;
  std::optional<test::LocalServer> server_;
  std::optional<test::Runtime::Task<void>> serving_;
};

TEST(ConnectionLimits, KeepDescriptorsForTheDaemonAndStillServeUnderALowLimit) {
  struct Case {
    std::size_t open_files;
    std::size_t most_open;
  };
  const std::vector<Case> cases{
      {1024, 256},     // 256 kept, three descriptors each for the rest
      {100000, 1024},  // no more than a local API needs
      {256, 42},       // half kept under a low limit
      {64, 10},       {0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open_files);
    const ConnectionLimits limits = connection_limits(c.open_files);
    EXPECT_EQ(limits.most_open, c.most_open);
    EXPECT_EQ(limits.idle_close, kIdleClose);
  }
}

TEST_F(ConnectionRelay, TheNewestBeyondTheCapIsClosedAtOnceWhenEveryOneHoldsAStream) {
  serve(ConnectionLimits{2, 10min});
  RawClient first(path_), second(path_);
  for (RawClient* c : {&first, &second}) {
    c->send(watch_request(1));
    ASSERT_TRUE(c->read_until('0'));  // the first answer: the stream is open
  }
  // Each refusal episode is told once.
  for (int episode = 1; episode <= 2; ++episode) {
    SCOPED_TRACE(episode);
    for (int i = 0; i < 3; ++i) {
      RawClient refused(path_);
      ASSERT_TRUE(refused.read_to_end());
      EXPECT_EQ(refused.received, "");  // not even gRPC's settings
    }
    EXPECT_EQ(refusal_warnings(), static_cast<std::size_t>(episode));
    // One ends: a new one gets in once the relay has seen it end (those
    // before are refused in the same episode).
    second.close();
    std::optional<RawClient> again;
    for (const auto until = std::chrono::steady_clock::now() + 15s;
         std::chrono::steady_clock::now() < until;) {
      again.emplace(path_);
      if (again->served()) break;
    }
    EXPECT_EQ(again->frame_types().substr(0, 1), "4");  // gRPC's SETTINGS
    again->send(watch_request(1));
    ASSERT_TRUE(again->read_until('0'));
    std::swap(second.fd, again->fd);
  }
  EXPECT_EQ(refusal_warnings(), 2u);
  EXPECT_FALSE(first.read_to_end(100ms));  // the first is still open
}

TEST_F(ConnectionRelay, TheLongestIdleMakesRoomAtTheCap) {
  serve(ConnectionLimits{3, 10min});
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawClient>(path_));
    ASSERT_TRUE(idle.back()->served());
  }
  // Each new client's call is served; the oldest idle goes, after a GOAWAY,
  // and then the next: the callers, idle since their calls, come after them.
  std::vector<std::shared_ptr<grpc::Channel>> callers;
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    callers.push_back(own_channel(path_));
    const grpc::Status status = check(callers.back());
    EXPECT_TRUE(status.ok()) << status.error_message();
    ASSERT_TRUE(idle[i]->read_to_end());
    EXPECT_EQ(idle[i]->frame_types().back(), '7');  // GOAWAY, last
  }
  EXPECT_FALSE(idle[2]->read_to_end(100ms));
  EXPECT_EQ(refusal_warnings(), 1u);
}

// A call that starts as the idle close goes, its HEADERS written while the
// GOAWAY waits unread: the stream is refused (REFUSED_STREAM, which gRPC
// retries on a new connection) rather than written into a closed connection
// ("Broken pipe"). The relay reads on after the GOAWAY until the client
// closes or the grace ends.
TEST_F(ConnectionRelay, AStreamOpenedAsTheIdleCloseGoesIsRefused) {
  serve(ConnectionLimits{16, 50ms});
  RawClient late(path_);
  ASSERT_TRUE(late.unread('7'));
  late.send(watch_request(1));
  ASSERT_TRUE(late.read_until('3'));
  const std::string refused("\x00\x00\x04\x03\x00\x00\x00\x00\x01\x00\x00\x00\x07", 13);
  EXPECT_NE(late.received.find(refused), std::string::npos) << "RST_STREAM 1 REFUSED_STREAM";
  EXPECT_EQ(late.frame_types().find('1'), std::string::npos) << "nothing of gRPC's for it";
  ASSERT_TRUE(late.read_to_end(5s)) << "closed when the grace ends";
}

TEST_F(ConnectionRelay, AConnectionWithNoStreamOpenIsClosedAfterAGoAway) {
  serve(ConnectionLimits{16, 100ms});
  auto channel = grpc::CreateChannel("unix:" + path_, grpc::InsecureChannelCredentials());
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext watching;
  grpc::health::v1::HealthCheckRequest request;
  auto watch = stub->Watch(&watching, request);
  grpc::health::v1::HealthCheckResponse answer;
  ASSERT_TRUE(watch->Read(&answer));

  // Two idle ones in turn: the time of two idle periods at least.
  for (int i = 0; i < 2; ++i) {
    RawClient idle(path_);
    ASSERT_TRUE(idle.read_to_end());
    EXPECT_EQ(idle.frame_types().back(), '7');  // GOAWAY, last
  }
  // The connection with the stream open is still served.
  reporter_->set_serving_status("", ServingStatus::NotServing);
  ASSERT_TRUE(watch->Read(&answer));
  EXPECT_EQ(answer.status(), grpc::health::v1::HealthCheckResponse::NOT_SERVING);
  watching.TryCancel();
  while (watch->Read(&answer)) {
  }
  watch->Finish();
  // Once its stream has ended it is closed too, and the channel connects
  // again for its next call.
  EXPECT_TRUE(
      channel->WaitForStateChange(GRPC_CHANNEL_READY, std::chrono::system_clock::now() + 15s));
  grpc::ClientContext checking;
  checking.set_deadline(std::chrono::system_clock::now() + 15s);
  EXPECT_TRUE(stub->Check(&checking, request, &answer).ok());
}

}  // namespace
}  // namespace corvanta::daemon
