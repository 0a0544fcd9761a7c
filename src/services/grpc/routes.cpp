/*
 * Connects the rpcs of the local services to their handler functions. Each route registers its
 * method names in its constructor, and each method passes the incoming call to the bridge function
 * for its kind: unary, client stream or server stream. The template arguments fix the request and
 * response types, in that order, and bind supplies the handler together with the route's shared
 * service record. The routes hold no logic of their own.
 */
#include "src/services/grpc/routes.h"

namespace corvanta::daemon {

namespace {

// Binds a handler to its service record; the bridge calls it with the
// decoded request (and the stream ends, for streaming calls).
template <auto Handler, class Service>
auto bind(std::shared_ptr<Service> service) {
  // The handler is a template argument, so the closure stores nothing but the service pointer. The
  // lambda is not mutable, so the pointer is passed as a const lvalue and stays in place: the
  // closure can be called again, and it keeps the service alive while it exists.
  return [service = std::move(service)](auto&&... args) {
    return Handler(service, std::forward<decltype(args)>(args)...);
  };
}

}  // namespace

using grpc_bridge::client_stream_call;
using grpc_bridge::server_stream_call;
using grpc_bridge::unary_call;

// The base class takes the service record, which the methods then reach as service_. To add an
// rpc, declare its method, register it here under its schema name, and choose the bridge function
// that matches its streaming kind.
ProvisioningRoute::ProvisioningRoute(asio::any_io_executor ex,
                                     std::shared_ptr<LocalProvisioningService> service)
    : Route(std::move(ex), edge::Provisioning::service_full_name(), std::move(service)) {
  add_method("Provision", &ProvisioningRoute::Provision);
  add_method("RegisterShelfDevice", &ProvisioningRoute::RegisterShelfDevice);
}

void ProvisioningRoute::Provision(IncomingCall call) {
  unary_call<edge::ProvisionRequest, edge::ProvisionResponse>(std::move(call),
                                                              bind<&provision_device>(service_));
}

void ProvisioningRoute::RegisterShelfDevice(IncomingCall call) {
  unary_call<edge::RegisterShelfRequest, edge::RegisterShelfResponse>(
      std::move(call), bind<&register_shelf_device>(service_));
}

ActionsRoute::ActionsRoute(asio::any_io_executor ex, std::shared_ptr<ActionsService> service)
    : Route(std::move(ex), edge::Actions::service_full_name(), std::move(service)) {
  // The firmware route registers the same two names. They don't collide, because a gRPC path holds
  // the full service name before the method.
  add_method("Subscribe", &ActionsRoute::Subscribe);
  add_method("UpdateStatus", &ActionsRoute::UpdateStatus);
}

// Server stream: one Empty request opens it, and the handler answers with any number of
// ActionRequest messages. The roles are turned round here, as the actions flow to the client and
// their results come back through UpdateStatus.
void ActionsRoute::Subscribe(IncomingCall call) {
  server_stream_call<Empty, edge::ActionRequest>(std::move(call),
                                                 bind<&actions_subscribe>(service_));
}

void ActionsRoute::UpdateStatus(IncomingCall call) {
  unary_call<edge::ActionResponse, Empty>(std::move(call), bind<&actions_update_status>(service_));
}

TelemetryRoute::TelemetryRoute(asio::any_io_executor ex, std::shared_ptr<TelemetryService> service)
    : Route(std::move(ex), edge::Telemetry::service_full_name(), std::move(service)) {
  add_method("Publish", &TelemetryRoute::Publish);
  add_method("PublishOne", &TelemetryRoute::PublishOne);
}

// Client stream: many TelemetryRequest messages are answered by a single Empty, unlike PublishOne,
// which takes one message per call.
void TelemetryRoute::Publish(IncomingCall call) {
  client_stream_call<edge::TelemetryRequest, Empty>(std::move(call),
                                                    bind<&telemetry_publish>(service_));
}

// The one call here that gives the bridge two handlers, the try variant first. Both are bound to
// the same service record, each closure holding its own share, and both must fit the same request
// and response types.
void TelemetryRoute::PublishOne(IncomingCall call) {
  unary_call<edge::TelemetryRequest, Empty>(std::move(call),
                                            bind<&telemetry_try_publish_one>(service_),
                                            bind<&telemetry_publish_one>(service_));
}

ConfigurationRoute::ConfigurationRoute(asio::any_io_executor ex,
                                       std::shared_ptr<ConfigurationService> service)
    : Route(std::move(ex), edge::Configuration::service_full_name(), std::move(service)) {
  add_method("Get", &ConfigurationRoute::Get);
  add_method("UpdateStream", &ConfigurationRoute::UpdateStream);
}

void ConfigurationRoute::Get(IncomingCall call) {
  unary_call<Empty, edge::ConfigData>(std::move(call), bind<&configuration_get>(service_));
}

// Shares its service record with Get, which returns a single ConfigData, while this stream sends
// UpdateData messages.
void ConfigurationRoute::UpdateStream(IncomingCall call) {
  server_stream_call<Empty, edge::UpdateData>(std::move(call),
                                              bind<&configuration_update_stream>(service_));
}

StatesEventRoute::StatesEventRoute(asio::any_io_executor ex,
                                   std::shared_ptr<StatesEventService> service)
    : Route(std::move(ex), edge::StatesEvent::service_full_name(), std::move(service)) {
  add_method("PublishJson", &StatesEventRoute::PublishJson);
}

void StatesEventRoute::PublishJson(IncomingCall call) {
  unary_call<edge::StateJsonData, Empty>(std::move(call), bind<&states_publish_json>(service_));
}

FirmwareUpdateRoute::FirmwareUpdateRoute(asio::any_io_executor ex,
                                         std::shared_ptr<FirmwareUpdateService> service)
    : Route(std::move(ex), edge::FirmwareUpdate::service_full_name(), std::move(service)) {
  add_method("Subscribe", &FirmwareUpdateRoute::Subscribe);
  add_method("UpdateStatus", &FirmwareUpdateRoute::UpdateStatus);
}

// Like the actions, updates go out on this stream and the client reports on them through the
// separate unary UpdateStatus, both working on one service record.
void FirmwareUpdateRoute::Subscribe(IncomingCall call) {
  server_stream_call<Empty, edge::FirmwareUpdateRequest>(
      std::move(call), bind<&firmware_update_subscribe>(service_));
}

void FirmwareUpdateRoute::UpdateStatus(IncomingCall call) {
  unary_call<edge::FirmwareUpdateResponse, Empty>(std::move(call),
                                                  bind<&firmware_update_status>(service_));
}

}  // namespace corvanta::daemon
