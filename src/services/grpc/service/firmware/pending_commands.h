// Which cloud command each target device of a delivered firmware-update
// request came from: request id -> serial number -> cloud command id. Shared by
// the Subscribe streams that record batches and the UpdateStatus calls that
// look entries up and forget them. The lock is never held across a wait.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace corvanta::daemon {

class PendingFirmwareCommands {
 public:
  // (serial number, cloud command id) of one batch, in batch order; a later
  // entry for a serial number replaces an earlier one.
  void record(std::uint64_t request_id,
              const std::vector<std::pair<std::string_view, std::uint64_t>>& entries);

  std::optional<std::uint64_t> lookup(std::uint64_t request_id, std::string_view serial) const;

  // Forgets the serial number, and the request id with its last serial number.
  void remove(std::uint64_t request_id, std::string_view serial);

  // Forgets the serial number only while it still names `command_id`: a
  // later command of the same batch for the device keeps its entry.
  void remove_if(std::uint64_t request_id, std::string_view serial, std::uint64_t command_id);

  // A command of a group that does not convert is answered "failure" once,
  // by whichever subscriber meets it first, however often it is replayed to
  // new ones: true for the one caller that is to answer it.
  bool claim_failure(std::uint64_t command_id);
  // That answer did not go out: the next delivery of the command tries again.
  void release_failure(std::uint64_t command_id);

 private:
  // Keys the cloud chooses are hashed under a key of this process, so that
  // no crafted batch can pile its entries into one bucket.
  struct SeededHash {
    using is_transparent = void;
    SeededHash();
    std::size_t operator()(std::string_view key) const;
    std::size_t operator()(std::uint64_t key) const;
    std::uint64_t k0, k1;
  };
  using Serials = std::unordered_map<std::string, std::uint64_t, SeededHash, std::equal_to<>>;
  void remove_locked(std::uint64_t request_id, std::string_view serial,
                     std::optional<std::uint64_t> command_id);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint64_t, Serials, SeededHash> requests_;
  // Kept for the life of the service, as the entries of requests never reported.
  std::unordered_set<std::uint64_t, SeededHash> failures_answered_;
};

}  // namespace corvanta::daemon
