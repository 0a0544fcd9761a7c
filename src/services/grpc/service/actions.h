// Actions: the cloud's client actions streamed to the local agents
// (Subscribe), and the agents' responses published back (UpdateStatus); with
// the conversions between the cloud's actions and the local messages.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "actions.pb.h"
#include "runtime/runtime.h"
#include "sdk_mqtt/client_fwd.h"
#include "sdk_mqtt/message.h"
#include "sdk_mqtt/models/action.h"
#include "src/services/grpc/service/local_api.h"
#include "src/services/grpc/stream_shutdown.h"

namespace corvanta::daemon {

struct ActionsService {
  sdk_mqtt::ClientWatch clients;
  StreamShutdownListener stream_shutdown;
};

std::shared_ptr<ActionsService> new_actions_service(sdk_mqtt::ClientWatch clients,
                                                    StreamShutdownListener stream_shutdown);

asio::awaitable<grpc::Status> actions_subscribe(std::shared_ptr<ActionsService> service,
                                                Empty request,
                                                ResponseWriter<edge::ActionRequest>& responses);
asio::awaitable<CallResult<Empty>> actions_update_status(std::shared_ptr<ActionsService> service,
                                                         edge::ActionResponse request);

// A client action as the local API carries it; nothing for every other
// message, file transfers included.
std::optional<edge::ActionRequest> client_action_to_request(const sdk_mqtt::CloudMessage& message);

// The one way an action response fails to convert: it names no status.
struct ActionConversionError {
  std::string display() const;
};
std::string debug(const ActionConversionError& e);

std::expected<sdk_mqtt::CloudActionResponse, ActionConversionError> convert_action_response(
    edge::ActionResponse response);

// One Subscribe's source. It holds no reference to the client, so it ends
// once the client (the only sender of its messages) is gone.
struct ActionsStream {
  runtime::broadcast::Receiver<sdk_mqtt::SharedCloudMessage> messages;
  StreamShutdownListener stream_shutdown;
};

// The next client action; nothing once the server is stopping or the
// client's messages have ended. A receiver that fell behind logs how many it
// lost and goes on.
asio::awaitable<std::optional<edge::ActionRequest>> actions_stream_next(ActionsStream& stream);

}  // namespace corvanta::daemon
