// Configuration: the device's configuration document as the cloud last sent
// it, read once (Get) or followed change by change (UpdateStream).
#pragma once

#include <memory>

#include "configuration.pb.h"
#include "runtime/runtime.h"
#include "src/app_core/state/device_configuration.h"
#include "src/services/grpc/service/local_api.h"
#include "src/services/grpc/stream_shutdown.h"

namespace corvanta::daemon {

struct ConfigurationService {
  runtime::watch::Sender<DeviceConfiguration> device_config;
  StreamShutdownListener stream_shutdown;
};

std::shared_ptr<ConfigurationService> new_configuration_service(
    runtime::watch::Sender<DeviceConfiguration> device_config,
    StreamShutdownListener stream_shutdown);

asio::awaitable<CallResult<edge::ConfigData>> configuration_get(
    std::shared_ptr<ConfigurationService> service, Empty request);
asio::awaitable<grpc::Status> configuration_update_stream(
    std::shared_ptr<ConfigurationService> service, Empty request,
    ResponseWriter<edge::UpdateData>& responses);

}  // namespace corvanta::daemon
