// StatesEvent: the device's state document, with its sub-devices' beacons,
// published as one JSON report.
#pragma once

#include <memory>

#include "sdk_mqtt/client_fwd.h"
#include "src/services/grpc/service/local_api.h"
#include "states.pb.h"

namespace corvanta::daemon {

struct StatesEventService {
  sdk_mqtt::ClientWatch clients;
};

std::shared_ptr<StatesEventService> new_states_event_service(sdk_mqtt::ClientWatch clients);

asio::awaitable<CallResult<Empty>> states_publish_json(std::shared_ptr<StatesEventService> service,
                                                       edge::StateJsonData request);

}  // namespace corvanta::daemon
