/*
 * Reboots the machine, or pretends to, behind the two calls of `RebootFacility`. The graceful call
 * asks desktop and system managers over D-Bus one after another and falls back to the `shutdown`
 * command; the forced one syncs the disks and writes to the kernel's system request files.
 * Failures travel as plain text, and the first manager to accept ends the search. The calls block
 * on bus replies and on the child process, so they belong on a thread that may wait. The table of
 * libsystemd functions is shared by all bus code here and filled once, on first use.
 */
#include "src/services/reboot_facility.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <systemd/sd-bus.h>

#include <fmt/format.h>

#include "base/io_error.h"
#include "base/log.h"
#include "base/shared_library.h"

extern char** environ;

namespace corvanta::daemon {
namespace {

constexpr const char* kTarget = "corvanta_edge_daemon::services::reboot";

// The values index the two-element arrays in `reboot_gracefully`: Session is 0, System is 1.
// Another bus needs larger arrays and an address of its own there.
enum class Bus { Session, System };

// The managers asked for a graceful reboot, in this order. Arguments by
// signature: "b" is true (interactive / allow saving), "iii" is KDE's
// (no confirmation, reboot, now).
struct ManagerRequest {
  Bus bus;
  const char* service;
  const char* path;
  const char* interface;
  const char* method;
  // Empty means no arguments. `call_manager` knows just "b" and "iii"; a new signature needs a
  // branch there, or the call goes out without arguments.
  const char* signature;
};

// The order is the priority. Without a session bus the five Session entries are skipped, and
// login1 becomes the first manager asked.
constexpr ManagerRequest kManagers[] = {
    {Bus::Session, "org.gnome.SessionManager", "/org/gnome/SessionManager",
     "org.gnome.SessionManager", "Reboot", ""},
    {Bus::Session, "org.kde.ksmserver", "/KSMServer", "org.kde.KSMServerInterface", "logout",
     "iii"},
    {Bus::Session, "org.xfce.SessionManager", "/org/xfce/SessionManager",
     "org.xfce.Session.Manager", "Restart", "b"},
    {Bus::System, "org.freedesktop.login1", "/org/freedesktop/login1",
     "org.freedesktop.login1.Manager", "Reboot", "b"},
    {Bus::Session, "org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement",
     "org.freedesktop.PowerManagement", "Reboot", ""},
    {Bus::Session, "org.freedesktop.SessionManagement", "/org/freedesktop/SessionManagement",
     "org.freedesktop.SessionManagement", "Reboot", ""},
    {Bus::System, "org.freedesktop.ConsoleKit", "/org/freedesktop/ConsoleKit/Manager",
     "org.freedesktop.ConsoleKit.Manager", "Restart", ""},
    {Bus::System, "org.freedesktop.Hal", "/org/freedesktop/Hal/devices/computer",
     "org.freedesktop.Hal.Device.SystemPowerManagement", "Reboot", ""},
    {Bus::System, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
     "org.freedesktop.systemd1.Manager", "Reboot", ""},
};

constexpr const char* kShutdownCommand = "shutdown";
// Laid out as an argument vector: the program's own name comes first and the null pointer ends it.
constexpr const char* kShutdownArgs[] = {"shutdown", "-r", "now", nullptr};
constexpr std::string_view kSysrqEnable = "128";
constexpr std::string_view kSysrqReboot = "b";

// Takes a positive errno value. The sd-bus functions return it negated, so their callers pass
// `-r`: a result of -2 becomes 2, ENOENT.
std::string errno_text(int err) {
  return base::IoError::from_errno(err).display();
}

// libsystemd, loaded on the first reboot: only the reboot asks the managers
// over D-Bus, and the library brings half a dozen others to every start.
struct SdBus {
  // `decltype` takes each type from the systemd header without evaluating the name, so the
  // compiler checks the calls while the program needs no link to the library.
  decltype(&::sd_bus_new) bus_new;
  decltype(&::sd_bus_set_address) set_address;
  decltype(&::sd_bus_set_bus_client) set_bus_client;
  decltype(&::sd_bus_set_method_call_timeout) set_method_call_timeout;
  decltype(&::sd_bus_start) start;
  decltype(&::sd_bus_flush_close_unref) flush_close_unref;
  decltype(&::sd_bus_message_new_method_call) message_new_method_call;
  decltype(&::sd_bus_message_append) message_append;
  decltype(&::sd_bus_message_unref) message_unref;
  decltype(&::sd_bus_call) call;
  decltype(&::sd_bus_error_free) error_free;
};

constexpr const char* kSdBusSoname = "libsystemd.so.0";
constexpr std::string_view kNoSdBus = "the D-Bus client library (libsystemd.so.0) cannot be loaded";

// The table is static because callers keep the pointer. Null comes back unless `complete()` holds
// after the eleven binds, so one test of the pointer covers them all.
const SdBus* load_sd_bus() {
  base::SharedLibrary so(kSdBusSoname);
  static SdBus lib;
  so.bind(lib.bus_new, "sd_bus_new");
  so.bind(lib.set_address, "sd_bus_set_address");
  so.bind(lib.set_bus_client, "sd_bus_set_bus_client");
  so.bind(lib.set_method_call_timeout, "sd_bus_set_method_call_timeout");
  so.bind(lib.start, "sd_bus_start");
  so.bind(lib.flush_close_unref, "sd_bus_flush_close_unref");
  so.bind(lib.message_new_method_call, "sd_bus_message_new_method_call");
  so.bind(lib.message_append, "sd_bus_message_append");
  so.bind(lib.message_unref, "sd_bus_message_unref");
  so.bind(lib.call, "sd_bus_call");
  so.bind(lib.error_free, "sd_bus_error_free");
  return so.complete() ? &lib : nullptr;
}

// The static initializer runs once, even with several threads calling. A failed load is remembered
// as well: later calls get the same null without another attempt.
const SdBus* sd_bus_library() {
  static const SdBus* const lib = load_sd_bus();
  return lib;
}

// Flushes before closing, so that messages still queued for sending are not dropped with the
// connection.
struct BusCloser {
  const SdBus* lib;
  void operator()(sd_bus* bus) const { lib->flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
  const SdBus* lib;
  void operator()(sd_bus_message* m) const { lib->message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

std::expected<BusPtr, std::string> open_bus(const std::string& address,
                                            std::chrono::microseconds timeout) {
  const SdBus* lib = sd_bus_library();
  if (!lib) return std::unexpected(std::string(kNoSdBus));
  // sd-bus reports through negative return values; `r` keeps the last one for the error text.
  sd_bus* raw = nullptr;
  int r = lib->bus_new(&raw);
  if (r < 0) return std::unexpected(errno_text(-r));
  // Owned from here on, so each failure below also closes the half-configured connection.
  BusPtr bus(raw, BusCloser{lib});
  const auto usec = static_cast<std::uint64_t>(timeout.count());
  // Address, client mode and timeout have to be set before the start. The chain stops at the first
  // failure, which leaves that step's code in `r` for the message.
  if ((r = lib->set_address(raw, address.c_str())) < 0 || (r = lib->set_bus_client(raw, 1)) < 0 ||
      (r = lib->set_method_call_timeout(raw, usec)) < 0 || (r = lib->start(raw)) < 0)
    return std::unexpected(fmt::format("cannot connect to {}: {}", address, errno_text(-r)));
  return bus;
}

// Only on a bus that open_bus opened, so the library is loaded.
std::expected<void, std::string> call_manager(sd_bus* bus, const ManagerRequest& req,
                                              std::chrono::microseconds timeout) {
  const SdBus* lib = sd_bus_library();
  sd_bus_message* raw = nullptr;
  int r = lib->message_new_method_call(bus, &raw, req.service, req.path, req.interface, req.method);
  if (r < 0) return std::unexpected(errno_text(-r));
  MessagePtr call(raw, MessageUnref{lib});
  // As a string_view the signature is compared by content; comparing the raw pointers would not do
  // that.
  const std::string_view sig = req.signature;
  if (sig == "b")
    r = lib->message_append(raw, "b", 1);
  else if (sig == "iii")
    r = lib->message_append(raw, "iii", 0, 1, 2);
  if (r < 0) return std::unexpected(errno_text(-r));

  // The error must start out as the null value, since `sd_bus_call` fills it in only on failure
  // and it is freed on both paths.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = lib->call(bus, raw, static_cast<std::uint64_t>(timeout.count()), &error, &reply);
  // On failure `reply` is still null, and the unique_ptr then skips its deleter.
  MessagePtr answer(reply, MessageUnref{lib});
  // The reply's content is not read: success means that the manager answered without an error, not
  // that the machine is already going down.
  if (r >= 0) {
    lib->error_free(&error);
    return {};
  }
  // Copied before the free below, because the message text belongs to the error. A failure that
  // brought no text is described by its errno value.
  std::string text = error.message ? error.message : errno_text(-r);
  lib->error_free(&error);
  return std::unexpected(std::move(text));
}

// Walks the colon-separated list from left to right and takes the first hit. For "/usr/sbin::/bin"
// it tries /usr/sbin, skips the empty entry and tries /bin.
std::optional<std::string> find_command(const std::string& search_path, const char* name) {
  std::string_view rest = search_path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    // On the last entry `colon` is npos, so this takes all that is left and the next line empties
    // `rest`, which ends the loop.
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty()) continue;  // never the working directory
    std::string candidate = fmt::format("{}/{}", dir, name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::expected<void, std::string> run_shutdown(const std::string& search_path) {
  const auto command = find_command(search_path, kShutdownCommand);
  if (!command) return std::unexpected(std::string("`shutdown` not found"));
  pid_t pid = -1;
  // `posix_spawn` returns the error instead of setting errno. It gets the full path found above
  // and does no search of its own.
  const int err = ::posix_spawn(&pid, command->c_str(), nullptr, nullptr,
                                const_cast<char* const*>(kShutdownArgs), environ);
  if (err != 0) return std::unexpected(errno_text(err));
  int status = 0;
  // A signal may interrupt the wait, which is then repeated. Waiting also reaps the child, so no
  // zombie stays behind if the reboot is refused.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
  // Only exit status 0 counts as accepted; another status and death by a signal get separate
  // texts, as the status macros are valid for one case each.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status))
    return std::unexpected(
        fmt::format("`shutdown -r now` exited with status {}", WEXITSTATUS(status)));
  return std::unexpected(
      fmt::format("`shutdown -r now` was killed by signal {}", WTERMSIG(status)));
}

std::expected<void, std::string> write_kernel_file(const std::filesystem::path& path,
                                                   std::string_view text) {
  // Without O_CREAT a missing kernel file is an error; no ordinary file is created in its place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // One write carries the whole text, since the kernel acts on each write by itself; a partial one
  // is reported, not continued.
  const ssize_t n = ::write(fd, text.data(), text.size());
  // Saved at once, because `close` may overwrite errno.
  const int write_errno = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(errno_text(write_errno));
  if (static_cast<std::size_t>(n) != text.size())
    return std::unexpected(std::string("short write"));
  return {};
}

class SystemRebootFacility final : public RebootFacility {
 public:
  explicit SystemRebootFacility(SystemRebootSettings s) : s_(std::move(s)) {}

  std::expected<void, std::string> reboot_gracefully() override {
    // Both start empty. Assigning an opened bus also brings its deleter with the library table,
    // and every open connection is closed when this method returns.
    BusPtr buses[2];
    // Set before connecting, so each bus gets one attempt: if the session bus fails at the GNOME
    // entry, the KDE and Xfce entries are passed over without waiting again.
    bool tried[2] = {false, false};
    for (const auto& req : kManagers) {
      const auto which = static_cast<std::size_t>(req.bus);
      if (!tried[which]) {
        tried[which] = true;
        const auto& address =
            req.bus == Bus::Session ? s_.session_bus_address : s_.system_bus_address;
        if (address) {
          auto bus = open_bus(*address, s_.method_timeout);
          if (bus)
            buses[which] = std::move(*bus);
          else
            base::log::debug(kTarget, "D-Bus unavailable: {}", bus.error());
        }
      }
      // Covers a bus without an address as well as one that could not be opened.
      if (!buses[which]) continue;
      auto answered = call_manager(buses[which].get(), req, s_.method_timeout);
      if (answered) {
        base::log::debug(kTarget, "Reboot accepted by {}", req.service);
        return {};
      }
      base::log::debug(kTarget, "Reboot request to {} failed: {}", req.service, answered.error());
    }
    // Reached only when no manager accepted.
    if (!s_.command_search_path) return std::unexpected(std::string("`shutdown` not found"));
    return run_shutdown(*s_.command_search_path);
  }

  std::expected<void, std::string> reboot_forcefully() override {
    // Whatever was written just before (the reboot record included) must
    // survive the reset.
    ::sync();
    if (!s_.sysrq_path || !s_.sysrq_trigger_path)
      return std::unexpected(std::string("no system request trigger"));
    // Has to come before the trigger; if it fails, the trigger file is left untouched and this
    // error is the result.
    auto enabled = write_kernel_file(*s_.sysrq_path, kSysrqEnable);
    if (!enabled) return enabled;
    return write_kernel_file(*s_.sysrq_trigger_path, kSysrqReboot);
  }

 private:
  SystemRebootSettings s_;
};

// Stands in for the system in tests: logs each request and answers as told.
class TestRebootFacility final : public RebootFacility {
 public:
  explicit TestRebootFacility(bool accept) : accept_(accept) {}

  std::expected<void, std::string> reboot_gracefully() override { return answer("graceful"); }
  std::expected<void, std::string> reboot_forcefully() override { return answer("forced"); }

 private:
  // Both kinds share one answer, so a refusal takes the caller through its graceful attempt, its
  // forced attempt and its failure path.
  std::expected<void, std::string> answer(const char* kind) {
    base::log::info(kTarget, "Test reboot facility: {} reboot requested", kind);
    if (accept_) return {};
    return std::unexpected(fmt::format("{} reboot refused by the test facility", kind));
  }
  bool accept_;
};

// Separates unset from empty: only an unset variable gives nullopt, and with it the defaults that
// callers add through `value_or`.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The machine's own.
SystemRebootSettings system_reboot_settings() {
  SystemRebootSettings s;
  // Has no default: when unset it stays nullopt, and the Session managers are skipped.
  s.session_bus_address = env_text("DBUS_SESSION_BUS_ADDRESS");
  s.system_bus_address =
      env_text("DBUS_SYSTEM_BUS_ADDRESS").value_or("unix:path=/run/dbus/system_bus_socket");
  s.command_search_path = env_text("PATH").value_or("/usr/sbin:/usr/bin:/sbin:/bin");
  s.sysrq_path = "/proc/sys/kernel/sysrq";
  s.sysrq_trigger_path = "/proc/sysrq-trigger";
  return s;
}

}  // namespace

std::shared_ptr<RebootFacility> system_reboot_facility(SystemRebootSettings settings) {
  return std::make_shared<SystemRebootFacility>(std::move(settings));
}

std::shared_ptr<RebootFacility> reboot_facility_from_env() {
  const auto chosen = env_text(kRebootFacilityEnv);
  if (!chosen) return system_reboot_facility(system_reboot_settings());
  // Any set value selects the test facility, and any but "fake-ok" makes it refuse, so a mistyped
  // value cannot restart the machine.
  return std::make_shared<TestRebootFacility>(*chosen == "fake-ok");
}

}  // namespace corvanta::daemon
