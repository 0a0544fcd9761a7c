// The bridge between gRPC's completion queue and our coroutines, through the health and
// reflection services on an in-process channel: decoding, every kind of
// stream, cancellation by the client and by the server's shutdown; and the
// fast path of a request stream and of a unary call, through a stand-in of
// the telemetry service whose link is a small channel. Also built under
// ThreadSanitizer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <gtest/gtest.h>

#include "proto/descriptor_sets.h"
#include "runtime/channel.h"
#include "src/services/grpc/call_bridge.h"
#include "src/services/grpc/health.h"
#include "src/services/grpc/reflection.h"
#include "telemetry.grpc.pb.h"
#include "tests/unit/local_server.h"

namespace corvanta::daemon {
namespace {

using namespace std::chrono_literals;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
namespace v1alpha = grpc::reflection::v1alpha;

namespace edge = com::corvanta::edge::v1;

// Telemetry's two methods over a link of two places: a payload is handed on
// right on the queue's thread when there is room, else the coroutine waits for room.
// A payload "decline" is never taken, so it always goes the coroutine's way.
class LinkRoute final : public grpc_bridge::AsyncService {
 public:
  LinkRoute(asio::any_io_executor ex, runtime::mpsc::Sender<std::string> link)
      : AsyncService(std::move(ex), edge::Telemetry::service_full_name()), link_(std::move(link)) {
    add_method("Publish", &LinkRoute::Publish);
    add_method("PublishOne", &LinkRoute::PublishOne);
  }

  void Publish(grpc_bridge::IncomingCall call) {
    auto handler = [this](grpc_bridge::RequestStream<edge::TelemetryRequest>& requests)
        -> asio::awaitable<grpc_bridge::CallResult<google::protobuf::Empty>> {
      requests.take_without_waiting([this](edge::TelemetryRequest& r) { return take(r); });
      for (;;) {
        auto next = co_await requests.next();
        if (!next) co_return google::protobuf::Empty{};
        if (!*next) co_return std::unexpected(next->error());
        auto sent = co_await link_.send(std::move(*(*next)->mutable_payload()));
        if (!sent) co_return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "closed"));
      }
    };
    grpc_bridge::client_stream_call<edge::TelemetryRequest, google::protobuf::Empty>(
        std::move(call), std::move(handler));
  }

  void PublishOne(grpc_bridge::IncomingCall call) {
    auto take_one = [this](edge::TelemetryRequest& r) -> std::optional<google::protobuf::Empty> {
      if (!take(r)) return std::nullopt;
      return google::protobuf::Empty{};
    };
    auto handler = [this](edge::TelemetryRequest r)
        -> asio::awaitable<grpc_bridge::CallResult<google::protobuf::Empty>> {
      auto sent = co_await link_.send(std::move(*r.mutable_payload()));
      if (!sent) co_return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "closed"));
      co_return google::protobuf::Empty{};
    };
    grpc_bridge::unary_call<edge::TelemetryRequest, google::protobuf::Empty>(
        std::move(call), std::move(take_one), std::move(handler));
  }

  std::atomic<int> taken{0};

 private:
  bool take(edge::TelemetryRequest& r) {
    if (r.payload() == "decline" || !link_.try_send(std::move(*r.mutable_payload()))) return false;
    ++taken;
    return true;
  }

  runtime::mpsc::Sender<std::string> link_;
};

// A server with the health and reflection routes and the link stand-in,
// served by four workers.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : guard_(asio::make_work_guard(io_)) {
    auto [table, reporter] = new_health_table();
    table_ = table;
    reporter_.emplace(std::move(reporter));
    auto index = build_reflection_index(
        {proto::health_descriptor_set(), proto::reflection_descriptor_set()});
    EXPECT_TRUE(index) << index.error();
    health_.emplace(io_.get_executor(), table_);
    reflection_.emplace(io_.get_executor(), *index);
    auto [link_tx, link_rx] = runtime::mpsc::channel<std::string>(2);
    link_.emplace(std::move(link_rx));
    link_route_.emplace(io_.get_executor(), std::move(link_tx));
    server_.emplace(
        std::vector<grpc_bridge::AsyncService*>{&*health_, &*reflection_, &*link_route_});
    for (int i = 0; i < 4; ++i) workers_.emplace_back([this] { io_.run(); });
    channel_ = server_->channel();
    stub_ = grpc::health::v1::Health::NewStub(channel_);
  }

  ~BridgeTest() override {
    if (server_->running()) shutdown(std::chrono::system_clock::now());
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
  }

  // Shutdown from a thread of its own, as the daemon does; false when it did
  // not return within ten seconds (a call that was never finished).
  bool shutdown(std::chrono::system_clock::time_point deadline) { return server_->stop(deadline); }

  grpc::Status raw_check(const std::string& bytes) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::ByteBuffer response;
    return grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel_.get(),
        grpc::internal::RpcMethod("/grpc.health.v1.Health/Check",
                                  grpc::internal::RpcMethod::NORMAL_RPC),
        &context, grpc_bridge::to_buffer(bytes), &response);
  }

  std::pair<grpc::StatusCode, std::string> check(const std::string& name,
                                                 HealthCheckResponse* out = nullptr) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    HealthCheckRequest request;
    request.set_service(name);
    HealthCheckResponse response;
    const grpc::Status s = stub_->Check(&context, request, &response);
    if (out) *out = response;
    return {s.error_code(), s.error_message()};
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::shared_ptr<HealthTable> table_;
  std::optional<HealthReporter> reporter_;
  std::optional<HealthRoute> health_;
  std::optional<ReflectionRoute> reflection_;
  std::optional<runtime::mpsc::Receiver<std::string>> link_;
  std::optional<LinkRoute> link_route_;
  std::optional<test::LocalServer> server_;
  std::vector<std::thread> workers_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::health::v1::Health::Stub> stub_;
};

edge::TelemetryRequest payload(std::string text) {
  edge::TelemetryRequest r;
  r.set_payload(std::move(text));
  return r;
}

TEST_F(BridgeTest, UnaryRequestsAreDecodedStrictly) {
  std::string at_limit = "\x0a";
  const std::size_t body = grpc_bridge::kMaxRequestBytes - 5;
  at_limit += std::string{char(0x80 | (body & 0x7f)), char(0x80 | ((body >> 7) & 0x7f)),
                          char(0x80 | ((body >> 14) & 0x7f)), char(body >> 21)};
  at_limit += std::string(body, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases{
      {"empty message: the default request", "", grpc::StatusCode::OK, ""},
      {"a known name", std::string("\x0a\x00", 2), grpc::StatusCode::OK, ""},
      {"an unknown name", "\x0a\x01x", grpc::StatusCode::NOT_FOUND, "service not registered"},
      {"truncated", "\x0a\x05x", grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: HealthCheckRequest.service: buffer underflow"},
      {"not UTF-8", "\x0a\x01\xff", grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: HealthCheckRequest.service: invalid string value: "
       "data is not UTF-8 encoded"},
      {"exactly the limit", at_limit, grpc::StatusCode::NOT_FOUND, "service not registered"},
      {"one byte over", at_limit + "\x10\x01"[0], grpc::StatusCode::OUT_OF_RANGE,
       "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 "
       "bytes"},
  };
  for (const Case& c : cases) {
    const grpc::Status s = raw_check(c.bytes);
    EXPECT_EQ(s.error_code(), c.code) << c.name;
    EXPECT_EQ(s.error_message(), c.message) << c.name;
  }
}

TEST_F(BridgeTest, CheckAnswersFromTheTable) {
  HealthCheckResponse response;
  EXPECT_EQ(check("", &response), std::make_pair(grpc::StatusCode::OK, std::string()));
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);
  // No entry until the first write of the health loop.
  EXPECT_EQ(check("com.corvanta.edge.v1.Telemetry"),
            std::make_pair(grpc::StatusCode::NOT_FOUND, std::string("service not registered")));
  set_edge_services_health(*reporter_, ServingStatus::NotServing);
  for (std::string_view name : kEdgeServiceNames) {
    EXPECT_EQ(check(std::string(name), &response).first, grpc::StatusCode::OK) << name;
    EXPECT_EQ(response.status(), HealthCheckResponse::NOT_SERVING) << name;
  }
  EXPECT_EQ(check(std::string(kProvisioningServiceName)).first, grpc::StatusCode::NOT_FOUND);
}

TEST_F(BridgeTest, WatchSeesEveryWriteAndEndsWhenTheClientCancels) {
  grpc::ClientContext context;
  HealthCheckRequest request;
  auto reader = stub_->Watch(&context, request);
  HealthCheckResponse item;
  ASSERT_TRUE(reader->Read(&item));
  EXPECT_EQ(item.status(), HealthCheckResponse::SERVING);
  // Each write is seen, an unchanged status included.
  for (ServingStatus s :
       {ServingStatus::NotServing, ServingStatus::NotServing, ServingStatus::Serving}) {
    reporter_->set_serving_status("", s);
    ASSERT_TRUE(reader->Read(&item));
    EXPECT_EQ(item.status(), static_cast<int>(s));
  }
  context.TryCancel();
  EXPECT_FALSE(reader->Read(&item));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // Nothing of the call is left to hold up a graceful stop.
  EXPECT_TRUE(shutdown(std::chrono::system_clock::now() + 60s));
}

TEST_F(BridgeTest, ShutdownDeadlineEndsAnOpenStream) {
  grpc::ClientContext context;
  auto reader = stub_->Watch(&context, HealthCheckRequest());
  HealthCheckResponse item;
  ASSERT_TRUE(reader->Read(&item));
  EXPECT_TRUE(shutdown(std::chrono::system_clock::now() + 100ms));
  EXPECT_FALSE(reader->Read(&item));
  EXPECT_FALSE(reader->Finish().ok());
}

// Calls of every kind open at once, each stopped at another place, with a
// request of every method still posted: the deadline ends them all, the
// call queue closes only after the last call is gone, and nothing of a call
// outlives the server.
TEST_F(BridgeTest, ShutdownDeadlineEndsEveryOpenCallWhereverItStands) {
  auto telemetry = edge::Telemetry::NewStub(channel_);
  auto reflection = v1alpha::ServerReflection::NewStub(channel_);
  const auto taken_at_least = [this](int n) {
    for (int i = 0; i < 10000 && link_route_->taken.load() < n; ++i)
      std::this_thread::sleep_for(1ms);
    return link_route_->taken.load() >= n;
  };
  struct Case {
    const char* name;
    // Opens the call and takes it to its place; then `ended` waits for its end.
    std::function<bool(grpc::ClientContext&)> open;
    std::function<grpc::Status()> ended;
  };
  std::unique_ptr<grpc::ClientReader<HealthCheckResponse>> watch;
  std::unique_ptr<
      grpc::ClientReaderWriter<v1alpha::ServerReflectionRequest, v1alpha::ServerReflectionResponse>>
      bidi;
  google::protobuf::Empty held_response, waiting_response;
  std::unique_ptr<grpc::ClientWriter<edge::TelemetryRequest>> held, waiting;
  const std::vector<Case> cases{
      {"a server stream waiting for a change",
       [&](grpc::ClientContext& c) {
         watch = stub_->Watch(&c, HealthCheckRequest());
         HealthCheckResponse item;
         return watch->Read(&item);
       },
       [&] {
         HealthCheckResponse item;
         while (watch->Read(&item)) {
         }
         return watch->Finish();
       }},
      {"a bidi stream waiting for its next request",
       [&](grpc::ClientContext& c) {
         bidi = reflection->ServerReflectionInfo(&c);
         v1alpha::ServerReflectionRequest request;
         request.set_list_services("");
         v1alpha::ServerReflectionResponse answer;
         return bidi->Write(request) && bidi->Read(&answer);
       },
       [&] {
         v1alpha::ServerReflectionResponse answer;
         while (bidi->Read(&answer)) {
         }
         return bidi->Finish();
       }},
      {"a client stream whose read the queue thread holds",
       [&](grpc::ClientContext& c) {
         held = telemetry->Publish(&c, &held_response);
         return held->Write(payload("a")) && taken_at_least(1);
       },
       [&] { return held->Finish(); }},
      {"a client stream whose coroutine waits for the link",
       [&](grpc::ClientContext& c) {
         waiting = telemetry->Publish(&c, &waiting_response);
         return waiting->Write(payload("b")) && taken_at_least(2) && waiting->Write(payload("c"));
       },
       [&] { return waiting->Finish(); }},
  };
  std::vector<grpc::ClientContext> contexts(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    ASSERT_TRUE(cases[i].open(contexts[i])) << cases[i].name;
  std::vector<std::future<grpc::Status>> ends;
  for (const Case& c : cases) ends.push_back(std::async(std::launch::async, c.ended));
  EXPECT_TRUE(shutdown(std::chrono::system_clock::now() + 200ms));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(ends[i].wait_for(10s), std::future_status::ready) << cases[i].name;
    EXPECT_FALSE(ends[i].get().ok()) << cases[i].name;
  }
}

TEST_F(BridgeTest, ReflectionAnswersEveryRequestOfAStream) {
  auto stub = v1alpha::ServerReflection::NewStub(channel_);
  grpc::ClientContext context;
  auto stream = stub->ServerReflectionInfo(&context);
  const std::vector<std::pair<std::string, std::string>> asks{
      {"list", ""},
      {"file", "health.proto"},
      {"symbol", "grpc.health.v1.Health.Watch"},
      {"symbol", "no.Such"}};
  // One answer per request, in order (the in-process transport does not
  // buffer: each answer is read before the next request is written).
  std::vector<v1alpha::ServerReflectionResponse> answers;
  for (const auto& [kind, what] : asks) {
    v1alpha::ServerReflectionRequest request;
    request.set_host("h");
    if (kind == "list") request.set_list_services(what);
    if (kind == "file") request.set_file_by_filename(what);
    if (kind == "symbol") request.set_file_containing_symbol(what);
    ASSERT_TRUE(stream->Write(request));
    v1alpha::ServerReflectionResponse answer;
    ASSERT_TRUE(stream->Read(&answer));
    answers.push_back(answer);
  }
  stream->WritesDone();
  v1alpha::ServerReflectionResponse extra;
  EXPECT_FALSE(stream->Read(&extra));
  ASSERT_TRUE(stream->Finish().ok());
  ASSERT_EQ(answers.size(), asks.size());
  std::vector<std::string> names;
  for (const auto& s : answers[0].list_services_response().service()) names.push_back(s.name());
  EXPECT_EQ(names, (std::vector<std::string>{"grpc.health.v1.Health",
                                             "grpc.reflection.v1alpha.ServerReflection"}));
  EXPECT_EQ(answers[0].valid_host(), "h");
  EXPECT_EQ(answers[0].original_request().list_services(), "");
  ASSERT_EQ(answers[1].file_descriptor_response().file_descriptor_proto_size(), 1);
  EXPECT_EQ(answers[1].file_descriptor_response().file_descriptor_proto(0),
            answers[2].file_descriptor_response().file_descriptor_proto(0));
  EXPECT_EQ(answers[3].error_response().error_code(), int(grpc::StatusCode::NOT_FOUND));
}

// Many calls at once, the table written meanwhile: the ThreadSanitizer build
// shows that completions, coroutines and writes never race.
TEST_F(BridgeTest, ConcurrentCallsAndWrites) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) set_edge_services_health(*reporter_, ServingStatus::Serving);
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      for (int n = 0; n < 50; ++n) {
        EXPECT_EQ(check("com.corvanta.edge.v1.Telemetry").first == grpc::StatusCode::OK ||
                      check("x").first == grpc::StatusCode::NOT_FOUND,
                  true);
        grpc::ClientContext context;
        auto reader = stub_->Watch(&context, HealthCheckRequest());
        HealthCheckResponse item;
        EXPECT_TRUE(reader->Read(&item));
        context.TryCancel();
        while (reader->Read(&item)) {
        }
        reader->Finish();
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  writer.join();
}

// What the link got, in order, until `done` holds and the link is empty
// (bounded: ten seconds).
template <class Done>
std::vector<std::string> drain(runtime::mpsc::Receiver<std::string>& link, Done done) {
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto item = link.try_recv()) {
      got.push_back(std::move(*item));
      continue;
    }
    if (done()) break;
    std::this_thread::sleep_for(1ms);
  }
  return got;
}

std::string sent_by(int sender, int n) {
  return std::to_string(sender) + "-" + std::to_string(n);
}

// The numbers each sender's payloads carry, in the order the link got them,
// and how many were "decline".
std::pair<std::vector<std::vector<int>>, int> by_sender(const std::vector<std::string>& got,
                                                        int senders) {
  std::vector<std::vector<int>> seen(senders);
  int declined = 0;
  for (const std::string& text : got) {
    if (text == "decline") {
      ++declined;
      continue;
    }
    const auto dash = text.find('-');
    seen.at(std::stoi(text.substr(0, dash))).push_back(std::stoi(text.substr(dash + 1)));
  }
  return {seen, declined};
}

template <class Skip>
std::vector<int> numbers_but(int count, Skip skip) {
  std::vector<int> out;
  for (int n = 0; n < count; ++n)
    if (!skip(n)) out.push_back(n);
  return out;
}

// Streams at once, faster than the link is drained, with payloads the take
// declines among them: the link gets every message of each stream once, in
// the stream's order, whichever path each took; the call answers OK after
// the last. A stream cancelled in the middle ends CANCELLED, having handed on
// a prefix of its messages, and lets a graceful stop end.
TEST_F(BridgeTest, StreamsHandOnEveryMessageOnceInOrder) {
  constexpr int kStreams = 4;
  constexpr int kMessages = 300;
  auto stub = edge::Telemetry::NewStub(channel_);
  std::atomic<int> running{kStreams + 1};
  std::vector<grpc::Status> statuses(kStreams + 1);
  std::vector<std::thread> clients;
  for (int c = 0; c <= kStreams; ++c) {
    clients.emplace_back([&, c] {
      const bool cancelled = c == kStreams;
      grpc::ClientContext context;
      google::protobuf::Empty response;
      auto writer = stub->Publish(&context, &response);
      for (int n = 0; n < kMessages; ++n) {
        if (cancelled && n == kMessages / 2) {
          context.TryCancel();
          break;
        }
        const std::string text = n % 37 == 5 ? "decline" : sent_by(c, n);
        if (!writer->Write(payload(text))) break;
      }
      if (!cancelled) writer->WritesDone();
      statuses[c] = writer->Finish();
      --running;
    });
  }
  const auto got = drain(*link_, [&] { return running == 0; });
  for (auto& t : clients) t.join();
  const auto [seen, declined] = by_sender(got, kStreams + 1);
  const std::vector<int> want = numbers_but(kMessages, [](int n) { return n % 37 == 5; });
  for (int c = 0; c < kStreams; ++c) {
    EXPECT_TRUE(statuses[c].ok()) << c << ": " << statuses[c].error_message();
    EXPECT_EQ(seen[c], want) << c;
  }
  EXPECT_EQ(statuses[kStreams].error_code(), grpc::StatusCode::CANCELLED);
  const std::vector<int>& prefix = seen[kStreams];
  ASSERT_LE(prefix.size(), want.size());
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), want.begin()));
  if (!prefix.empty()) {
    EXPECT_LT(prefix.back(), kMessages / 2);
  }
  EXPECT_LE(declined, (kStreams + 1) * (kMessages / 37 + 1));
  // Both paths were taken.
  EXPECT_GT(link_route_->taken.load(), 0);
  EXPECT_TRUE(shutdown(std::chrono::system_clock::now() + 60s));
}

// PublishOne from several clients at once over the same small link: every
// request is handed on once, answered OK, on the queue thread when there is room
// and by the coroutine when there is not.
TEST_F(BridgeTest, UnaryCallsHandOnEachRequestOnce) {
  constexpr int kClients = 4;
  constexpr int kCalls = 100;
  auto stub = edge::Telemetry::NewStub(channel_);
  std::atomic<int> running{kClients};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; n < kCalls; ++n) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 10s);
        google::protobuf::Empty response;
        const std::string text = n % 10 == 3 ? "decline" : sent_by(c, n);
        if (!stub->PublishOne(&context, payload(text), &response).ok()) ++failed;
      }
      --running;
    });
  }
  const auto got = drain(*link_, [&] { return running == 0; });
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);
  // Each client waits for its answer, so its requests reach the link in order.
  const auto [seen, declined] = by_sender(got, kClients);
  const std::vector<int> want = numbers_but(kCalls, [](int n) { return n % 10 == 3; });
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(seen[c], want) << c;
  EXPECT_EQ(declined, kClients * (kCalls / 10));
  EXPECT_GT(link_route_->taken.load(), 0);
}

}  // namespace
}  // namespace corvanta::daemon
