/*
 * Keeps in memory which command id belongs to each serial of a request, as a map of maps. Lookups
 * share mu_ while recording and removing take it exclusively, and both public removals lock first
 * and then call one helper that expects the lock to be held.
 */
#include "src/services/firmware/pending_commands.h"

#include <mutex>

namespace corvanta::daemon {

void PendingFirmwareCommands::record(
    std::uint64_t request_id,
    const std::vector<std::pair<std::string_view, std::uint64_t>>& entries) {
  std::unique_lock lock(mu_);
  Serials& serials = requests_[request_id];
  // A serial recorded again under the same request takes the newer command id.
  for (const auto& [serial, command_id] : entries) serials[std::string(serial)] = command_id;
}

std::optional<std::uint64_t> PendingFirmwareCommands::lookup(std::uint64_t request_id,
                                                             std::string_view serial) const {
  std::shared_lock lock(mu_);
  const auto request = requests_.find(request_id);
  if (request == requests_.end()) return std::nullopt;
  const auto entry = request->second.find(std::string(serial));
  if (entry == request->second.end()) return std::nullopt;
  return entry->second;
}

void PendingFirmwareCommands::remove(std::uint64_t request_id, std::string_view serial) {
  std::unique_lock lock(mu_);
  remove_locked(request_id, serial, std::nullopt);
}

void PendingFirmwareCommands::remove_if(std::uint64_t request_id, std::string_view serial,
                                        std::uint64_t command_id) {
  std::unique_lock lock(mu_);
  remove_locked(request_id, serial, command_id);
}

void PendingFirmwareCommands::remove_locked(std::uint64_t request_id, std::string_view serial,
                                            std::optional<std::uint64_t> command_id) {
  const auto request = requests_.find(request_id);
  if (request == requests_.end()) return;
  const auto entry = request->second.find(std::string(serial));
  if (entry == request->second.end()) return;
  // If 7 was recorded and then replaced by 9, a late remove_if for 7 leaves 9 alone.
  if (command_id && entry->second != *command_id) return;
  request->second.erase(entry);
  // The request goes with its last serial, so finished requests do not pile up.
  if (request->second.empty()) requests_.erase(request);
}

}  // namespace corvanta::daemon
