/*
 * Keeps a two-level table from request id and serial number to command id, and a set of the
 * commands whose failure has been claimed for answering. Each public method takes the mutex
 * itself, lookup in shared mode and the others exclusively, so lookups can run side by side. Both
 * removals go through remove_locked, which must be called with the exclusive lock already held.
 */
#include "src/services/grpc/service/firmware/pending_commands.h"

#include <mutex>
#include <random>

#include "base/siphash.h"

namespace corvanta::daemon {

PendingFirmwareCommands::SeededHash::SeededHash() {
  // Two 32-bit draws fill each 64-bit key. A default-constructed table draws keys of its own, and
  // so does the inner map of each new request.
  std::random_device random;
  k0 = (std::uint64_t{random()} << 32) | random();
  k1 = (std::uint64_t{random()} << 32) | random();
}

std::size_t PendingFirmwareCommands::SeededHash::operator()(std::string_view key) const {
  return base::siphash(key, k0, k1, {1, 3});
}

std::size_t PendingFirmwareCommands::SeededHash::operator()(std::uint64_t key) const {
  char bytes[sizeof key];
  // The bytes are laid out by shifting, so they do not depend on the byte order of the host.
  for (std::size_t i = 0; i < sizeof key; ++i) bytes[i] = static_cast<char>(key >> (8 * i));
  return base::siphash({bytes, sizeof bytes}, k0, k1, {1, 3});
}

void PendingFirmwareCommands::record(
    std::uint64_t request_id,
    const std::vector<std::pair<std::string_view, std::uint64_t>>& entries) {
  std::unique_lock lock(mu_);
  // A request id that is already known keeps its entries, and the new ones are merged into them.
  Serials& serials = requests_[request_id];
  for (const auto& [serial, command_id] : entries) serials[std::string(serial)] = command_id;
}

std::optional<std::uint64_t> PendingFirmwareCommands::lookup(std::uint64_t request_id,
                                                             std::string_view serial) const {
  std::shared_lock lock(mu_);
  const auto request = requests_.find(request_id);
  if (request == requests_.end()) return std::nullopt;
  const auto entry = request->second.find(serial);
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

bool PendingFirmwareCommands::claim_failure(std::uint64_t command_id) {
  std::unique_lock lock(mu_);
  return failures_answered_.insert(command_id).second;
}

void PendingFirmwareCommands::release_failure(std::uint64_t command_id) {
  std::unique_lock lock(mu_);
  failures_answered_.erase(command_id);
}

void PendingFirmwareCommands::remove_locked(std::uint64_t request_id, std::string_view serial,
                                            std::optional<std::uint64_t> command_id) {
  const auto request = requests_.find(request_id);
  if (request == requests_.end()) return;
  const auto entry = request->second.find(serial);
  if (entry == request->second.end()) return;
  // If commands 7 and 9 of one batch name the same device, record leaves 9 in the entry. A removal
  // for 7 then stops here and 9 stays.
  if (command_id && entry->second != *command_id) return;
  request->second.erase(entry);
  if (request->second.empty()) requests_.erase(request);
}

}  // namespace corvanta::daemon
