// The generated raw adapters of the six local services: each method path
// reaches its handler through the call bridge, which decodes the request
// strictly. Raw forms keep every service registered by name, so routing and
// reflection see them all.
#pragma once

#include <memory>

#include "actions.grpc.pb.h"
#include "configuration.grpc.pb.h"
#include "provisioning.grpc.pb.h"
#include "src/services/grpc/service/actions.h"
#include "src/services/grpc/service/configuration.h"
#include "src/services/grpc/service/firmware_update.h"
#include "src/services/grpc/service/provisioning.h"
#include "src/services/grpc/service/states.h"
#include "src/services/grpc/service/telemetry.h"
#include "states.grpc.pb.h"
#include "telemetry.grpc.pb.h"
#include "update.grpc.pb.h"

namespace corvanta::daemon {

// A generated adapter with what every call of its service needs: the
// executor calls run on and the shared service record.
template <class Adapter, class Record>
class Route : public Adapter {
 public:
  Route(asio::any_io_executor ex, std::shared_ptr<Record> service)
      : ex_(std::move(ex)), service_(std::move(service)) {}

 protected:
  asio::any_io_executor ex_;
  std::shared_ptr<Record> service_;
};

using ProvisioningRouteBase = edge::Provisioning::WithRawCallbackMethod_Provision<
    edge::Provisioning::WithRawCallbackMethod_RegisterShelfDevice<edge::Provisioning::Service>>;
class ProvisioningRoute final : public Route<ProvisioningRouteBase, LocalProvisioningService> {
 public:
  using Route::Route;
  grpc::ServerUnaryReactor* Provision(grpc::CallbackServerContext*, const grpc::ByteBuffer* request,
                                      grpc::ByteBuffer* response) override;
  grpc::ServerUnaryReactor* RegisterShelfDevice(grpc::CallbackServerContext*,
                                                const grpc::ByteBuffer* request,
                                                grpc::ByteBuffer* response) override;
};

using ActionsRouteBase = edge::Actions::WithRawCallbackMethod_Subscribe<
    edge::Actions::WithRawCallbackMethod_UpdateStatus<edge::Actions::Service>>;
class ActionsRoute final : public Route<ActionsRouteBase, ActionsService> {
 public:
  using Route::Route;
  grpc::ServerWriteReactor<grpc::ByteBuffer>* Subscribe(grpc::CallbackServerContext*,
                                                        const grpc::ByteBuffer* request) override;
  grpc::ServerUnaryReactor* UpdateStatus(grpc::CallbackServerContext*,
                                         const grpc::ByteBuffer* request,
                                         grpc::ByteBuffer* response) override;
};

using TelemetryRouteBase = edge::Telemetry::WithRawCallbackMethod_Publish<
    edge::Telemetry::WithRawCallbackMethod_PublishOne<edge::Telemetry::Service>>;
class TelemetryRoute final : public Route<TelemetryRouteBase, TelemetryService> {
 public:
  using Route::Route;
  grpc::ServerReadReactor<grpc::ByteBuffer>* Publish(grpc::CallbackServerContext*,
                                                     grpc::ByteBuffer* response) override;
  grpc::ServerUnaryReactor* PublishOne(grpc::CallbackServerContext*,
                                       const grpc::ByteBuffer* request,
                                       grpc::ByteBuffer* response) override;
};

using ConfigurationRouteBase = edge::Configuration::WithRawCallbackMethod_Get<
    edge::Configuration::WithRawCallbackMethod_UpdateStream<edge::Configuration::Service>>;
class ConfigurationRoute final : public Route<ConfigurationRouteBase, ConfigurationService> {
 public:
  using Route::Route;
  grpc::ServerUnaryReactor* Get(grpc::CallbackServerContext*, const grpc::ByteBuffer* request,
                                grpc::ByteBuffer* response) override;
  grpc::ServerWriteReactor<grpc::ByteBuffer>* UpdateStream(
      grpc::CallbackServerContext*, const grpc::ByteBuffer* request) override;
};

using StatesEventRouteBase =
    edge::StatesEvent::WithRawCallbackMethod_PublishJson<edge::StatesEvent::Service>;
class StatesEventRoute final : public Route<StatesEventRouteBase, StatesEventService> {
 public:
  using Route::Route;
  grpc::ServerUnaryReactor* PublishJson(grpc::CallbackServerContext*,
                                        const grpc::ByteBuffer* request,
                                        grpc::ByteBuffer* response) override;
};

using FirmwareUpdateRouteBase = edge::FirmwareUpdate::WithRawCallbackMethod_Subscribe<
    edge::FirmwareUpdate::WithRawCallbackMethod_UpdateStatus<edge::FirmwareUpdate::Service>>;
class FirmwareUpdateRoute final : public Route<FirmwareUpdateRouteBase, FirmwareUpdateService> {
 public:
  using Route::Route;
  grpc::ServerWriteReactor<grpc::ByteBuffer>* Subscribe(grpc::CallbackServerContext*,
                                                        const grpc::ByteBuffer* request) override;
  grpc::ServerUnaryReactor* UpdateStatus(grpc::CallbackServerContext*,
                                         const grpc::ByteBuffer* request,
                                         grpc::ByteBuffer* response) override;
};

}  // namespace corvanta::daemon
