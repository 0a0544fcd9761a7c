/*
 * Answers Check and Watch from a table holding one latest-value channel per service name. Writes
 * come through HealthReporter::set_serving_status into HealthTable::set; each call accepted by
 * HealthRoute gets a coroutine that reads its entry once or follows the entry's channel. Route,
 * reporter and coroutines share one table by shared_ptr. Its lock covers the look-up and the read
 * or write of an entry, while waiting is done on a receiver with no lock held.
 */
#include "src/services/grpc/health.h"

#include <mutex>

#include "src/services/grpc/call_bridge.h"

namespace corvanta::daemon {

namespace {

constexpr std::string_view kServiceNotRegistered = "service not registered";

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using grpc_bridge::CallResult;

HealthCheckResponse response_of(ServingStatus status) {
  HealthCheckResponse response;
  // The cast carries the number over unchanged, so the values of ServingStatus must stay equal to
  // those of the protobuf enum.
  response.set_status(static_cast<HealthCheckResponse::ServingStatus>(status));
  return response;
}

grpc::Status not_registered() {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, std::string(kServiceNotRegistered));
}

asio::awaitable<CallResult<HealthCheckResponse>> health_check(std::shared_ptr<HealthTable> table,
                                                              HealthCheckRequest request) {
  const auto status = table->get(request.service());
  if (!status) co_return std::unexpected(not_registered());
  co_return response_of(*status);
}

// The entry's current status, then the status after each write.
asio::awaitable<grpc::Status> health_watch(
    std::shared_ptr<HealthTable> table, HealthCheckRequest request,
    grpc_bridge::ResponseWriter<HealthCheckResponse>& responses) {
  // `table` stays in the coroutine's frame and entries are never erased, so the sender behind this
  // receiver lives as long as the loop.
  auto entry = table->watch(request.service());
  if (!entry) co_return not_registered();
  for (;;) {
    // Marks the value seen before the write suspends. A status set meanwhile makes changed()
    // return at once; several set meanwhile collapse into the latest.
    const ServingStatus status = entry->borrow_and_update();
    const bool sent = co_await responses.write(response_of(status));
    if (!sent) co_return grpc::Status::OK;
    const bool open = co_await entry->changed();
    if (!open) co_return grpc::Status::OK;
  }
}

}  // namespace

void HealthTable::set(std::string_view name, ServingStatus status) {
  // Exclusive over both look-up and insertion, so two first writers of a name cannot both find it
  // missing.
  std::unique_lock lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    auto [tx, rx] = runtime::watch::channel<ServingStatus>(status);
    // The channel is created already holding `status`, so a new entry needs no send.
    entries_.emplace(std::string(name), Entry{std::move(tx), std::move(rx)});
    return;
  }
  it->second.tx.send(status);
}

std::optional<ServingStatus> HealthTable::get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  // Returns a copy made under the lock. A missing name gives nullopt, which is distinct from an
  // entry whose status is Unknown.
  return it->second.rx.borrow();
}

std::optional<runtime::watch::Receiver<ServingStatus>> HealthTable::watch(
    std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second.tx.subscribe();
}

void set_edge_services_health(HealthReporter& reporter, ServingStatus status) {
  // The lock is released between names, so a reader may briefly see the first ones updated and the
  // rest not.
  for (std::string_view name : kEdgeServiceNames) reporter.set_serving_status(name, status);
}

std::pair<std::shared_ptr<HealthTable>, HealthReporter> new_health_table() {
  auto table = std::make_shared<HealthTable>();
  HealthReporter reporter(table);
  reporter.set_serving_status("", ServingStatus::Serving);
  return {std::move(table), std::move(reporter)};
}

HealthRoute::HealthRoute(asio::any_io_executor ex, std::shared_ptr<HealthTable> table)
    : AsyncService(std::move(ex), grpc::health::v1::Health::service_full_name()),
      table_(std::move(table)) {
  add_method("Check", &HealthRoute::Check);
  add_method("Watch", &HealthRoute::Watch);
}

void HealthRoute::Check(grpc_bridge::IncomingCall call) {
  // Captures the table rather than `this`, so the call's work does not depend on the route object.
  auto handler = [table = table_](HealthCheckRequest r) {
    return health_check(table, std::move(r));
  };
  grpc_bridge::unary_call<HealthCheckRequest, HealthCheckResponse>(std::move(call),
                                                                   std::move(handler));
}

void HealthRoute::Watch(grpc_bridge::IncomingCall call) {
  auto handler = [table = table_](HealthCheckRequest r,
                                  grpc_bridge::ResponseWriter<HealthCheckResponse>& out) {
    // health_watch keeps `out` by reference across its suspensions, so the writer must outlive
    // that coroutine.
    return health_watch(table, std::move(r), out);
  };
  grpc_bridge::server_stream_call<HealthCheckRequest, HealthCheckResponse>(std::move(call),
                                                                           std::move(handler));
}

}  // namespace corvanta::daemon
