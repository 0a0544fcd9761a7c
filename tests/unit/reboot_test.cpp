/*
 * Drives the reboot service with a scripted facility in place of the system and watches it from
 * outside: published statuses, facility requests, log lines and the .reboot.json record. The
 * service runs as a task, and a test waits for its accepting line before sending a command that is
 * meant to be carried out, because commands already queued at the start are refused. A record left
 * by one run becomes the success status of the next. Directory, link and dispatcher are shared by
 * the cases of a test, so no case may leave a record or an unread publication to the one after it.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "src/services/reboot.h"
#include "tests/unit/device_link.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/test_support.h"

namespace corvanta::daemon {
namespace {

namespace fs = std::filesystem;
using sdk_mqtt::ClientPtr;
using test::command_status;
using test::run_async;

// Answers as told and records the requests.
class ScriptedFacility : public RebootFacility {
 public:
  // An empty expected means the request is accepted, an unexpected one that it is refused with
  // that text. The answers are not used up: repeated requests get the same ones.
  ScriptedFacility(std::expected<void, std::string> graceful,
                   std::expected<void, std::string> forced)
      : graceful_(std::move(graceful)), forced_(std::move(forced)) {}
  std::expected<void, std::string> reboot_gracefully() override {
    // Recorded before the wait, so wait_calls(1) can see the request while it is still held. It
    // also has to come before the lock below: record() takes the same mutex, which is not
    // recursive.
    record("graceful");
    std::unique_lock lock(mu_);
    // Bounded: a test that never releases it still ends.
    released_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !held_; });
    // Reached after a release or after the ten seconds; the answer is the same in both cases.
    return graceful_;
  }
  // The graceful request answers only once released: it is still under way
  // meanwhile.
  void hold() {
    // Has to be called before the request is made; one that has already passed its wait is not
    // affected.
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      // Changed under the mutex so that a waiter cannot miss it between testing the flag and going
      // to sleep.
      std::lock_guard lock(mu_);
      held_ = false;
    }
    released_cv_.notify_all();
  }
  std::expected<void, std::string> reboot_forcefully() override {
    // Does not look at held_, so a forced request answers at once even while graceful ones are
    // held.
    record("forced");
    return forced_;
  }
  std::vector<std::string> calls() {
    // Returns a copy made under the lock, because a request may be recorded on another thread
    // while the test reads.
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits (bounded) until `n` requests were made, without blocking its
  // worker: the reboot task may be queued on it.
  asio::awaitable<bool> wait_calls(std::size_t n) {
    // True for `n` or more, so surplus requests have to be caught by comparing calls() afterwards.
    // With n = 0 the condition holds from the start.
    return test::wait_until([this, n] { return calls().size() >= n; });
  }

 private:
  void record(std::string c) {
    // Takes mu_ itself; callers must not hold it.
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  // Guards held_ and calls_. The two answers are set in the constructor and not changed after it.
  std::mutex mu_;
  std::condition_variable released_cv_;
  bool held_ = false;
  std::vector<std::string> calls_;
  std::expected<void, std::string> graceful_, forced_;
};

class RebootTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::fresh_test_dir("reboot"); }
  void TearDown() override { fs::remove_all(dir_); }

  // Services built in one test share directory, client and dispatcher, so a second one acts as a
  // restart of the first. The grace period is zero so that the tests need not sit it out.
  RebootInputs service(std::shared_ptr<RebootFacility> facility, bool enabled = true) {
    RebootConfig config;
    config.enabled = enabled;
    config.boot_grace_period_sec = TimeSpan::from_secs(0);
    return RebootInputs{dir_, config, link_.client, dispatcher_, std::move(facility)};
  }

  static sdk_mqtt::Command reboot(std::uint64_t id) {
    return sdk_mqtt::Command{id,
                             sdk_mqtt::CommandParameters{sdk_mqtt::CommandParameters::Reboot{}}};
  }

  fs::path dir_;
  test::DeviceLink link_ = test::DeviceLink::make();
  // The dispatcher's own channel holds a null client; the link's client goes to the service.
  DispatcherHandle dispatcher_ =
      commands_dispatcher_new(runtime::watch::channel<ClientPtr>(nullptr).second, 16).state;
};

// Marks the end of the start phase: the tests wait for it, and it is the last line expected from
// each start.
constexpr const char* kAccepting = "Accepting reboot commands";

// One start of the service, until it accepts commands; then it is stopped.
void start_until_accepting(RebootInputs svc, const test::LogCapture& cap) {
  // `cap` is captured by reference and must outlive the coroutine; the inputs are copied.
  run_async([svc, &cap]() -> asio::awaitable<void> {
    runtime::TaskSet<std::expected<void, RebootError>> tasks(co_await asio::this_coro::executor);
    tasks.spawn(reboot_run(svc, runtime::CancellationToken{}));
    // The result is kept and checked with EXPECT_TRUE because the ASSERT macros contain a plain
    // return, which a coroutine does not allow. The task is also stopped when the wait fails.
    const bool accepting = co_await test::wait_logged(cap, kRebootTarget, kAccepting);
    EXPECT_TRUE(accepting);
    co_await test::stop_all(tasks);
  });
}

TEST_F(RebootTest, CommandOutcomes) {
  using R = std::expected<void, std::string>;
  struct Case {
    const char* what;
    bool enabled;
    R graceful, forced;
    std::vector<std::string> calls;
    std::vector<test::Publication> statuses;
    // Whether .reboot.json stays behind: it does after an accepted reboot, for the next start to
    // report, and is gone after a refused one, which has already been reported as a failure.
    bool record_left;
    std::vector<std::string> errors;
  };
  // When both requests are refused, the forced one's reason ends up in the status and the graceful
  // one's only in the log.
  const std::vector<Case> cases = {
      {"graceful reboot accepted",
       true,
       R{},
       R{},
       {"graceful"},
       {command_status(5, "ongoing", "Rebooting...")},
       true,
       {}},
      {"forced reboot after a refused graceful one",
       true,
       std::unexpected("no manager"),
       R{},
       {"graceful", "forced"},
       {command_status(5, "ongoing", "Rebooting...")},
       true,
       {"Failed to reboot gracefully: no manager. Trying to force-reboot..."}},
      {"both refused",
       true,
       std::unexpected("no manager"),
       std::unexpected("Permission denied"),
       {"graceful", "forced"},
       {command_status(5, "ongoing", "Rebooting..."),
        command_status(5, "failure",
                       "Failed to reboot: Could not reboot the system: Permission denied")},
       false,
       {"Failed to reboot gracefully: no manager. Trying to force-reboot...",
        "Failed to reboot: Permission denied"}},
      {"disabled",
       false,
       R{},
       R{},
       {},
       {command_status(5, "failure", "Reboot feature is disabled on this device.")},
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture cap;
    auto facility = std::make_shared<ScriptedFacility>(c.graceful, c.forced);
    auto svc = service(facility, c.enabled);
    // The coroutine gets pointers to the link and the result list, so both have to live until
    // run_async returns.
    auto link = &link_;
    auto dispatcher = dispatcher_;
    const fs::path record = dir_ / ".reboot.json";
    const std::size_t want = c.statuses.size();
    std::vector<test::Publication> got;
    auto* out = &got;
    const std::size_t calls = c.calls.size();
    run_async([svc, link, dispatcher, &cap, want, out, facility, calls]() -> asio::awaitable<void> {
      runtime::TaskSet<std::expected<void, RebootError>> tasks(co_await asio::this_coro::executor);
      tasks.spawn(reboot_run(svc, runtime::CancellationToken{}));
      const bool accepting = co_await test::wait_logged(cap, kRebootTarget, kAccepting);
      EXPECT_TRUE(accepting);
      dispatch_commands(*dispatcher, {reboot(5)});
      // Waits for exactly the expected number of statuses; one too many is found by
      // take_published() below.
      for (std::size_t i = 0; i < want; ++i) out->push_back(co_await link->next_published());
      // The "ongoing" status alone does not show that the facility was asked, so the requests are
      // awaited too before the service is stopped.
      const bool called = co_await facility->wait_calls(calls);
      EXPECT_TRUE(called);
      co_await test::stop_all(tasks);
    });
    EXPECT_EQ(got, c.statuses);
    EXPECT_TRUE(link_.take_published().empty());
    EXPECT_EQ(facility->calls(), c.calls);
    EXPECT_EQ(fs::exists(record), c.record_left);
    if (c.record_left) {
      // The record is compared byte for byte: two spaces of indent and no newline at the end.
      EXPECT_EQ(test::read_file(record), "{\n  \"command_id\": 5\n}");
    }
    std::vector<std::string> errors;
    for (const auto& r : cap.records())
      if (r.level == base::log::Level::Error) errors.push_back(r.message);
    EXPECT_EQ(errors, c.errors);
    // Removing a file that does not exist is no error, so this also suits the cases that leave no
    // record.
    fs::remove(record);
    dispatch_commands(*dispatcher_, {});  // forget the command
  }
}

// What one start of the service reports before it accepts commands: the
// record of the previous reboot, and the commands queued meanwhile.
TEST_F(RebootTest, StartReportsTheRecordAndDiscardsQueuedCommands) {
  struct Case {
    const char* what;
    std::optional<std::string> record;  // ".reboot.json" before the start
    std::vector<std::uint64_t> queued;  // reboot ids of the latest commands message
    std::vector<test::Publication> statuses;
    bool record_left;
    std::vector<std::string> logged;
  };
  const std::string discarded =
      "Reboot command was sent while the device was rebooting. Discarding.";
  // In the unreadable record, {"command": 9}, the closing brace is the 14th character; only there
  // is it certain that `command_id` is missing, hence column 14. That start still goes on to
  // accept commands.
  const std::vector<Case> cases = {
      {"nothing pending", std::nullopt, {}, {}, false, {kAccepting}},
      {"the reboot of the previous run succeeded",
       "{\"command_id\": 9}",
       {},
       {command_status(9, "success", "Reboot successful")},
       false,
       {kAccepting}},
      {"an unreadable record is reported and kept",
       "{\"command\": 9}",
       {},
       {},
       true,
       {"Failed to load reboot state file: Serializer error: Error deserializing: missing field "
        "`command_id` at line 1 column 14",
        kAccepting}},
      {"queued commands are refused, the record reported first",
       "{\"command_id\": 9}",
       {4},
       {command_status(9, "success", "Reboot successful"), command_status(4, "failure", discarded)},
       false,
       {"Discarding reboot command with ID 4", kAccepting}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture cap;
    const fs::path record = dir_ / ".reboot.json";
    if (c.record) test::write_file(record, *c.record);
    std::vector<sdk_mqtt::Command> latest;
    for (auto id : c.queued) latest.push_back(reboot(id));
    // Sent before the service starts, which is what makes these commands queued ones. An empty
    // list replaces the command of the case before.
    dispatch_commands(*dispatcher_, latest);
    auto facility = std::make_shared<ScriptedFacility>(std::expected<void, std::string>{},
                                                       std::expected<void, std::string>{});
    auto svc = service(facility);
    start_until_accepting(svc, cap);
    // Needs no waiting: what a start has to report is published before the accepting line appears.
    EXPECT_EQ(link_.take_published(), c.statuses);
    EXPECT_EQ(cap.messages(kRebootTarget), c.logged);
    EXPECT_EQ(fs::exists(record), c.record_left);
    // A queued reboot must only be refused, not carried out; otherwise the device could reboot
    // again after each start.
    EXPECT_TRUE(facility->calls().empty());
    // Needed for the unreadable record, which the service keeps and the next case would find.
    fs::remove(record);
  }
}

// The run is cancelled (the client changed) while the graceful request is
// still under way, and that request then fails: the attempt is carried
// through, and the next run reports "success" only for a reboot the system
// accepted.
TEST_F(RebootTest, ClientChangeDuringTheRequestCarriesTheAttemptThrough) {
  using R = std::expected<void, std::string>;
  struct Case {
    const char* what;
    R forced;
    std::vector<test::Publication> statuses;  // of the cancelled run
    bool record_left;
    std::vector<test::Publication> next_run;  // before it accepts commands
  };
  const std::vector<Case> cases = {
      {"forced reboot accepted",
       R{},
       {command_status(5, "ongoing", "Rebooting...")},
       true,
       {command_status(5, "success", "Reboot successful")}},
      {"forced reboot refused",
       std::unexpected("Permission denied"),
       {command_status(5, "ongoing", "Rebooting..."),
        command_status(5, "failure",
                       "Failed to reboot: Could not reboot the system: Permission denied")},
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture cap;
    auto facility = std::make_shared<ScriptedFacility>(std::unexpected("no manager"), c.forced);
    // Held before the service starts, so the graceful request cannot finish before the
    // cancellation.
    facility->hold();
    auto svc = service(facility);
    auto dispatcher = dispatcher_;
    run_async([svc, dispatcher, &cap, facility]() -> asio::awaitable<void> {
      runtime::TaskSet<std::expected<void, RebootError>> tasks(co_await asio::this_coro::executor);
      runtime::CancellationToken client_change;
      tasks.spawn(reboot_run(svc, client_change));
      const bool accepting = co_await test::wait_logged(cap, kRebootTarget, kAccepting);
      EXPECT_TRUE(accepting);
      dispatch_commands(*dispatcher, {reboot(5)});
      // At this point the request is recorded but not answered, which is the moment the test
      // needs.
      const bool requested = co_await facility->wait_calls(1);
      EXPECT_TRUE(requested);
      // Cancel first, release second: the other way round the request could end before the run is
      // cancelled, and the case would test an ordinary refusal.
      client_change.cancel();
      facility->release();
      // The second request can only follow the refusal, so it comes after the cancellation and
      // shows that the attempt went on.
      const bool forced = co_await facility->wait_calls(2);
      EXPECT_TRUE(forced);
      auto ended = tasks.join_next();
      auto timeout = runtime::sleep_for(std::chrono::seconds(10));
      // Index 0 means the run ended by itself within ten seconds. This has to be settled before
      // stop_all(), which would hide a run that ignores its cancellation.
      auto first = co_await runtime::race(std::move(ended), std::move(timeout));
      EXPECT_EQ(first.index(), 0u) << "the run did not end";
      co_await test::stop_all(tasks);
    });
    EXPECT_EQ(facility->calls(), (std::vector<std::string>{"graceful", "forced"}));
    EXPECT_EQ(link_.take_published(), c.statuses);
    EXPECT_EQ(fs::exists(dir_ / ".reboot.json"), c.record_left);

    // The next run, without the command in the latest message.
    dispatch_commands(*dispatcher_, {});
    // A new capture, because the first already holds an accepting line and would satisfy the wait
    // at once.
    test::LogCapture next;
    start_until_accepting(service(std::make_shared<ScriptedFacility>(R{}, R{})), next);
    // With the forced reboot accepted, the record of command 5 turns into "success"; with it
    // refused there is no record and nothing is published.
    EXPECT_EQ(link_.take_published(), c.next_run);
    EXPECT_FALSE(fs::exists(dir_ / ".reboot.json"));
  }
}

}  // namespace
}  // namespace corvanta::daemon
