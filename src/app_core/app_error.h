// The daemon's top-level error: how a service task failed or ended, as the
// supervisor and start-up see it. One small struct per variant, each with its
// display text and debug form; a new service adds its struct and one entry of
// the variant list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/debug.h"
#include "runtime/task_set.h"
#include "sdk_mqtt/error.h"
#include "src/services/cloud_config.h"
#include "src/services/commands_dispatcher.h"
#include "src/services/device_token.h"
#include "src/services/grpc/server.h"
#include "src/services/heartbeat.h"
#include "src/services/mqtt.h"
#include "src/services/reboot.h"

namespace corvanta::daemon {

namespace app_error {

// A text fixed at compile time: a variant's name or prefix.
template <std::size_t N>
struct Text {
  constexpr Text(const char (&s)[N]) { std::copy_n(s, N, chars); }
  char chars[N];
};

// A variant that wraps one service's error: display `Prefix` and the inner
// display text, debug `Name(inner debug form)`.
template <class E, Text Name, Text Prefix>
struct Wraps {
  E error;
  std::string display() const { return fmt::format("{}{}", Prefix.chars, error.display()); }
  friend std::string debug(const Wraps& e) {
    using base::debug;
    return fmt::format("{}({})", Name.chars, debug(e.error));
  }
};

using SdkMqtt = Wraps<sdk_mqtt::MqttSdkError, "SdkMqtt", "Mqtt SDK error: ">;
using GrpcServer = Wraps<GrpcServerError, "GrpcServer", "gRPC server error: ">;
using CloudConfig = Wraps<CloudConfigError, "CloudConfig", "Cloud config error: ">;
using Mqtt = Wraps<MqttServiceError, "Mqtt", "Mqtt error: ">;
using Provisioning = Wraps<DeviceTokenError, "Provisioning", "Provisioning error: ">;
using Heartbeat = Wraps<HeartbeatError, "Heartbeat", "Heartbeat error: ">;
using Reboot = Wraps<RebootError, "Reboot", "Reboot error: ">;
using CommandsDispatcher =
    Wraps<CommandsDispatcherError, "CommandsDispatcher", "Commands dispatcher error: ">;

// How every ending of a task reaches its supervisor.
struct TaskClosedUnexpectedly {
  runtime::TaskId id;
  std::string reason;
  std::string display() const;
};
std::string debug(const TaskClosedUnexpectedly& e);

}  // namespace app_error

class AppError {
 public:
  using Value = std::variant<app_error::SdkMqtt, app_error::GrpcServer, app_error::CloudConfig,
                             app_error::Mqtt, app_error::Provisioning, app_error::Heartbeat,
                             app_error::Reboot, app_error::CommandsDispatcher,
                             app_error::TaskClosedUnexpectedly>;

  template <class V>
  requires std::is_constructible_v<Value, V&&> AppError(V&& v) : value_(std::forward<V>(v)) {}

  static AppError task_closed_unexpectedly(runtime::TaskId id, std::string reason) {
    return AppError(app_error::TaskClosedUnexpectedly{id, std::move(reason)});
  }

  const Value& value() const { return value_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }
  // The reason of a TaskClosedUnexpectedly; empty for the other variants.
  const std::string& reason() const;

  std::string display() const;

 private:
  Value value_;
};

std::string debug(const AppError& e);

}  // namespace corvanta::daemon
