// The bridge between gRPC reactors and our coroutines, through the health and
// reflection services on an in-process channel: decoding, every kind of
// stream, cancellation by the client and by the server's shutdown. Also built
// under ThreadSanitizer.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <gtest/gtest.h>

#include "proto/descriptor_sets.h"
#include "src/services/grpc/call_bridge.h"
#include "src/services/grpc/health.h"
#include "src/services/grpc/reflection.h"

namespace corvanta::daemon {
namespace {

using namespace std::chrono_literals;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
namespace v1alpha = grpc::reflection::v1alpha;

// A server with the health and reflection routes, served by four workers.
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
    grpc::ServerBuilder builder;
    builder.SetMaxReceiveMessageSize(grpc_bridge::kServerReceiveLimit);
    builder.RegisterService(&*health_);
    builder.RegisterService(&*reflection_);
    server_ = builder.BuildAndStart();
    for (int i = 0; i < 4; ++i) workers_.emplace_back([this] { io_.run(); });
    channel_ = server_->InProcessChannel(grpc::ChannelArguments());
    stub_ = grpc::health::v1::Health::NewStub(channel_);
  }

  ~BridgeTest() override {
    if (server_) shutdown(std::chrono::system_clock::now());
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
  }

  // Shutdown from a thread of its own, as the daemon does; false when it did
  // not return within ten seconds (a reactor that was never finished).
  bool shutdown(std::chrono::system_clock::time_point deadline) {
    auto done = std::async(std::launch::async, [&] { server_->Shutdown(deadline); });
    const bool returned = done.wait_for(10s) == std::future_status::ready;
    if (returned) server_.reset();
    return returned;
  }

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
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::thread> workers_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::health::v1::Health::Stub> stub_;
};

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
// shows that callbacks, coroutines and writes never race.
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

}  // namespace
}  // namespace corvanta::daemon
