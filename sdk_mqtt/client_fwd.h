// The shared handle of one cloud connection and the latest-value channel that
// publishes the current one, for code that only passes them along.
#pragma once

#include <memory>

#include "runtime/watch.h"

namespace corvanta::sdk_mqtt {

class MqttClient;

using ClientPtr = std::shared_ptr<MqttClient>;
// Absent (null) until the device is provisioned and its client is built.
using ClientWatch = runtime::watch::Receiver<ClientPtr>;

}  // namespace corvanta::sdk_mqtt
