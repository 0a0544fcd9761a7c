// The six local services: each method path reaches its handler through the
// call bridge, which decodes the request strictly. Every method of a
// service is registered by name, so routing and reflection see them all.
#pragma once

#include <memory>

#include "actions.grpc.pb.h"
#include "configuration.grpc.pb.h"
#include "provisioning.grpc.pb.h"
#include "src/services/grpc/call_bridge.h"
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

using grpc_bridge::IncomingCall;

// A service with what every call of it needs: the executor calls run on and
// the shared service record.
template <class Record>
class Route : public grpc_bridge::AsyncService {
 public:
  Route(asio::any_io_executor ex, const char* service, std::shared_ptr<Record> record)
      : AsyncService(std::move(ex), service), service_(std::move(record)) {}

 protected:
  std::shared_ptr<Record> service_;
};

class ProvisioningRoute final : public Route<LocalProvisioningService> {
 public:
  ProvisioningRoute(asio::any_io_executor ex, std::shared_ptr<LocalProvisioningService> service);
  void Provision(IncomingCall call);
  void RegisterShelfDevice(IncomingCall call);
};

class ActionsRoute final : public Route<ActionsService> {
 public:
  ActionsRoute(asio::any_io_executor ex, std::shared_ptr<ActionsService> service);
  void Subscribe(IncomingCall call);
  void UpdateStatus(IncomingCall call);
};

class TelemetryRoute final : public Route<TelemetryService> {
 public:
  TelemetryRoute(asio::any_io_executor ex, std::shared_ptr<TelemetryService> service);
  void Publish(IncomingCall call);
  void PublishOne(IncomingCall call);
};

class ConfigurationRoute final : public Route<ConfigurationService> {
 public:
  ConfigurationRoute(asio::any_io_executor ex, std::shared_ptr<ConfigurationService> service);
  void Get(IncomingCall call);
  void UpdateStream(IncomingCall call);
};

class StatesEventRoute final : public Route<StatesEventService> {
 public:
  StatesEventRoute(asio::any_io_executor ex, std::shared_ptr<StatesEventService> service);
  void PublishJson(IncomingCall call);
};

class FirmwareUpdateRoute final : public Route<FirmwareUpdateService> {
 public:
  FirmwareUpdateRoute(asio::any_io_executor ex, std::shared_ptr<FirmwareUpdateService> service);
  void Subscribe(IncomingCall call);
  void UpdateStatus(IncomingCall call);
};

}  // namespace corvanta::daemon
