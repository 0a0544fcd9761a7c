// The request checks the local handlers share, the telemetry payload
// preview, and which way each telemetry message takes to the link: right in
// the completion queue's thread, or through the call's coroutine.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>

#include "src/services/grpc/request_checks.h"
#include "src/services/grpc/routes.h"
#include "src/services/grpc/service/firmware_update.h"
#include "src/services/grpc/service/telemetry.h"
#include "tests/unit/device_link.h"
#include "tests/unit/local_server.h"
#include "tests/unit/log_capture.h"

namespace corvanta::daemon {
namespace {

using sdk_mqtt::QoS;

TEST(RequestChecks, ResolveQos) {
  struct Case {
    std::optional<std::int32_t> raw;
    std::optional<QoS> want;  // none: refused
    std::string error;
  };
  const std::vector<Case> cases{
      {std::nullopt, QoS::ExactlyOnce, ""},
      {0, QoS::AtMostOnce, ""},
      {1, QoS::AtLeastOnce, ""},
      {2, QoS::ExactlyOnce, ""},
      {3, std::nullopt, "unknown enumeration value 3"},
      {-1, std::nullopt, "unknown enumeration value -1"},
      {INT32_MIN, std::nullopt, "unknown enumeration value -2147483648"},
  };
  for (const Case& c : cases) {
    const auto got = resolve_qos(c.raw);
    if (c.want) {
      ASSERT_TRUE(got) << c.raw.value_or(99);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << *c.raw;
      EXPECT_EQ(got.error().display(), c.error);
    }
  }
}

TEST(RequestChecks, ValidateSerialNumber) {
  const std::string chars =
      "Serial number cannot contain uppercase letters and special characters, except hyphens "
      "'-' and underscores '_'";
  const std::string too_long = "Serial number must be less than 256 characters";
  struct Case {
    std::string serial;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases{
      {"", "Serial number cannot be empty"},
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'), too_long},
      {std::string(300, 'A'), too_long},  // length first
      {"Abc", chars},
      {"a-b_c-09", ""},
      {"\xc3\xa9", chars},  // e with an acute accent
      {"a b", chars},
      {"a.b", chars},
  };
  for (const Case& c : cases) {
    const auto got = validate_serial_number(c.serial);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.serial;
      EXPECT_EQ(*got, c.serial);
    } else {
      ASSERT_FALSE(got) << c.serial;
      EXPECT_EQ(got.error(), c.error) << c.serial;
    }
  }
}

TEST(RequestChecks, UpdateConversionErrorTexts) {
  const UpdateConversionError metadata = update_conversion_error::InvalidMetadata{"bad at 1:2"};
  const UpdateConversionError qos = update_conversion_error::InvalidQos{UnknownEnumValue{7}};
  EXPECT_EQ(metadata.display(), "Could not decode metadata: bad at 1:2.");
  EXPECT_EQ(qos.display(), "Could not decode QoS: unknown enumeration value 7");
  EXPECT_EQ(debug(metadata), "InvalidMetadata(\"bad at 1:2\")");
}

TEST(Telemetry, PayloadHexPreview) {
  const std::string digits64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "ab";
    return s;
  }();
  struct Case {
    std::string payload;
    std::string want;
  };
  const std::vector<Case> cases{
      {"", ""},
      {std::string("\x0a\xff", 2), "0aff"},
      {std::string(1, '\0'), "00"},
      {std::string(64, '\xab'), digits64},
      {std::string(65, '\xab'), digits64 + "..."},
      {std::string(1000, '\xab'), digits64 + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(payload_hex_preview(c.payload), c.want) << c.payload.size();
}

using namespace std::chrono_literals;

constexpr const char* kTelemetryTarget = "corvanta_edge_daemon::services::grpc::service::telemetry";

std::string telemetry_frame(const std::string& payload, std::optional<int> qos = std::nullopt) {
  edge::TelemetryRequest request;
  request.set_payload(payload);
  if (qos) request.set_qos(static_cast<edge::Qos>(*qos));
  return request.SerializeAsString();
}

const std::string kUndecodable = "\x0a\x05x";  // a payload cut short

// How one call went: what the link got while the workers were held (the fast
// path), what it got in all, in order (the fill of a fuller channel left
// out), and the answer.
struct Outcome {
  std::vector<std::string> fast;
  std::vector<std::string> handed;
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  std::size_t debug_lines = 0;
  bool answered_while_held = false;
};

struct PathCase {
  const char* name;
  std::vector<std::string> frames{};
  std::size_t prefill = 0;  // requests in the channel before the frames
  bool no_client = false;   // the device is not provisioned
  bool close_link = false;  // nobody drives the client any more
  bool debug = false;       // the DEBUG line is on
  bool cancel = false;      // the client cancels once the fast ones are through
  std::vector<std::string> fast{};
  std::vector<std::string> handed{};
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message{};  // a prefix of the status text
};

// The telemetry service on an in-process server, its link a request channel
// of four whose other end the test holds. While the test holds the workers no
// strand runs, so whatever reaches the link meanwhile came through the fast
// path; what waits for the coroutine arrives once they are let go.
class TelemetryPaths : public ::testing::Test {
 protected:
  static constexpr std::size_t kCapacity = 4;
  static constexpr int kWorkers = 4;

  TelemetryPaths() : guard_(asio::make_work_guard(io_)), link_(test::DeviceLink::make(kCapacity)) {
    auto [clients_tx, clients_rx] = runtime::watch::channel<sdk_mqtt::ClientPtr>(link_.client);
    clients_.emplace(std::move(clients_tx));
    route_.emplace(io_.get_executor(), new_telemetry_service(std::move(clients_rx)));
    server_.emplace(std::vector<grpc_bridge::AsyncService*>{&*route_});
    for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { io_.run(); });
    channel_ = server_->channel();
  }

  ~TelemetryPaths() override {
    release_workers();
    EXPECT_TRUE(server_->stop(std::chrono::system_clock::now() + 1s))
        << "a call was never finished";
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
  }

  void hold_workers() {
    release_ = std::promise<void>();
    std::shared_future<void> released = release_.get_future().share();
    held_ = 0;
    for (int i = 0; i < kWorkers; ++i)
      asio::post(io_, [this, released] {
        ++held_;
        released.wait();
      });
    holding_ = true;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (held_ < kWorkers && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(held_.load(), kWorkers);
  }

  void release_workers() {
    if (std::exchange(holding_, false)) release_.set_value();
  }

  // The payloads the link took, in order, until it holds `count` of them or,
  // with `until` given, until `until()` holds and the link is empty.
  void take_published(std::vector<std::string>& out, std::size_t count,
                      const std::function<bool()>& until = {},
                      std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto r = link_.requests.try_recv()) {
        if (auto* p = std::get_if<sdk_mqtt::PublishRequest>(&*r)) out.push_back(p->payload);
        continue;
      }
      if (until ? until() : out.size() >= count) return;
      std::this_thread::sleep_for(1ms);
    }
  }

  // The client a case's call finds; given before the call starts, which is
  // when a stream's coroutine looks for it.
  void give_client(const PathCase& c) { clients_->send(c.no_client ? nullptr : link_.client); }

  // Until the channel holds `n` requests, or `bound` passed.
  void wait_queued(std::size_t n, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (link_.requests.size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  }

  void prefill(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      sdk_mqtt::PublishRequest fill;
      fill.topic = "fill";
      fill.payload = "fill";
      ASSERT_TRUE(link_.client->try_queue_request(std::move(fill)));
    }
  }

  // One case: `open` (the stream's first message), then the channel made
  // fuller or closed, the workers held, and `call` (the client's side) on a
  // thread of its own; `on_hold` runs once the fast path's share is in.
  Outcome run_case(const PathCase& c, const std::function<void()>& open,
                   const std::function<grpc::Status()>& call,
                   const std::function<void()>& on_hold = {}) {
    Outcome got;
    std::optional<test::LogCapture> capture;
    if (c.debug) capture.emplace();
    auto debug_lines = [&] {
      std::size_t n = 0;
      for (const auto& m : capture->messages(kTelemetryTarget))
        if (m.starts_with("sending telemetry payload")) ++n;
      return n;
    };
    open();
    const std::size_t lines_before = capture ? debug_lines() : 0;
    prefill(c.prefill);
    if (c.close_link) link_.requests.close();
    hold_workers();
    std::atomic<bool> finished{false};
    grpc::Status status;
    std::thread client([&] {
      status = call();
      finished = true;
    });
    // The channel is only looked at while the workers are held: taking from
    // it would make room. Nothing more may arrive while the coroutines stand
    // still.
    wait_queued(c.prefill + c.fast.size(), 10s);
    wait_queued(c.prefill + c.fast.size() + 1, 200ms);
    const std::size_t queued_while_held = link_.requests.size();
    got.answered_while_held = finished;
    if (on_hold) on_hold();
    release_workers();
    std::vector<std::string> published;
    take_published(published, 0, [&] { return finished.load(); });
    client.join();
    for (std::size_t i = 0; i < published.size(); ++i) {
      if (published[i] == "fill") continue;
      got.handed.push_back(published[i]);
      if (i < queued_while_held) got.fast.push_back(published[i]);
    }
    got.code = status.error_code();
    got.message = status.error_message();
    if (capture) got.debug_lines = debug_lines() - lines_before;
    // A new link for the cases after one that closed it.
    if (c.close_link) link_ = test::DeviceLink::make(kCapacity);
    return got;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  test::DeviceLink link_;
  std::optional<runtime::watch::Sender<sdk_mqtt::ClientPtr>> clients_;
  std::optional<TelemetryRoute> route_;
  std::optional<test::LocalServer> server_;
  std::vector<std::thread> workers_;
  std::shared_ptr<grpc::Channel> channel_;
  std::promise<void> release_;
  std::atomic<int> held_{0};
  bool holding_ = false;
};

void expect_outcome(const PathCase& c, const Outcome& got) {
  EXPECT_EQ(got.fast, c.fast) << c.name;
  EXPECT_EQ(got.handed, c.handed) << c.name;
  EXPECT_EQ(got.code, c.code) << c.name << ": " << got.message;
  EXPECT_EQ(got.message.substr(0, c.message.size()), c.message) << c.name;
  // The DEBUG line once for each message the handler published, as before.
  if (c.debug) {
    EXPECT_EQ(got.debug_lines, got.handed.size()) << c.name;
  }
}

const std::string kNotProvisioned =
    "Mqtt client is unavailable: The device must be provisioned before invoking this route.";
const std::string kDecodeError = "failed to decode Protobuf message: TelemetryRequest.payload";
const std::string kQosSeven = "QoS is invalid: unknown enumeration value 7";

// Telemetry/Publish. Each case first streams one message and waits until the
// link has it (so that the call's coroutine has given the stream its take),
// then holds the workers and streams the case's frames.
TEST_F(TelemetryPaths, StreamedMessagesTakeTheFastPathOnlyWhenNothingWaitsOrFails) {
  const auto f = [](const char* payload, std::optional<int> qos = std::nullopt) {
    return telemetry_frame(payload, qos);
  };
  using Code = grpc::StatusCode;
  const std::vector<PathCase> cases{
      {.name = "room: every message on the queue thread",
       .frames = {f("a"), f("b", 0), f("c", 1)},
       .fast = {"a", "b", "c"},
       .handed = {"a", "b", "c"},
       .code = Code::OK},
      {.name = "full channel: the coroutine waits for room, the rest follow in order",
       .frames = {f("a"), f("b"), f("c")},
       .prefill = 3,
       .fast = {"a"},
       .handed = {"a", "b", "c"},
       .code = Code::OK},
      {.name = "a frame that does not decode ends the call in its place",
       .frames = {f("a"), kUndecodable, f("b")},
       .fast = {"a"},
       .handed = {"a"},
       .code = Code::INTERNAL,
       .message = kDecodeError},
      {.name = "a bad QoS ends the call in its place",
       .frames = {f("a"), f("b", 7), f("c")},
       .fast = {"a"},
       .handed = {"a"},
       .code = Code::INVALID_ARGUMENT,
       .message = kQosSeven},
      {.name = "nobody drives the client",
       .frames = {f("a")},
       .close_link = true,
       .code = Code::INTERNAL},
      {.name = "DEBUG on: every message through the coroutine, logged as before",
       .frames = {f("a"), f("b")},
       .debug = true,
       .handed = {"a", "b"},
       .code = Code::OK},
      {.name = "only the half-close", .code = Code::OK},
      {.name = "cancelled in the middle",
       .frames = {f("a"), f("b")},
       .cancel = true,
       .fast = {"a", "b"},
       .handed = {"a", "b"},
       .code = Code::CANCELLED},
      {.name = "no client: refused before any read",
       .frames = {f("a")},
       .no_client = true,
       .code = Code::UNAVAILABLE,
       .message = kNotProvisioned},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    give_client(c);
    grpc::ClientContext context;
    grpc::ByteBuffer response;
    std::unique_ptr<grpc::ClientWriter<grpc::ByteBuffer>> writer(
        grpc::internal::ClientWriterFactory<grpc::ByteBuffer>::Create(
            channel_.get(),
            grpc::internal::RpcMethod("/com.corvanta.edge.v1.Telemetry/Publish",
                                      grpc::internal::RpcMethod::CLIENT_STREAMING),
            &context, &response));
    auto open = [&] {
      if (c.no_client) return;
      ASSERT_TRUE(writer->Write(grpc_bridge::to_buffer(telemetry_frame("first"))));
      std::vector<std::string> first;
      take_published(first, 1);
      ASSERT_EQ(first, std::vector<std::string>{"first"});
    };
    auto call = [&] {
      for (const std::string& frame : c.frames)
        if (!writer->Write(grpc_bridge::to_buffer(frame))) break;
      if (!c.cancel) writer->WritesDone();
      return writer->Finish();
    };
    auto on_hold = [&] {
      if (c.cancel) context.TryCancel();
    };
    expect_outcome(c, run_case(c, open, call, on_hold));
  }
}

// Telemetry/PublishOne: the same checks in the unary entry point.
TEST_F(TelemetryPaths, PublishOneAnswersOnTheQueueThreadOnlyWhenNothingWaitsOrFails) {
  const auto f = [](const char* payload, std::optional<int> qos = std::nullopt) {
    return telemetry_frame(payload, qos);
  };
  using Code = grpc::StatusCode;
  const std::vector<PathCase> cases{
      {.name = "room: answered on the queue thread",
       .frames = {f("a", 1)},
       .fast = {"a"},
       .handed = {"a"},
       .code = Code::OK},
      {.name = "full channel: the coroutine waits for room",
       .frames = {f("a")},
       .prefill = 4,
       .handed = {"a"},
       .code = Code::OK},
      {.name = "does not decode",
       .frames = {kUndecodable},
       .code = Code::INTERNAL,
       .message = kDecodeError},
      {.name = "bad QoS",
       .frames = {f("a", 7)},
       .code = Code::INVALID_ARGUMENT,
       .message = kQosSeven},
      {.name = "no client",
       .frames = {f("a")},
       .no_client = true,
       .code = Code::UNAVAILABLE,
       .message = kNotProvisioned},
      {.name = "nobody drives the client",
       .frames = {f("a")},
       .close_link = true,
       .code = Code::INTERNAL},
      {.name = "DEBUG on: through the coroutine, logged as before",
       .frames = {f("a")},
       .debug = true,
       .handed = {"a"},
       .code = Code::OK},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    give_client(c);
    auto call = [&] {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 20s);
      grpc::ByteBuffer response;
      return grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
          channel_.get(),
          grpc::internal::RpcMethod("/com.corvanta.edge.v1.Telemetry/PublishOne",
                                    grpc::internal::RpcMethod::NORMAL_RPC),
          &context, grpc_bridge::to_buffer(c.frames.at(0)), &response);
    };
    const Outcome got = run_case(
        c, [] {}, call);
    expect_outcome(c, got);
    // An answer given on the queue thread is there before any worker runs.
    EXPECT_EQ(got.answered_while_held, !c.fast.empty());
  }
}

}  // namespace
}  // namespace corvanta::daemon
