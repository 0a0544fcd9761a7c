// The local Configuration service's two handlers against a device
// configuration watch the test writes. UpdateStream runs as the call bridge
// runs it, on a single-threaded event loop drained after each step, with a
// stand-in for the reactor whose write completions the test gives: what is
// delivered while a write is pending, and what happens at the stop, is then
// decided without waiting.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "src/services/grpc/service/configuration.h"
#include "src/services/grpc/texts.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/test_support.h"

namespace corvanta::daemon {
namespace {

using grpc_bridge::detail::CallState;

// Sets only the config member. The rest of the DeviceConfiguration stays as its default
// constructor leaves it.
DeviceConfiguration holding(Config config) {
  DeviceConfiguration value;
  value.config = std::move(config);
  return value;
}

TEST(ConfigurationGet, AnswersTheBytesHeld) {
  struct Case {
    const char* name;
    Config held;
    grpc::StatusCode code;
    std::string message;
    std::string payload;
  };
  // The payload with binary bytes is built with an explicit length of 9: seven characters of JSON,
  // a zero byte and FF. Without the length the string would end at the zero byte and the case
  // would no longer show that bytes pass through unchanged.
  const std::vector<Case> cases{
      {"never received", Config::undefined(), grpc::StatusCode::NOT_FOUND,
       "No configuration available", ""},
      {"an empty configuration", Config::base64(""), grpc::StatusCode::OK, "", ""},
      {"bytes as held, not base64", Config::base64(std::string("{\"a\":1}\0\xff", 9)),
       grpc::StatusCode::OK, "", std::string("{\"a\":1}\0\xff", 9)},
  };
  for (const Case& c : cases) {
    auto [tx, rx] = runtime::watch::channel<DeviceConfiguration>(holding(c.held));
    StreamShutdown stream_shutdown;
    auto service = new_configuration_service(tx, stream_shutdown.listener());
    const CallResult<edge::ConfigData> got = test::run(configuration_get(service, Empty{}));
    // The ASSERT in each branch comes before the access that depends on it: the payload exists
    // only on success, the status only on failure.
    if (c.code == grpc::StatusCode::OK) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().error_message();
      EXPECT_EQ(got->payload(), c.payload) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().error_code(), c.code) << c.name;
      EXPECT_EQ(got.error().error_message(), c.message) << c.name;
    }
  }
}

// Stands in for gRPC's write reactor: records what the handler sends and
// completes each write only when the test says so.
struct FakeWriteReactor {
  // Counts calls instead of setting a flag, so that headers sent twice would also fail the check
  // for exactly one.
  void StartSendInitialMetadata() { ++headers; }
  // Copies the payload out during the call and then leaves the write pending. The handler cannot
  // go on to its next write until the test posts a completion through the rig.
  void StartWrite(const grpc::ByteBuffer* buffer) {
    EXPECT_EQ(headers, 1) << "the headers go first";
    edge::UpdateData item;
    EXPECT_TRUE(item.ParseFromString(grpc_bridge::buffer_bytes(*buffer)));
    written.push_back(item.payload());
  }
  int headers = 0;
  std::vector<std::string> written;
};

// The service and the call state are taken by value, so the coroutine frame keeps them alive while
// it is suspended. The two pointers lead into the rig, which therefore has to finish the call
// before its members go. `ended` is filled only once the handler has returned.
asio::awaitable<void> serve_stream(std::shared_ptr<ConfigurationService> service,
                                   std::shared_ptr<CallState> state,
                                   grpc_bridge::ResponseWriter<edge::UpdateData>* responses,
                                   std::optional<grpc::Status>* ended) {
  auto body = configuration_update_stream(std::move(service), Empty{}, *responses);
  *ended = co_await grpc_bridge::detail::within_call(std::move(body), std::move(state));
}

struct StreamRig {
  // The members are initialised in the order of their declaration, and that order matters: the
  // guard and the state need `io`, and `responses` needs the reactor and the state. Only the
  // sending half of the channel is kept.
  explicit StreamRig(Config initial)
      : guard(asio::make_work_guard(io)),
        state(std::make_shared<CallState>(io.get_executor())),
        responses(&reactor, state),
        device_config(runtime::watch::channel<DeviceConfiguration>(holding(initial)).first),
        stream_shutdown(std::in_place) {
    auto service = new_configuration_service(device_config, stream_shutdown->listener());
    asio::co_spawn(state->strand, serve_stream(std::move(service), state, &responses, &ended),
                   asio::detached);
    // co_spawn only queues the coroutine. Draining here lets the handler send its headers and
    // reach its first wait, so that the initial value counts as already seen and every later send
    // counts as a change.
    drain();
  }

  // A call still open is cancelled, as the server would at its end, so that
  // no handler is left parked on the watch.
  ~StreamRig() {
    if (!ended) {
      grpc_bridge::detail::post_cancel(state);
      drain();
    }
    guard.reset();
    io.stop();
  }

  // poll() runs what is ready and never blocks. The loop repeats until a pass runs nothing, after
  // which the handler is waiting for the test's next step.
  void drain() {
    while (io.poll() > 0) {
    }
  }

  // Only queues the completion, so the handler sees it at the next drain. False reports a write
  // that failed.
  void complete_write(bool ok) {
    grpc_bridge::detail::post_completion(state, &CallState::write_done, ok);
  }

  // Declared first, hence constructed before the handler logs its first line and destroyed after
  // the destructor has drained the call.
  test::LogCapture log;
  asio::io_context io;
  // Keeps `io` from counting as out of work. Without it, poll() would stop the context when
  // nothing is left to do, and later drains would run nothing.
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::shared_ptr<CallState> state;
  FakeWriteReactor reactor;
  grpc_bridge::ResponseWriter<edge::UpdateData> responses;
  runtime::watch::Sender<DeviceConfiguration> device_config;
  // Optional so that a test can destroy it in the middle of a call: its destruction is the stop
  // signal that the listener sees.
  std::optional<StreamShutdown> stream_shutdown;
  std::optional<grpc::Status> ended;
};

TEST(ConfigurationUpdateStream, DeliversChangesAndEndsAsTheCallEnds) {
  enum Kind { Change, Undefine, WriteDone, WriteBroken, Stop, ClientCancels };
  struct Step {
    Kind kind;
    std::string bytes = {};
  };
  struct Case {
    const char* name;
    Config initial;
    std::vector<Step> steps;
    std::vector<std::string> written;
    std::optional<grpc::StatusCode> end;  // none: still open
    std::string message = {};
  };
  // With `b` still being written, `c` and `d` only replace the value held by the watch, so the
  // finished write is followed by `d` alone. In the stop case both `c` and the stop are waiting
  // when the write finishes. The stop wins, and `c` is never sent.
  const std::vector<Case> cases{
      {"the value current at the start is not sent", Config::base64("a"), {}, {}, std::nullopt},
      {"the first change is", Config::base64("a"), {{Change, "b"}}, {"b"}, std::nullopt},
      {"a first configuration", Config::undefined(), {{Change, "b"}}, {"b"}, std::nullopt},
      {"each change after a finished write",
       Config::base64("a"),
       {{Change, "b"}, {WriteDone}, {Change, "c"}, {WriteDone}},
       {"b", "c"},
       std::nullopt},
      {"changes while a write is pending: the newest alone",
       Config::base64("a"),
       {{Change, "b"}, {Change, "c"}, {Change, "d"}, {WriteDone}},
       {"b", "d"},
       std::nullopt},
      {"the stop while waiting", Config::base64("a"), {{Stop}}, {}, grpc::StatusCode::OK},
      {"the stop comes before a pending change",
       Config::base64("a"),
       {{Change, "b"}, {Change, "c"}, {Stop}, {WriteDone}},
       {"b"},
       grpc::StatusCode::OK},
      {"an undefined configuration ends the call",
       Config::base64("a"),
       {{Change, "b"}, {WriteDone}, {Undefine}},
       {"b"},
       grpc::StatusCode::NOT_FOUND,
       "No configuration available"},
      {"the client is gone",
       Config::base64("a"),
       {{Change, "b"}, {WriteBroken}},
       {"b"},
       grpc::StatusCode::OK},
      {"the client cancels",
       Config::base64("a"),
       {{Change, "b"}, {ClientCancels}},
       {"b"},
       grpc::StatusCode::CANCELLED},
  };
  const std::string method = "com.corvanta.edge.v1.Configuration.UpdateStream";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRig rig(c.initial);
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Change:
          rig.device_config.send(holding(Config::base64(step.bytes)));
          break;
        case Undefine:
          rig.device_config.send(holding(Config::undefined()));
          break;
        case WriteDone:
        case WriteBroken:
          rig.complete_write(step.kind == WriteDone);
          break;
        case Stop:
          rig.stream_shutdown.reset();
          break;
        case ClientCancels:
          grpc_bridge::detail::post_cancel(rig.state);
          break;
      }
      // Draining after each step gives the handler its chance to react before the next one. Two
      // changes sent without it could merge into one, and the expected writes would differ.
      rig.drain();
    }
    // Sent when the stream opens, before any change, whatever follows.
    EXPECT_EQ(rig.reactor.headers, 1);
    EXPECT_EQ(rig.reactor.written, c.written);
    // Must hold before the status is read below, since `ended` is empty while the call is open.
    ASSERT_EQ(rig.ended.has_value(), c.end.has_value());
    // The second line is expected only when the call has ended. The log is read while the rig
    // still exists, so the cancel in its destructor cannot add a line to a case that leaves the
    // call open.
    std::vector<std::string> lines{"New client connected to `" + method + "`"};
    if (c.end) {
      EXPECT_EQ(rig.ended->error_code(), *c.end);
      EXPECT_EQ(rig.ended->error_message(), c.message);
      lines.push_back("Client disconnected from `" + method + "`");
    }
    EXPECT_EQ(rig.log.messages(texts::kConfigurationTarget), lines);
  }
}

}  // namespace
}  // namespace corvanta::daemon
