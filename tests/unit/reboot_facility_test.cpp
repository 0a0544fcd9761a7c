/*
 * Runs the system reboot facility against two private D-Bus daemons, one as session bus and one as
 * system bus, so its requests stay away from the host. Scripted managers join these buses, and the
 * settings point the facility at them and at files in a temporary directory. What it did is read
 * back from the calls the managers print, the arguments a fake shutdown script writes and the
 * contents of two sysrq files. A bus must be up before managers join it, and the managers must be
 * ready before the facility is asked.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "base/log.h"
#include "src/services/reboot_facility.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/peers.h"
#include "tests/unit/test_support.h"

namespace corvanta::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFakeManagers = std::string(CORVANTA_DBUS_FIXTURES) + "/fake_managers.py";

// A dbus-daemon of our own: its configuration has no service directories, so
// only the fake managers the test starts live on it.
class PrivateBus {
 public:
  // Returns only once the daemon has printed its address. Configuration and socket both live in
  // `dir`, so two buses need two directories.
  explicit PrivateBus(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path conf = dir / "bus.conf";
    // The policy lets any connection own any name and send to any destination; the fake managers
    // need this to claim their service names.
    test::write_file(conf,
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                     "Configuration 1.0//EN\" "
                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:path=" +
                         (dir / "socket").string() +
                         "</listen><auth>EXTERNAL</auth>"
                         "<policy context=\"default\"><allow send_destination=\"*\" "
                         "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                         "<allow own=\"*\"/></policy></busconfig>\n");
    // With --nofork the daemon stays the child process held here instead of detaching from it, and
    // --print-address=1 sends the address to standard output, where read_line picks it up.
    daemon_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + conf.string(),
                                 "--nofork", "--nopidfile", "--print-address=1"});
    auto line = daemon_->read_line(10s);
    if (!line) throw std::runtime_error("dbus-daemon did not start");
    address_ = *line;
  }
  // The address as the daemon printed it, which can carry more than the socket path, such as the
  // bus GUID.
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<test::ChildProcess> daemon_;
  std::string address_;
};

struct Manager {
  const char* service;
  const char* path;
  const char* interface;
  const char* method;
  // D-Bus signature of the arguments: empty for none, "b" for one boolean, "iii" for three 32-bit
  // integers. The expected calls mirror it: "b" is seen as [1], "iii" as [0, 1, 2].
  const char* signature;
};
// The managers the facility asks, as the platforms name them.
const Manager kGnome{"org.gnome.SessionManager", "/org/gnome/SessionManager",
                     "org.gnome.SessionManager", "Reboot", ""};
const Manager kKde{"org.kde.ksmserver", "/KSMServer", "org.kde.KSMServerInterface", "logout",
                   "iii"};
const Manager kXfce{"org.xfce.SessionManager", "/org/xfce/SessionManager",
                    "org.xfce.Session.Manager", "Restart", "b"};
const Manager kLogin1{"org.freedesktop.login1", "/org/freedesktop/login1",
                      "org.freedesktop.login1.Manager", "Reboot", "b"};
const Manager kSystemd{"org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                       "org.freedesktop.systemd1.Manager", "Reboot", ""};

// One Python process that plays all the managers given to it on one bus and reports over its
// standard output, first "ready", then a line per call received.
class FakeManagers {
 public:
  // Each manager becomes one argument of six fields joined by bars, for example
  // org.freedesktop.login1|/org/freedesktop/login1|org.freedesktop.login1.Manager|Reboot|b|answer.
  // An empty signature leaves two bars side by side. An empty list still starts the process, with
  // just the bus address.
  FakeManagers(const std::string& address, std::vector<std::pair<Manager, std::string>> managers) {
    std::vector<std::string> argv{"/usr/bin/python3", kFakeManagers, address};
    for (const auto& [m, behaviour] : managers)
      argv.push_back(std::string(m.service) + "|" + m.path + "|" + m.interface + "|" + m.method +
                     "|" + m.signature + "|" + behaviour);
    process_ = std::make_unique<test::ChildProcess>(argv);
    auto line = process_->read_line(15s);
    // A time-out gives an empty optional, which differs from "ready" just as a wrong line does, so
    // both end in the exception.
    if (line != std::optional<std::string>("ready"))
      throw std::runtime_error("fake managers did not start");
  }
  // The calls received so far.
  std::vector<std::string> calls() {
    // Reads until 200 ms pass without a line. Lines are consumed, so a second call returns just
    // what came in since the first.
    std::vector<std::string> out;
    while (auto line = process_->read_line(200ms)) out.push_back(*line);
    return out;
  }

 private:
  std::unique_ptr<test::ChildProcess> process_;
};

class RebootFacilityTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so both buses are already up. The sysrq file starts as "0"
  // to make a later write visible, and "bin" stays without a `shutdown` until fake_shutdown() adds
  // one.
  void SetUp() override {
    fs::create_directories(dir_.path() / "bin");
    test::write_file(dir_.path() / "sysrq", "0");
    test::write_file(dir_.path() / "sysrq-trigger", "");
  }

  // A `shutdown` that records its arguments and exits with `status`.
  void fake_shutdown(int status) {
    const fs::path script = dir_.path() / "bin" / "shutdown";
    test::write_file(script, "#!/bin/sh\necho \"$@\" > " +
                                 (dir_.path() / "shutdown.args").string() + "\nexit " +
                                 std::to_string(status) + "\n");
    // A freshly written script has no execute permission, and without it the facility could not
    // run it.
    fs::permissions(script, fs::perms::owner_all);
  }

  // Redirects buses, command lookup and sysrq files to the test's own, so that a reboot request
  // ends here and not on the machine running the tests. The 500 ms limit keeps the case with a
  // silent manager short.
  SystemRebootSettings settings() const {
    SystemRebootSettings s;
    s.session_bus_address = session_.address();
    s.system_bus_address = system_.address();
    s.method_timeout = 500ms;
    s.command_search_path = (dir_.path() / "bin").string();
    s.sysrq_path = dir_.path() / "sysrq";
    s.sysrq_trigger_path = dir_.path() / "sysrq-trigger";
    return s;
  }

  // The marker tells a script that never ran from one that ran without arguments, which would
  // leave a lone newline.
  std::string shutdown_args() const {
    const fs::path p = dir_.path() / "shutdown.args";
    return fs::exists(p) ? test::read_file(p) : "<not run>";
  }

  // Declared before the buses because their initialisers use its path; members are destroyed in
  // reverse, so the directory also outlives both daemons.
  test::TempDir dir_;
  PrivateBus session_{dir_.path() / "session"};
  PrivateBus system_{dir_.path() / "system"};
};

TEST_F(RebootFacilityTest, TheFirstManagerThatAnswersEndsTheChain) {
  struct Case {
    const char* what;
    std::vector<std::pair<Manager, std::string>> session, system;
    std::vector<std::string> session_calls, system_calls;
    const char* accepted_by;
  };
  // Together the cases fix the order: session bus before system bus, KDE and GNOME before Xfce,
  // login1 before systemd. In the second case login1 would answer too, but its empty call list
  // shows it is not asked once KDE has accepted.
  const std::vector<Case> cases = {
      {"only login1 on the system bus",
       {},
       {{kLogin1, "answer"}, {kSystemd, "answer"}},
       {},
       {"called org.freedesktop.login1 Reboot [1]"},
       "org.freedesktop.login1"},
      {"a desktop session first, with its arguments",
       {{kKde, "answer"}, {kXfce, "answer"}},
       {{kLogin1, "answer"}},
       {"called org.kde.ksmserver logout [0, 1, 2]"},
       {},
       "org.kde.ksmserver"},
      {"a manager that never answers is left after its time-out",
       {{kGnome, "silent"}, {kXfce, "answer"}},
       {},
       {"called org.gnome.SessionManager Reboot []", "called org.xfce.SessionManager Restart [1]"},
       {},
       "org.xfce.SessionManager"},
      {"refusals go on down the chain",
       {{kGnome, "refuse"}},
       {{kLogin1, "refuse"}, {kSystemd, "answer"}},
       {"called org.gnome.SessionManager Reboot []"},
       {"called org.freedesktop.login1 Reboot [1]", "called org.freedesktop.systemd1 Reboot []"},
       "org.freedesktop.systemd1"},
  };
  // A working `shutdown` is in place although no case should reach it: a chain that ran too far
  // would leave its arguments behind and fail the check below.
  fake_shutdown(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New managers for each case; the previous ones end with their loop pass, which frees their
    // names on the shared buses.
    FakeManagers session(session_.address(), c.session);
    FakeManagers system(system_.address(), c.system);
    auto facility = system_reboot_facility(settings());
    test::LogCapture cap;
    EXPECT_TRUE(facility->reboot_gracefully().has_value());
    EXPECT_EQ(session.calls(), c.session_calls);
    EXPECT_EQ(system.calls(), c.system_calls);
    EXPECT_EQ(shutdown_args(), "<not run>");
    // The chain's own lines are details: the reboot service says what matters.
    std::vector<std::string> accepted;
    for (const auto& r : cap.records()) {
      EXPECT_EQ(r.level, base::log::Level::Debug) << r.message;
      if (r.message.starts_with("Reboot accepted by ")) accepted.push_back(r.message);
    }
    // Comparing the whole list also catches a second acceptance, not just a wrong manager.
    EXPECT_EQ(accepted,
              std::vector<std::string>{std::string("Reboot accepted by ") + c.accepted_by});
  }
}

TEST_F(RebootFacilityTest, AllRefusingFallsThroughToShutdownThenToTheForcedReboot) {
  FakeManagers session(session_.address(), {{kGnome, "refuse"}, {kKde, "refuse"}});
  FakeManagers system(system_.address(), {{kLogin1, "refuse"}, {kSystemd, "refuse"}});
  auto facility = system_reboot_facility(settings());

  // The managers refuse on both buses, so `shutdown` decides the result. The newline in the
  // expected arguments comes from the script's echo.
  fake_shutdown(0);
  EXPECT_TRUE(facility->reboot_gracefully().has_value());
  EXPECT_EQ(shutdown_args(), "-r now\n");

  // Replaces the script under the same facility, which is asked again and now has to turn the exit
  // status 3 into its error text.
  fake_shutdown(3);
  auto graceful = facility->reboot_gracefully();
  ASSERT_FALSE(graceful.has_value());
  EXPECT_EQ(graceful.error(), "`shutdown -r now` exited with status 3");

  // On Linux, 128 in the sysrq mask permits a reboot and "b" in the trigger file carries it out,
  // so the mask has to be set first. Here both are plain files, compared byte for byte without a
  // newline.
  ASSERT_TRUE(facility->reboot_forcefully().has_value());
  EXPECT_EQ(test::read_file(dir_.path() / "sysrq"), "128");
  EXPECT_EQ(test::read_file(dir_.path() / "sysrq-trigger"), "b");
}

TEST_F(RebootFacilityTest, FailuresCarryTheSystemsText) {
  SystemRebootSettings s = settings();
  // No daemon listens on this path, so connecting fails. The error expected below is that of
  // `shutdown` alone; the bus failure does not show in it.
  s.session_bus_address = "unix:path=" + (dir_.path() / "no-bus").string();
  s.system_bus_address.reset();
  s.command_search_path = (dir_.path() / "nowhere").string();
  // The parent directory is missing, so the file cannot be created either and opening it gives
  // ENOENT, error 2.
  s.sysrq_path = dir_.path() / "missing" / "sysrq";
  auto facility = system_reboot_facility(s);
  auto graceful = facility->reboot_gracefully();
  ASSERT_FALSE(graceful.has_value());
  EXPECT_EQ(graceful.error(), "`shutdown` not found");
  auto forced = facility->reboot_forcefully();
  ASSERT_FALSE(forced.has_value());
  EXPECT_EQ(forced.error(), "No such file or directory (os error 2)");
  // The trigger path is still valid, so its empty file proves that the failed first write stopped
  // the forced reboot before the second.
  EXPECT_EQ(test::read_file(dir_.path() / "sysrq-trigger"), "");
}

}  // namespace
}  // namespace corvanta::daemon
