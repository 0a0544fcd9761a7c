// Our own grpc.health.v1.Health: a table of latest-value channels, one per
// service name, that Check reads and Watch follows, and the reporter through
// which the host writes it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "health.grpc.pb.h"
#include "runtime/runtime.h"
#include "sdk_mqtt/client_fwd.h"
#include "src/services/grpc/call_bridge.h"

namespace corvanta::daemon {

enum class ServingStatus { Unknown = 0, Serving = 1, NotServing = 2, ServiceUnknown = 3 };

class HealthTable {
 public:
  // Writes `status` to the entry (its watchers wake even when it is
  // unchanged); a missing entry is added.
  void set(std::string_view name, ServingStatus status);
  std::optional<ServingStatus> get(std::string_view name) const;
  // A receiver of the entry for which its current value is still unseen.
  std::optional<runtime::watch::Receiver<ServingStatus>> watch(std::string_view name) const;

 private:
  struct Entry {
    runtime::watch::Sender<ServingStatus> tx;
    runtime::watch::Receiver<ServingStatus> rx;  // keeps the entry open
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

class HealthReporter {
 public:
  explicit HealthReporter(std::shared_ptr<HealthTable> table) : table_(std::move(table)) {}
  void set_serving_status(std::string_view name, ServingStatus status) {
    table_->set(name, status);
  }

 private:
  std::shared_ptr<HealthTable> table_;
};

// The six names that follow the cloud connection, the server as a whole ("")
// first.
inline constexpr std::string_view kEdgeServiceNames[] = {
    "",
    "com.corvanta.edge.v1.Actions",
    "com.corvanta.edge.v1.Telemetry",
    "com.corvanta.edge.v1.Configuration",
    "com.corvanta.edge.v1.StatesEvent",
    "com.corvanta.edge.v1.FirmwareUpdate",
};
inline constexpr std::string_view kProvisioningServiceName = "com.corvanta.edge.v1.Provisioning";

// Writes `status` to the six names in order, one write lock each.
void set_edge_services_health(HealthReporter& reporter, ServingStatus status);

// The table starts with "" SERVING.
std::pair<std::shared_ptr<HealthTable>, HealthReporter> new_health_table();

class HealthRoute final : public grpc_bridge::AsyncService {
 public:
  HealthRoute(asio::any_io_executor ex, std::shared_ptr<HealthTable> table);

  void Check(grpc_bridge::IncomingCall call);
  void Watch(grpc_bridge::IncomingCall call);

 private:
  std::shared_ptr<HealthTable> table_;
};

// Follows `mqtt_client_watch` and each client's status, writing the six
// names on every change of kind. Ends when the watch closes.
asio::awaitable<void> health_loop(HealthReporter reporter, sdk_mqtt::ClientWatch clients);

}  // namespace corvanta::daemon
