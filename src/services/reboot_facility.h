// The operating system's reboot facility, behind a small interface so that
// the reboot service can be given a stand-in. Both requests block for up to a
// few seconds: callers run them on the blocking pool.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace corvanta::daemon {

class RebootFacility {
 public:
  virtual ~RebootFacility() = default;
  // Success means the system has accepted to reboot; the error is the
  // operating system's text.
  virtual std::expected<void, std::string> reboot_gracefully() = 0;
  virtual std::expected<void, std::string> reboot_forcefully() = 0;
};

// Where the system facility sends its requests. Every field is empty by
// default, and an empty field skips its step: only the daemon's own settings
// (`reboot_facility_from_env`) name the real buses, command search path and
// kernel files.
struct SystemRebootSettings {
  std::optional<std::string> session_bus_address;
  std::optional<std::string> system_bus_address;
  std::chrono::microseconds method_timeout{std::chrono::seconds(2)};
  std::optional<std::string> command_search_path;  // where `shutdown` is looked up
  std::optional<std::filesystem::path> sysrq_path;
  std::optional<std::filesystem::path> sysrq_trigger_path;
};

// Graceful: the D-Bus managers in turn, the first that answers ends the
// chain, then `shutdown -r now`. Forced: sync, then the sysrq trigger.
std::shared_ptr<RebootFacility> system_reboot_facility(SystemRebootSettings settings);

// The facility the daemon uses: the system one (the buses from the
// environment, the system bus at its well-known socket, `shutdown` on the
// daemon's PATH, the kernel's sysrq files), unless the environment
// variable CORVANTA_EDGE_REBOOT_FACILITY is set, which tests do: "fake-ok"
// selects a stand-in that accepts every request, any other value one that
// refuses them. Neither stand-in touches the system.
inline constexpr const char* kRebootFacilityEnv = "CORVANTA_EDGE_REBOOT_FACILITY";
std::shared_ptr<RebootFacility> reboot_facility_from_env();

}  // namespace corvanta::daemon
