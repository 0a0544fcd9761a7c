// The daemon's top-level error: how a service task failed or ended, as the
// supervisor and start-up see it. One case per service, wrapping its error; a
// new service adds its case and one entry of the case list.
#pragma once

#include <string>

#include "base/one_of.h"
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

using base::Wraps;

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

using AppError =
    base::OneOf<app_error::SdkMqtt, app_error::GrpcServer, app_error::CloudConfig, app_error::Mqtt,
                app_error::Provisioning, app_error::Heartbeat, app_error::Reboot,
                app_error::CommandsDispatcher, app_error::TaskClosedUnexpectedly>;

// The reason of a TaskClosedUnexpectedly; empty for the other cases.
const std::string& closed_reason(const AppError& e);

}  // namespace corvanta::daemon
