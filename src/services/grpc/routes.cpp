#include "src/services/grpc/routes.h"

namespace corvanta::daemon {

namespace {

// Binds a handler to its service record; the bridge calls it with the
// decoded request (and the stream ends, for streaming calls).
template <auto Handler, class Service>
auto bind(std::shared_ptr<Service> service) {
  return [service = std::move(service)](auto&&... args) {
    return Handler(service, std::forward<decltype(args)>(args)...);
  };
}

}  // namespace

using grpc::ByteBuffer;
using grpc::CallbackServerContext;
using grpc::ServerUnaryReactor;
using grpc_bridge::client_stream_call;
using grpc_bridge::server_stream_call;
using grpc_bridge::unary_call;

ServerUnaryReactor* ProvisioningRoute::Provision(CallbackServerContext*, const ByteBuffer* request,
                                                 ByteBuffer* response) {
  return unary_call<edge::ProvisionRequest, edge::ProvisionResponse>(
      ex_, request, response, bind<&provision_device>(service_));
}

ServerUnaryReactor* ProvisioningRoute::RegisterShelfDevice(CallbackServerContext*,
                                                           const ByteBuffer* request,
                                                           ByteBuffer* response) {
  return unary_call<edge::RegisterShelfRequest, edge::RegisterShelfResponse>(
      ex_, request, response, bind<&register_shelf_device>(service_));
}

grpc::ServerWriteReactor<ByteBuffer>* ActionsRoute::Subscribe(CallbackServerContext*,
                                                              const ByteBuffer* request) {
  return server_stream_call<Empty, edge::ActionRequest>(ex_, request,
                                                        bind<&actions_subscribe>(service_));
}

ServerUnaryReactor* ActionsRoute::UpdateStatus(CallbackServerContext*, const ByteBuffer* request,
                                               ByteBuffer* response) {
  return unary_call<edge::ActionResponse, Empty>(ex_, request, response,
                                                 bind<&actions_update_status>(service_));
}

grpc::ServerReadReactor<ByteBuffer>* TelemetryRoute::Publish(CallbackServerContext*,
                                                             ByteBuffer* response) {
  return client_stream_call<edge::TelemetryRequest, Empty>(ex_, response,
                                                           bind<&telemetry_publish>(service_));
}

ServerUnaryReactor* TelemetryRoute::PublishOne(CallbackServerContext* context,
                                               const ByteBuffer* request, ByteBuffer* response) {
  return unary_call<edge::TelemetryRequest, Empty>(ex_, context, request, response,
                                                   bind<&telemetry_try_publish_one>(service_),
                                                   bind<&telemetry_publish_one>(service_));
}

ServerUnaryReactor* ConfigurationRoute::Get(CallbackServerContext*, const ByteBuffer* request,
                                            ByteBuffer* response) {
  return unary_call<Empty, edge::ConfigData>(ex_, request, response,
                                             bind<&configuration_get>(service_));
}

grpc::ServerWriteReactor<ByteBuffer>* ConfigurationRoute::UpdateStream(CallbackServerContext*,
                                                                       const ByteBuffer* request) {
  return server_stream_call<Empty, edge::UpdateData>(ex_, request,
                                                     bind<&configuration_update_stream>(service_));
}

ServerUnaryReactor* StatesEventRoute::PublishJson(CallbackServerContext*, const ByteBuffer* request,
                                                  ByteBuffer* response) {
  return unary_call<edge::StateJsonData, Empty>(ex_, request, response,
                                                bind<&states_publish_json>(service_));
}

grpc::ServerWriteReactor<ByteBuffer>* FirmwareUpdateRoute::Subscribe(CallbackServerContext*,
                                                                     const ByteBuffer* request) {
  return server_stream_call<Empty, edge::FirmwareUpdateRequest>(
      ex_, request, bind<&firmware_update_subscribe>(service_));
}

ServerUnaryReactor* FirmwareUpdateRoute::UpdateStatus(CallbackServerContext*,
                                                      const ByteBuffer* request,
                                                      ByteBuffer* response) {
  return unary_call<edge::FirmwareUpdateResponse, Empty>(ex_, request, response,
                                                         bind<&firmware_update_status>(service_));
}

}  // namespace corvanta::daemon
